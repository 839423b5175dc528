/*
 * Mixes whole blocks of samples into a destination that keeps its running sum. The public
 * functions take fixed-size spans or blocks and choose between a plain loop and a loop four
 * samples wide. Where SSE2 is not compiled in, both values of the switch lead to the plain
 * arithmetic. No state is kept between calls.
 */
#include "engine/BufferHelpers.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace engine {

namespace {

void addScalar(float* d, const float* s) noexcept {
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) d[k] = d[k] + s[k];
}

void scaleAddScalar(float* d, const float* s, float factor) noexcept {
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) d[k] = d[k] + s[k] * factor;
}

// The clip covers the sum so far, not just the new source, so the order in which sources are added
// changes the result. A sum of 0.5 stays 0.5, 1.5 becomes 1.5 / 2.0 = 0.75, and larger ones
// approach 1.
void softClipScalar(float* d, const float* s, float factor) noexcept {
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) d[k] = softClip(d[k] + s[k] * factor);
}

#if defined(__SSE2__)

void addVector(float* d, const float* s) noexcept {
    // Steps of four need no remainder loop, as 1,024 is a multiple of four. The unaligned loads
    // and stores are needed because a Block only promises the alignment of a float.
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4)
        _mm_storeu_ps(d + k, _mm_add_ps(_mm_loadu_ps(d + k), _mm_loadu_ps(s + k)));
}

void scaleAddVector(float* d, const float* s, float factor) noexcept {
    const __m128 f = _mm_set1_ps(factor);
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4)
        _mm_storeu_ps(d + k, _mm_add_ps(_mm_loadu_ps(d + k), _mm_mul_ps(_mm_loadu_ps(s + k), f)));
}

void softClipVector(float* d, const float* s, float factor) noexcept {
    const __m128 f = _mm_set1_ps(factor);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 two = _mm_set1_ps(2.0f);
    // Every bit but the sign, so the AND below yields |h| without a branch.
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
        const __m128 h = _mm_add_ps(_mm_loadu_ps(d + k), _mm_mul_ps(_mm_loadu_ps(s + k), f));
        // At least 0.5 for any number h, so the reciprocal never meets a zero.
        const __m128 den = _mm_add_ps(_mm_and_ps(h, absMask), half);
        const __m128 r = _mm_rcp_ps(den);
        // One Newton-Raphson step, r * (2 - den * r), roughly squares the relative error: for den
        // = 1 an estimate of 0.999 becomes 0.999 * 1.001 = 0.999999.
        const __m128 refined = _mm_mul_ps(r, _mm_sub_ps(two, _mm_mul_ps(den, r)));
        _mm_storeu_ps(d + k, _mm_mul_ps(h, refined));
    }
}

#else  // no SSE: the vector path falls back to the plain loops

void addVector(float* d, const float* s) noexcept { addScalar(d, s); }
void scaleAddVector(float* d, const float* s, float f) noexcept { scaleAddScalar(d, s, f); }
void softClipVector(float* d, const float* s, float f) noexcept { softClipScalar(d, s, f); }

#endif

}  // namespace

void addUnisonMix(const Block& mono, const UnisonBlocks& u, Block& leftBlock, Block& rightBlock,
                  bool vectorPath) noexcept {
    const float* m = mono.data();
    const float* u0 = u[0].data();
    const float* u1 = u[1].data();
    const float* u2 = u[2].data();
    const float* u3 = u[3].data();
    float* left = leftBlock.data();
    float* right = rightBlock.data();
#if defined(__SSE2__)
    if (vectorPath) {
        const __m128 w85 = _mm_set1_ps(0.85f);
        const __m128 w71 = _mm_set1_ps(0.71f);
        const __m128 w52 = _mm_set1_ps(0.52f);
        for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
            const __m128 vm = _mm_mul_ps(w71, _mm_loadu_ps(m + k));
            const __m128 v1 = _mm_loadu_ps(u1 + k);
            const __m128 v2 = _mm_loadu_ps(u2 + k);
            // Float addition rounds at each step, so the terms are grouped exactly as in the plain
            // loop below; regrouping them would break the bit equality of the two paths.
            __m128 l = _mm_add_ps(_mm_loadu_ps(u0 + k), _mm_mul_ps(w85, v1));
            l = _mm_add_ps(_mm_add_ps(l, vm), _mm_mul_ps(w52, v2));
            // The mirror of the left channel: u3 takes the place of u0, and u1 and u2 swap
            // weights. The mono note weighs the same on both sides.
            __m128 r = _mm_add_ps(_mm_loadu_ps(u3 + k), _mm_mul_ps(w85, v2));
            r = _mm_add_ps(_mm_add_ps(r, vm), _mm_mul_ps(w52, v1));
            _mm_storeu_ps(left + k, _mm_add_ps(_mm_loadu_ps(left + k), l));
            _mm_storeu_ps(right + k, _mm_add_ps(_mm_loadu_ps(right + k), r));
        }
        return;
    }
#else
    (void)vectorPath;
#endif
    // The brackets matter: the note's own mix is summed first and then added to the channel, as
    // the vector loop does. With all five inputs at 1, each channel grows by 3.08.
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        left[k] = left[k] + (u0[k] + 0.85f * u1[k] + 0.71f * m[k] + 0.52f * u2[k]);
        right[k] = right[k] + (u3[k] + 0.85f * u2[k] + 0.71f * m[k] + 0.52f * u1[k]);
    }
}

void simdAddBuffers(BlockSpan destination, ConstBlockSpan source, bool vectorPath) noexcept {
    if (vectorPath)
        addVector(destination.data(), source.data());
    else
        addScalar(destination.data(), source.data());
}

void simdScaleAddBuffers(BlockSpan destination, ConstBlockSpan source, float factor, bool vectorPath) noexcept {
    if (vectorPath)
        scaleAddVector(destination.data(), source.data(), factor);
    else
        scaleAddScalar(destination.data(), source.data(), factor);
}

void simdSoftClipScaleAdd(BlockSpan destination, ConstBlockSpan source, float factor, bool vectorPath) noexcept {
    if (vectorPath)
        softClipVector(destination.data(), source.data(), factor);
    else
        softClipScalar(destination.data(), source.data(), factor);
}

}  // namespace engine
