#pragma once
// What the library benchmarks share: a storage root of their own and the
// designed instrument their collections are made of.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace benchlib {

// The q-quantile (nearest rank) of the samples.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// A fresh storage root (XDG_DATA_HOME points to a temporary directory) until
// destroyed; then the previous XDG_DATA_HOME comes back and the files go.
class BenchStorage {
public:
    BenchStorage() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "vantro-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
        std::filesystem::create_directories(root());
    }
    ~BenchStorage() {
        if (previous_)
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    BenchStorage(const BenchStorage&) = delete;
    BenchStorage& operator=(const BenchStorage&) = delete;

    std::filesystem::path root() const { return base_ / "VantroEngine"; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
    }

private:
    std::filesystem::path base_;
    std::optional<std::string> previous_;
};

// A designed instrument of seven nodes: a sum of an FM pair and a ring pair,
// with a filter, a gain envelope and an LFO.
inline std::string diagramNodeText() {
    const std::string effects =
        R"([{"slideableKey":"SlideableFilterValues","values":[800.0,0.3],"slidesKey":null,"targetValues":null,"envelope":null,"periodDuration":null},)"
        R"({"slideableKey":"SlideableGain","values":[0.0],"slidesKey":"Envelope","targetValues":[1.0],"envelope":{"attack":10.0,"decay":200.0,"sustain":0.7,"release":400.0},"periodDuration":null},)"
        R"({"slideableKey":"SlideablePhaseDelay","values":[0.0,1.0,0.5],"slidesKey":"LFO","targetValues":[0.5,2.0,0.5],"envelope":null,"periodDuration":"HALF"}])";
    const auto leaf = [&](const char* primitive) {
        return std::string(R"({"children":[],"transformation":null,"primitive":{"key":")") + primitive +
               R"("},"effects":)" + effects + "}";
    };
    const auto pair = [&](const char* key, const char* parameter, const char* values, const char* a, const char* b) {
        return std::string(R"({"children":[)") + leaf(a) + "," + leaf(b) + R"(],"transformation":{"key":")" + key +
               R"(","boundParameter":{"slideableKey":")" + parameter + R"(","values":)" + values +
               R"(}},"primitive":null,"effects":)" + effects + "}";
    };
    return R"({"children":[)" + pair("FM", "SlideableModulationDepth", "[0.5]", "Sine", "Square") + "," +
           pair("Ring", "SlideableRingFactorExponents", "[1.0,1.0]", "Saw", "Triangle") +
           R"(],"transformation":{"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights","values":[0.5,0.5]}},"primitive":null,"effects":)" +
           effects + "}";
}

// "member-<n>", a standard member named "Member <n>" of that diagram.
inline std::string standardMemberText(int n) {
    return "{\"type\":\"Standard\",\"id\":\"member-" + std::to_string(n) + "\",\"name\":\"Member " + std::to_string(n) +
           "\",\"diagram\":" + diagramNodeText() + "}";
}

// A collection file of `count` such members, "member-0" first.
inline std::string collectionText(int count) {
    std::string text = "{";
    for (int n = 0; n < count; ++n)
        text += (n > 0 ? ",\"member-" : "\"member-") + std::to_string(n) + "\":" + standardMemberText(n);
    return text + "}";
}

}  // namespace benchlib
