// Time to generate and render one random instrument with the default
// configuration: one repetition per seed 0..99, reported as their median
// (and mean, and 90th percentile), rendered on the task pool and, for
// comparison, serially. Generation alone is timed the same way. Console lines
// of the rendering are silenced while timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"

namespace {

using namespace engine::StandardInstrumentConstruction;

// Serves as both the seed modulus and the number of repetitions, so one run of a benchmark takes
// each seed once.
constexpr int SEEDS = 100;

// Counts the node itself and then its subtrees, so a leaf gives 1.
std::size_t nodeCount(const Node& node) {
    std::size_t count = 1;
    for (const Node& child : node.children) count += nodeCount(child);
    return count;
}

double percentile90(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // The smallest value at or above 90 % of the runs.
    return sorted.empty() ? 0.0 : sorted[(sorted.size() * 9 + 9) / 10 - 1];
}

// Called anew for each repetition, so the seed counter comes from the caller and outlives the
// call. Seeding and configuration stay outside the timed loop.
void generateAndRender(benchmark::State& state, RenderMode mode, std::atomic<std::uint64_t>& nextSeed) {
    const GeneratorConfiguration configuration = GeneratorConfiguration::makeDefault();
    random::setSeed(nextSeed++ % SEEDS);
    // Without a buffer the stream goes bad and drops what is written to it. The old buffer must be
    // back before returning, or later console output would be lost too.
    std::streambuf* console = std::cout.rdbuf(nullptr);
    std::size_t nodes = 0, frames = 0;
    for (auto _ : state) {
        const Node root = generateConfiguredDiagram(configuration, engine::UserBlocks::none());
        const StandardInstrument instrument = createInstrumentFromDiagram(root, mode);
        nodes = nodeCount(root);
        frames = instrument.onsetFrames()->size() + instrument.holdFrames()->size() + instrument.exitFrames()->size();
        benchmark::DoNotOptimize(instrument.holdFrames()->data());
    }
    std::cout.rdbuf(console);
    std::cout.clear();
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["frames"] = static_cast<double>(frames);
}

void BM_GenerateAndRenderRandomInstrument(benchmark::State& state) {
    // Each benchmark has a counter of its own, so the parallel and the serial run both start at
    // seed 0 and render the same sequence of diagrams.
    static std::atomic<std::uint64_t> nextSeed = 0;
    generateAndRender(state, RenderMode::Parallel, nextSeed);
}

void BM_GenerateAndRenderRandomInstrumentSerial(benchmark::State& state) {
    static std::atomic<std::uint64_t> nextSeed = 0;
    generateAndRender(state, RenderMode::Serial, nextSeed);
}

void BM_GenerateRandomDiagram(benchmark::State& state) {
    static std::atomic<std::uint64_t> nextSeed = 0;
    const GeneratorConfiguration configuration = GeneratorConfiguration::makeDefault();
    random::setSeed(nextSeed++ % SEEDS);
    for (auto _ : state) {
        const Node root = generateConfiguredDiagram(configuration, engine::UserBlocks::none());
        benchmark::DoNotOptimize(root.children.data());
    }
}

// A second iteration would draw on from the same random stream and time another diagram, so each
// repetition has exactly one. Real time is needed because the calling thread's CPU time would miss
// the work done by pool threads.
BENCHMARK(BM_GenerateAndRenderRandomInstrument)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(SEEDS)
    ->ComputeStatistics("p90", percentile90)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_GenerateAndRenderRandomInstrumentSerial)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(SEEDS)
    ->ComputeStatistics("p90", percentile90)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_GenerateRandomDiagram)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(SEEDS)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
