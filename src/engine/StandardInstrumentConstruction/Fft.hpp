#pragma once
// The one FFT of synthesis: radix-2, single precision, power-of-two lengths;
// forward unscaled, inverse scaled by 1/n. Results are bit-for-bit those of
// the textbook loop whose twiddles advance by repeated complex multiplication
// from (1, 0) in every block; the tables only cache that sequence.
#include <optional>
#include <span>
#include <vector>

namespace engine::StandardInstrumentConstruction {

struct FftResult {
    std::vector<float> real;
    std::vector<float> imaginary;
};

// Copies the inputs and transforms the copies. An absent imaginary part is
// taken as zeros. Throws std::invalid_argument for a length that is not a
// power of two (0 and 1 come back unchanged) or mismatched lengths.
FftResult fft(std::span<const float> real, std::optional<std::span<const float>> imaginary, bool inverse);

// The allocation-free form: writes the transform of (real, imaginary) into
// the two outputs, all of one length. An empty imaginary span reads as zeros.
// The outputs may be the very input arrays but must not overlap them otherwise.
void fftInto(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
             std::span<float> outImaginary, bool inverse);

// The double-precision form, for sums too long for float (correlations of
// whole recordings). The same radix-2 loop, scalar, with each twiddle taken
// from cos and sin directly so their error does not grow with the length.
// Same rules for lengths and overlaps as the float form.
void fftInto(std::span<const double> real, std::span<const double> imaginary, std::span<double> outReal,
             std::span<double> outImaginary, bool inverse);

namespace detail {
// fftInto with the baseline (four-lane) kernels whatever the CPU offers, so
// tests can hold both kernel sets to the same results.
void fftIntoBaseline(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
                     std::span<float> outImaginary, bool inverse);

// fftInto with the eight-lane (AVX2) kernels when the CPU runs them, else the
// baseline ones: where wider kernels are chosen, tests still check these.
void fftIntoEightLanes(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
                       std::span<float> outImaginary, bool inverse);
}  // namespace detail

}  // namespace engine::StandardInstrumentConstruction
