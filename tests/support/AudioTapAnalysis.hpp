#pragma once
// Reading what a server process played into the ALSA file tap: float32
// interleaved stereo at 48 kHz.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<float> leftChannel(const std::string& bytes) {
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + i * 8, sizeof(float));
    return left;
}

// Magnitude of a Hann-windowed stretch at one frequency (a single DFT bin at any frequency).
inline double magnitudeAt(const std::vector<float>& x, std::size_t from, std::size_t count, double hz) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < count; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (count - 1));
        sum += w * x[from + n] * std::polar(1.0, -2.0 * std::numbers::pi * hz * n / 48000.0);
    }
    return std::abs(sum);
}

// The strongest frequency from 50 to 2,000 Hz, to 0.05 Hz.
inline double strongestFrequency(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double best = 0, bestHz = 0;
    for (double hz = 50; hz <= 2000; hz += 5) {
        const double m = magnitudeAt(x, from, count, hz);
        if (m > best) best = m, bestHz = hz;
    }
    for (double hz = bestHz - 5; hz <= bestHz + 5; hz += 0.05) {
        const double m = magnitudeAt(x, from, count, hz);
        if (m > best) best = m, bestHz = hz;
    }
    return bestHz;
}

}  // namespace testsupport
