// Reading the library from disk, as start-up and a voice restore do on their
// thread: a collection of 100 standard members (goal: at most 10 ms, half a
// 21.33 ms block) and a cache file of 100 frames (goal: under one block).
// Each iteration is a fresh store, so the file is read and decoded every time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "reporters/CollectionReporter.hpp"

namespace {

namespace fs = std::filesystem;

// A storage root of its own for the whole run.
class BenchStorage {
public:
    BenchStorage() {
        std::string pattern = (fs::temp_directory_path() / "vantro-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
        fs::create_directories(root());
    }
    ~BenchStorage() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    fs::path root() const { return base_ / "VantroEngine"; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
    }

private:
    fs::path base_;
};

BenchStorage& storage() {
    static BenchStorage instance;
    return instance;
}

// A designed instrument of seven nodes: a sum of an FM pair and a ring pair,
// with a filter, a gain envelope and an LFO.
std::string diagramText(int n) {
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
    const std::string root = R"({"children":[)" + pair("FM", "SlideableModulationDepth", "[0.5]", "Sine", "Square") + "," +
                             pair("Ring", "SlideableRingFactorExponents", "[1.0,1.0]", "Saw", "Triangle") +
                             R"(],"transformation":{"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights","values":[0.5,0.5]}},"primitive":null,"effects":)" +
                             effects + "}";
    return "{\"type\":\"Standard\",\"id\":\"member-" + std::to_string(n) + "\",\"name\":\"Member " +
           std::to_string(n) + "\",\"diagram\":" + root + "}";
}

void BM_LoadCollectionOf100Members(benchmark::State& state) {
    std::string text = "{";
    for (int n = 0; n < 100; ++n) text += (n > 0 ? ",\"member-" : "\"member-") + std::to_string(n) + "\":" + diagramText(n);
    storage().write("collection", text + "}");
    for (auto _ : state) {
        reporters::CollectionReporter store(std::chrono::hours(1));
        benchmark::DoNotOptimize(store.ensureLoaded());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["fileBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadCollectionOf100Members)->Unit(benchmark::kMillisecond);

void BM_ReadCacheFileOf100Frames(benchmark::State& state) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const auto image = [&](int frames) {
        engine::Instrument::FrameImage out;
        for (int k = 0; k < frames; ++k) {
            auto frame = engine::Instrument::newFrame();
            for (float& x : *frame) x = sample(random);
            out.push_back(std::move(frame));
        }
        return std::make_shared<const engine::Instrument::FrameImage>(std::move(out));
    };
    const reporters::CachedInstrument record = reporters::CachedStandard{"b", "Bench", image(30), image(40), image(30)};
    const std::string text = reporters::encodeCacheRecord(record);
    storage().write("cache_b", text);
    for (auto _ : state) {
        reporters::CollectionReporter store(std::chrono::hours(1));
        const auto read = store.getCachedInstrument("b", reporters::InstrumentType::STANDARD);
        if (!read) state.SkipWithError("the cache file was not read");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["fileBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCacheFileOf100Frames)->Unit(benchmark::kMillisecond);

}  // namespace
