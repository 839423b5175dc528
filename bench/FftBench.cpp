// FFT cost for the frame length, beside FFTW (single precision, planned with
// FFTW_MEASURE outside the timed loop) on the same 4,096-point complex
// forward transform: split arrays as ours takes them, and interleaved, FFTW's
// native layout. FFTW is linked only into this benchmark program.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <vector>

#include "engine/StandardInstrumentConstruction/Fft.hpp"

namespace {

using engine::StandardInstrumentConstruction::fftInto;

constexpr std::size_t N = 4096;

// The same input for every contender.
float inputRe(std::size_t i) { return std::sin(0.01f * static_cast<float>(i)); }
float inputIm(std::size_t i) { return std::cos(0.03f * static_cast<float>(i)); }

void BM_Fft4096ComplexForward(benchmark::State& state) {
    std::vector<float> re(N), im(N), outRe(N), outIm(N);
    for (std::size_t i = 0; i < N; ++i) re[i] = inputRe(i), im[i] = inputIm(i);
    for (auto _ : state) {
        fftInto(re, im, outRe, outIm, false);
        benchmark::DoNotOptimize(outRe.data());
        benchmark::DoNotOptimize(outIm.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft4096ComplexForward);

void BM_Fft4096ComplexForwardInPlace(benchmark::State& state) {
    std::vector<float> re(N), im(N);
    for (std::size_t i = 0; i < N; ++i) re[i] = inputRe(i);
    for (auto _ : state) {
        fftInto(re, im, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft4096ComplexForwardInPlace);

// FFTW's arrays come from fftwf_malloc so its SIMD codelets may be chosen.
struct FftwBuffer {
    explicit FftwBuffer(std::size_t floats) : data(static_cast<float*>(fftwf_malloc(sizeof(float) * floats))) {}
    ~FftwBuffer() { fftwf_free(data); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    float* data;
};

// Out of place, real and imaginary parts in separate arrays.
void BM_Fft4096ComplexForwardFftwSplit(benchmark::State& state) {
    FftwBuffer re(N), im(N), outRe(N), outIm(N);
    fftwf_iodim dim{static_cast<int>(N), 1, 1};
    // Planning with FFTW_MEASURE overwrites the arrays: fill them after.
    fftwf_plan plan =
        fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re.data, im.data, outRe.data, outIm.data, FFTW_MEASURE);
    if (!plan) {
        state.SkipWithError("FFTW made no plan");
        return;
    }
    for (std::size_t i = 0; i < N; ++i) re.data[i] = inputRe(i), im.data[i] = inputIm(i);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(outRe.data);
        benchmark::DoNotOptimize(outIm.data);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
}
BENCHMARK(BM_Fft4096ComplexForwardFftwSplit);

// Out of place, interleaved complex numbers.
void BM_Fft4096ComplexForwardFftwInterleaved(benchmark::State& state) {
    FftwBuffer in(2 * N), out(2 * N);
    auto* cin = reinterpret_cast<fftwf_complex*>(in.data);
    auto* cout = reinterpret_cast<fftwf_complex*>(out.data);
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(N), cin, cout, FFTW_FORWARD, FFTW_MEASURE);
    if (!plan) {
        state.SkipWithError("FFTW made no plan");
        return;
    }
    for (std::size_t i = 0; i < N; ++i) in.data[2 * i] = inputRe(i), in.data[2 * i + 1] = inputIm(i);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
}
BENCHMARK(BM_Fft4096ComplexForwardFftwInterleaved);

}  // namespace
