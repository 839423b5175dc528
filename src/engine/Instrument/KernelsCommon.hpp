#pragma once
// What the play kernels of StandardInstrument share: the frame arithmetic in
// scalar form (the reference every vector kernel matches bit for bit) and the
// vector helpers and target switches they are built from.
//
// The kernels are pure: they read images, tapes and play state handed in and
// write only the buffers handed in, so they can be tested and measured alone.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
// GCC 12's AVX-512 header leaves its "undefined" vectors uninitialised on
// purpose and warns about them wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "engine/Block.hpp"
#include "engine/Instrument/Frame.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
// Eight-wide (AVX2) and sixteen-wide (AVX-512) kernels, compiled for those
// targets and chosen at run time where the processor has them.
#define VANTRO_WIDE_COPIES 1
#define VANTRO_AVX2 __attribute__((target("avx2")))
#define VANTRO_AVX512 __attribute__((target("avx512f,avx2")))
#endif

namespace engine::Instrument::kernels {

using engine::StandardInstrumentConstruction::toInt32;

constexpr std::int32_t PHASE_MASK = static_cast<std::int32_t>(FRAME_SIZE) - 1;
constexpr float FRAME_LENGTH = static_cast<float>(FRAME_SIZE);
constexpr float CROSSFADE_FRAMES = 16.0f;
constexpr std::int32_t SAMPLES_PER_IMAGE_FRAME = 750;
constexpr float STEP_PER_SAMPLE = 1.0f / static_cast<float>(SAMPLES_PER_IMAGE_FRAME);

// How many samples a vector kernel takes at a time: 1 is the scalar
// reference.
enum class Width : std::uint8_t { ONE = 1, FOUR = 4, EIGHT = 8, SIXTEEN = 16 };

inline std::int32_t clampIndex(std::int32_t i, std::int32_t n) noexcept { return std::clamp(i, 0, n - 1); }

// phase + increment, floating remainder 4,096. Below 8,192 the subtraction is
// exact (Sterbenz) and equals the remainder.
inline float wrapPhase(float x) noexcept {
    if (x >= FRAME_LENGTH) x = x < 2.0f * FRAME_LENGTH ? x - FRAME_LENGTH : std::fmod(x, FRAME_LENGTH);
    return x;
}

// Floating remainder by 4,096 (sign of x). Scaling by a power of two and
// subtracting a multiple of 4,096 are exact below 2^30, so this equals fmod.
inline float remainderOfFrame(float x) noexcept {
    if (std::fabs(x) < 1073741824.0f) {
        const auto whole = static_cast<float>(static_cast<std::int32_t>(x * (1.0f / FRAME_LENGTH)));
        return x - whole * FRAME_LENGTH;
    }
    return std::fmod(x, FRAME_LENGTH);
}

// Floating remainder by a frame count n >= 1 (sign of x). Within two
// lengths of 0 one subtraction or addition is exact (Sterbenz) and equals it.
inline float remainderOfFrames(float x, float n) noexcept {
    if (x >= 0.0f) {
        if (x < n + n) return x >= n ? x - n : x;
    } else if (x > -(n + n)) {
        return x <= -n ? x + n : x;
    }
    return std::fmod(x, n);
}

// Which frame follows frame i: in the hold image while holding, frame 0
// follows the last; otherwise the last frame repeats.
inline std::int32_t nextFrame(std::int32_t i, std::int32_t n, bool loop) noexcept {
    return loop ? (i + 1 == n ? 0 : i + 1) : std::min(i + 1, n - 1);
}

#if defined(__SSE2__)
// Transposes four vectors of four.
inline void transpose4(__m128& a, __m128& b, __m128& c, __m128& d) noexcept { _MM_TRANSPOSE4_PS(a, b, c, d); }

// toInt32 of four floats: truncation, NaN to 0, saturation at the limits.
inline __m128i toInt32x4(__m128 x) noexcept {
    const __m128i t = _mm_cvttps_epi32(x);  // NaN and out of range give INT_MIN
    const __m128 isNaN = _mm_cmpunord_ps(x, x);
    const __m128 high = _mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f));
    return _mm_xor_si128(_mm_andnot_si128(_mm_castps_si128(isNaN), t), _mm_castps_si128(high));
}
#endif

#if defined(VANTRO_WIDE_COPIES)
// toInt32 of eight floats, as toInt32x4, except that NaN gives INT_MIN
// rather than 0: the image reads take either to frame 0 and phase 0, and
// their fractions are NaN either way.
VANTRO_AVX2 inline __m256i toInt32x8(__m256 x) noexcept {
    const __m256i t = _mm256_cvttps_epi32(x);  // NaN and out of range give INT_MIN
    const __m256 high = _mm256_cmp_ps(x, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
    return _mm256_xor_si256(t, _mm256_castps_si256(high));
}
#endif

}  // namespace engine::Instrument::kernels
