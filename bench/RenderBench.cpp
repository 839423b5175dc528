// Render time of each golden diagram (tests/.../GoldenDiagrams.hpp), on the
// task pool and serially. The reconciliation console lines are silenced while
// timing.
#include <benchmark/benchmark.h>

#include <iostream>

#include "../tests/engine/StandardInstrumentConstruction/GoldenDiagrams.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"

namespace {

using namespace engine::StandardInstrumentConstruction;

// Times building an instrument from one golden diagram and reports the size of the result. The
// short functions below differ only in the diagram's index and the render mode, so a parallel run
// and its serial twin do the same work and can be compared. The console stays detached from before
// the first iteration until after the last.
void renderGolden(benchmark::State& state, std::size_t index, RenderMode mode = RenderMode::Parallel) {
    const golden::GoldenDiagram diagram = golden::goldenDiagrams().at(index);
    state.SetLabel(diagram.name);
    // With no buffer cout is in a failed state, so whatever the render prints is dropped.
    std::streambuf* console = std::cout.rdbuf(nullptr);
    std::size_t frames = 0;
    for (auto _ : state) {
        const StandardInstrument instrument = createInstrumentFromDiagram(diagram.root, mode);
        // Overwritten each time, so the counter shows one render's size, not a sum over
        // iterations.
        frames = instrument.onsetFrames()->size() + instrument.holdFrames()->size() + instrument.exitFrames()->size();
        benchmark::DoNotOptimize(instrument.holdFrames()->data());
    }
    std::cout.rdbuf(console);
    std::cout.clear();
    state.counters["frames"] = static_cast<double>(frames);
}

// The indices follow the order of goldenDiagrams(); reordering that list would make these names
// wrong.
void BM_RenderLeafWithLfoSlidFilter(benchmark::State& state) { renderGolden(state, 0); }
void BM_RenderFmPair(benchmark::State& state) { renderGolden(state, 1); }
void BM_RenderRingOfThreeCrushed(benchmark::State& state) { renderGolden(state, 2); }
void BM_RenderLeafWithLfoSlidFilterSerial(benchmark::State& state) { renderGolden(state, 0, RenderMode::Serial); }
void BM_RenderFmPairSerial(benchmark::State& state) { renderGolden(state, 1, RenderMode::Serial); }
void BM_RenderRingOfThreeCrushedSerial(benchmark::State& state) { renderGolden(state, 2, RenderMode::Serial); }

BENCHMARK(BM_RenderLeafWithLfoSlidFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFmPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderRingOfThreeCrushed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderLeafWithLfoSlidFilterSerial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFmPairSerial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderRingOfThreeCrushedSerial)->Unit(benchmark::kMicrosecond);

}  // namespace
