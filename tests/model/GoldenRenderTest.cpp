// Golden renders: three diagrams render to frame images whose lengths and a
// checksum of every sample's bits are pinned in golden_renders.txt beside
// this file, so any change to the synthesis arithmetic shows up here.
//
// After an intended change, regenerate the fixture with
//   VANTRO_REGENERATE_GOLDEN=1 ./build/vantro_tests_model --gtest_filter='GoldenRender*'
// and review the diff of golden_renders.txt.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/GoldenDiagrams.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "support/BuildPaths.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

struct Render {
    std::size_t onset = 0, hold = 0, exit = 0;
    std::uint64_t checksum = 0;
    bool operator==(const Render&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Render& r) {
    return os << r.onset << " " << r.hold << " " << r.exit << " " << std::hex << std::setw(16) << std::setfill('0')
              << r.checksum << std::dec << std::setfill(' ');
}

// Frame counts and the checksum of every sample.
Render summarize(const StandardInstrument& instrument) {
    const std::uint64_t hash = golden::imageChecksum(instrument);
    return {instrument.onsetFrames()->size(), instrument.holdFrames()->size(), instrument.exitFrames()->size(), hash};
}

std::filesystem::path fixturePath() { return testsupport::sourceDir() / "tests/model/golden_renders.txt"; }

std::map<std::string, Render> readFixture() {
    std::map<std::string, Render> pinned;
    std::ifstream in(fixturePath());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        Render r;
        fields >> name >> r.onset >> r.hold >> r.exit >> std::hex >> r.checksum;
        pinned[name] = r;
    }
    return pinned;
}

TEST(GoldenRenderTest, DiagramsRenderToTheirPinnedImages) {
    std::map<std::string, Render> rendered;
    for (const auto& diagram : golden::goldenDiagrams()) {
        testing::internal::CaptureStdout();
        const StandardInstrument instrument = createInstrumentFromDiagram(diagram.root);
        testing::internal::GetCapturedStdout();
        rendered[diagram.name] = summarize(instrument);
    }

    const char* regenerate = std::getenv("VANTRO_REGENERATE_GOLDEN");
    if (regenerate && std::string(regenerate) == "1") {
        std::ofstream out(fixturePath());
        out << "# name onset hold exit fnv1a-of-sample-bits (see GoldenRenderTest.cpp)\n";
        for (const auto& [name, render] : rendered) out << name << " " << render << "\n";
        ASSERT_TRUE(out.good()) << "cannot write " << fixturePath();
        GTEST_SKIP() << "regenerated " << fixturePath();
    }

    const auto pinned = readFixture();
    ASSERT_EQ(pinned.size(), rendered.size()) << "fixture " << fixturePath();
    for (const auto& [name, render] : rendered) {
        const auto it = pinned.find(name);
        ASSERT_NE(it, pinned.end()) << name << " is not pinned";
        EXPECT_EQ(render, it->second) << name;
    }
}

// Described, sent as JSON and rebuilt, the diagrams render as pinned. The
// filter's absent resonance comes back as 0.0, which the filter never reads.
TEST(GoldenRenderTest, DescribedDiagramsRenderToTheSamePinnedImages) {
    const auto pinned = readFixture();
    for (const auto& diagram : golden::goldenDiagrams()) {
        SCOPED_TRACE(diagram.name);
        const std::string sent = codec::json::encode(model::toDescription(diagram.root));
        testing::internal::CaptureStdout();
        const Node rebuilt = model::toNode(codec::json::decode<model::NodeDescription>(sent), UserBlocks::none());
        const StandardInstrument instrument = createInstrumentFromDiagram(rebuilt);
        testing::internal::GetCapturedStdout();
        const auto it = pinned.find(diagram.name);
        ASSERT_NE(it, pinned.end());
        EXPECT_EQ(summarize(instrument), it->second);
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
