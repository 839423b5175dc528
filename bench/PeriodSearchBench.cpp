// The microphone primitive's period search: the FFT search against the direct
// one it replaced. The direct search at 1,440,000 samples (about 7e11
// products) is left out; it grows with the square of the length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/StandardInstrumentConstruction/PeriodSearch.hpp"

namespace {

namespace sic = engine::StandardInstrumentConstruction;

// A 440 Hz tone at 48 kHz with some noise.
std::vector<float> recording(std::size_t n) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(j) / 48000.0f) + noise(random);
    return x;
}

void BM_PeriodSearchFft(benchmark::State& state) {
    const auto x = recording(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sic::findPeriod(x));
}
BENCHMARK(BM_PeriodSearchFft)->Arg(48'000)->Arg(1'440'000)->Unit(benchmark::kMillisecond);

void BM_PeriodSearchDirect(benchmark::State& state) {
    const auto x = recording(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sic::detail::directPeriod(x));
}
BENCHMARK(BM_PeriodSearchDirect)->Arg(48'000)->Unit(benchmark::kMillisecond);

}  // namespace
