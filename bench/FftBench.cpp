// FFT cost for the frame length. For scale: FFTW does a 4,096-point complex
// single-precision transform in about 4 µs on one core of this kind of machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/StandardInstrumentConstruction/Fft.hpp"

namespace {

using engine::StandardInstrumentConstruction::fftInto;

void BM_Fft4096ComplexForward(benchmark::State& state) {
    const std::size_t n = 4096;
    std::vector<float> re(n), im(n), outRe(n), outIm(n);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = std::sin(0.01f * static_cast<float>(i));
        im[i] = std::cos(0.03f * static_cast<float>(i));
    }
    for (auto _ : state) {
        fftInto(re, im, outRe, outIm, false);
        benchmark::DoNotOptimize(outRe.data());
        benchmark::DoNotOptimize(outIm.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft4096ComplexForward);

void BM_Fft4096ComplexForwardInPlace(benchmark::State& state) {
    const std::size_t n = 4096;
    std::vector<float> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) re[i] = std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) {
        fftInto(re, im, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft4096ComplexForwardInPlace);

}  // namespace
