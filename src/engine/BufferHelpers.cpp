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

void softClipScalar(float* d, const float* s, float factor) noexcept {
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) d[k] = softClip(d[k] + s[k] * factor);
}

#if defined(__SSE2__)

void addVector(float* d, const float* s) noexcept {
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
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
        const __m128 h = _mm_add_ps(_mm_loadu_ps(d + k), _mm_mul_ps(_mm_loadu_ps(s + k), f));
        const __m128 den = _mm_add_ps(_mm_and_ps(h, absMask), half);
        const __m128 r = _mm_rcp_ps(den);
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

void simdAddBuffers(BlockSpan destination, ConstBlockSpan source, bool vectorPath) noexcept {
    if (vectorPath)
        addVector(destination.data(), source.data());
    else
        addScalar(destination.data(), source.data());
}

void simdScaleAddBuffers(BlockSpan destination, ConstBlockSpan source, float factor,
                         bool vectorPath) noexcept {
    if (vectorPath)
        scaleAddVector(destination.data(), source.data(), factor);
    else
        scaleAddScalar(destination.data(), source.data(), factor);
}

void simdSoftClipScaleAdd(BlockSpan destination, ConstBlockSpan source, float factor,
                          bool vectorPath) noexcept {
    if (vectorPath)
        softClipVector(destination.data(), source.data(), factor);
    else
        softClipScalar(destination.data(), source.data(), factor);
}

}  // namespace engine
