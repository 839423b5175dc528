#pragma once
// Sample tables of a pure tone, for instruments made in tests.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace testsupport {

// A 0.5-amplitude sine at 48 kHz.
inline std::vector<float> sine(std::size_t length, float hz = 440.0f) {
    std::vector<float> samples(length);
    for (std::size_t n = 0; n < length; ++n)
        samples[n] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(n) / 48000.0f);
    return samples;
}

}  // namespace testsupport
