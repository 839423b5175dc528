// A render on the task pool gives the frames of a serial render, bit for bit,
// and prints the same console lines in the same order; the default random
// diagrams of seeds 0 to 99 keep the checksums pinned in
// random_render_checksums.txt beside this file.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/GoldenDiagrams.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "support/BuildPaths.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

struct Rendered {
    std::string summary;  // "onset hold exit checksum", or "error: " and the message
    std::string console;
};

// Frame counts and the checksum of every sample.
std::string summarize(const StandardInstrument& instrument) {
    const std::uint64_t hash = golden::imageChecksum(instrument);
    std::ostringstream text;
    text << instrument.onsetFrames()->size() << " " << instrument.holdFrames()->size() << " "
         << instrument.exitFrames()->size() << " " << std::hex << std::setw(16) << std::setfill('0') << hash;
    return text.str();
}

Rendered renderCapturing(const Node& root, RenderMode mode) {
    std::ostringstream console;
    std::streambuf* saved = std::cout.rdbuf(console.rdbuf());
    Rendered rendered;
    try {
        rendered.summary = summarize(createInstrumentFromDiagram(root, mode));
    } catch (const std::exception& e) {
        rendered.summary = std::string("error: ") + e.what();
    }
    std::cout.rdbuf(saved);
    rendered.console = console.str();
    return rendered;
}

Node randomDiagram(std::uint64_t seed) {
    random::setSeed(seed);
    return generateConfiguredDiagram(GeneratorConfiguration::makeDefault(), UserBlocks::none());
}

std::map<int, std::string> pinnedChecksums() {
    std::ifstream in(testsupport::sourceDir() /
                     "tests/engine/StandardInstrumentConstruction/random_render_checksums.txt");
    std::map<int, std::string> pinned;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        pinned[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    return pinned;
}

TEST(ParallelRender, RandomInstrumentsKeepTheirPinnedChecksumsSerialAndParallel) {
    const auto pinned = pinnedChecksums();
    ASSERT_EQ(pinned.size(), 100u);
    for (const auto& [seed, expected] : pinned) {
        const Node root = randomDiagram(static_cast<std::uint64_t>(seed));
        const Rendered parallel = renderCapturing(root, RenderMode::Parallel);
        EXPECT_EQ(parallel.summary, expected) << "seed " << seed;
        // The serial render of every fifth seed: the same frames and lines.
        if (seed % 5 == 0) {
            const Rendered serial = renderCapturing(root, RenderMode::Serial);
            EXPECT_EQ(serial.summary, expected) << "seed " << seed;
            EXPECT_EQ(parallel.console, serial.console) << "seed " << seed;
        }
    }
}

// A diagram whose second subtree fails after its first one printed, beside a
// third subtree: the parallel render stops with the serial one's error and
// prints exactly the lines the serial one printed before it.
Node failingInTheMiddle() {
    const Node fine = golden::goldenDiagrams().at(1).root;
    Node broken;  // neither a primitive nor a transformation
    broken.children = {fine, fine};
    Node middle;
    middle.imageOf = std::make_shared<Sum>(2);
    middle.children = {fine, broken};
    Node root;
    root.imageOf = std::make_shared<Sum>(3);
    root.children = {fine, middle, golden::goldenDiagrams().at(2).root};
    return root;
}

TEST(ParallelRender, ConsoleAndResultMatchTheSerialRenderByteForByte) {
    std::vector<std::pair<std::string, Node>> cases;
    for (const auto& diagram : golden::goldenDiagrams()) cases.emplace_back(diagram.name, diagram.root);
    cases.emplace_back("failing in the middle", failingInTheMiddle());
    for (std::uint64_t seed : {3u, 17u, 42u}) cases.emplace_back("seed " + std::to_string(seed), randomDiagram(seed));
    for (const auto& [name, root] : cases) {
        const Rendered serial = renderCapturing(root, RenderMode::Serial);
        const Rendered parallel = renderCapturing(root, RenderMode::Parallel);
        EXPECT_EQ(parallel.summary, serial.summary) << name;
        EXPECT_EQ(parallel.console, serial.console) << name;
        if (name == "failing in the middle") {
            EXPECT_EQ(serial.summary, "error: Diagram node has no primitive or imageOf defined.");
            EXPECT_NE(serial.console.find("done reconciling instruments"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
