#pragma once
// Float arithmetic helpers with fully defined results. A plain static_cast of
// NaN, infinity or an out-of-range float to int is undefined in C++, and the
// C maths library differs from what synthesis needs in a few corners.
#include <cmath>
#include <cstdint>
#include <limits>

namespace engine::StandardInstrumentConstruction {

// Truncates toward zero; NaN gives 0 and values beyond the 32-bit range give
// the nearest limit. Every float-to-int conversion of synthesis goes here.
inline std::int32_t toInt32(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

inline std::int32_t floorToInt32(float x) { return toInt32(std::floor(x)); }

// Nearest integer, halves to even, independent of the FPU rounding mode.
inline float roundHalfEven(float x) {
    const float lower = std::floor(x);
    const float diff = x - lower;
    if (diff > 0.5f) return lower + 1.0f;
    if (diff == 0.5f) return std::fmod(lower, 2.0f) == 0.0f ? lower : lower + 1.0f;
    return lower;  // also NaN and the infinities
}

// base raised to exponent, computed in double and rounded once. Differs from
// C's pow where synthesis needs it to: a NaN exponent always gives NaN and
// ±1 raised to an infinite power gives NaN (C gives 1 for both).
inline float powf32(float base, float exponent) {
    if (exponent == 0.0f) return 1.0f;
    if (exponent != exponent) return exponent;
    if (std::isinf(exponent) && std::fabs(base) == 1.0f) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// Sine and cosine of a float argument, taken in double and rounded once.
inline float sinf32(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
inline float cosf32(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }

// 1 above zero, -1 below, the value itself for ±0 and NaN.
inline float signOf(float x) {
    if (x > 0.0f) return 1.0f;
    if (x < 0.0f) return -1.0f;
    return x;
}

// Limits x to [lo, hi]; a NaN x stays NaN.
inline float clampTo(float x, float lo, float hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// The larger of two floats; NaN if either is NaN.
inline float maxOrNaN(float a, float b) {
    if (a != a) return a;
    if (b != b) return b;
    return a >= b ? a : b;
}

}  // namespace engine::StandardInstrumentConstruction
