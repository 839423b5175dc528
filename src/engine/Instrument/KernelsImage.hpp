#pragma once
// Image reads: the sample of a frame image at a phase and a frame position,
// bilinear between neighbouring samples and neighbouring frames, one point at
// a time (the reference) or four or eight at a time with the same bits.
#include "engine/Instrument/KernelsCommon.hpp"

namespace engine::Instrument::kernels {

// Image sample at frame position x and phase y: linear between neighbouring
// samples of a frame, then between neighbouring frames. With `crossfade`,
// positions below 16 blend from that frozen frame (weight 1 - x/16) into the
// image. Indexes are clamped or masked, so no x or y reads outside the image.
inline float sampleAt(const FrameImage& image, bool loop, const Frame* crossfade, float y, float x) noexcept {
    const auto n = static_cast<std::int32_t>(image.size());
    const std::int32_t whole = toInt32(x);
    const std::int32_t i = clampIndex(whole, n);
    const std::int32_t j = nextFrame(i, n, loop);
    const std::int32_t truncated = toInt32(y);
    const std::int32_t p = truncated & PHASE_MASK;
    const std::int32_t p1 = (p + 1) & PHASE_MASK;
    // Both stay far below 2^31 here, so subtracting the truncated value is
    // the floating remainder by 1.
    const float fp = y - static_cast<float>(truncated);
    const float fi = x - static_cast<float>(whole);
    const float* a = image[static_cast<std::size_t>(i)]->data();
    const float* b = image[static_cast<std::size_t>(j)]->data();
    const float va = (1.0f - fp) * a[p] + fp * a[p1];
    const float vb = (1.0f - fp) * b[p] + fp * b[p1];
    float v = (1.0f - fi) * va + fi * vb;
    if (crossfade != nullptr && x < CROSSFADE_FRAMES) {
        const float w = x * 0.0625f;
        const float frozen =
            (1.0f - fp) * (*crossfade)[static_cast<std::size_t>(p)] + fp * (*crossfade)[static_cast<std::size_t>(p1)];
        v = w * v + (1.0f - w) * frozen;
    }
    return v;
}

#if defined(__SSE2__)
// sampleAt for four points at once: the same operations in the same order,
// so the same bits. Remembers the last frame pair it looked up.
class ImageReader4 {
public:
    ImageReader4(const FrameImage& image, bool loop, const Frame* crossfade) noexcept
        : image_(image), n_(static_cast<std::int32_t>(image.size())), loop_(loop), crossfade_(crossfade) {}

    __attribute__((always_inline)) __m128 read(__m128 y, __m128 x) noexcept {
        const __m128i ty = toInt32x4(y);
        const __m128i tx = toInt32x4(x);
        const __m128 fp = _mm_sub_ps(y, _mm_cvtepi32_ps(ty));
        const __m128 fi = _mm_sub_ps(x, _mm_cvtepi32_ps(tx));
        const __m128i last = _mm_set1_epi32(n_ - 1);
        __m128i i = _mm_andnot_si128(_mm_cmplt_epi32(tx, _mm_setzero_si128()), tx);
        const __m128i above = _mm_cmpgt_epi32(i, last);
        i = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, i));
        const __m128i mask = _mm_set1_epi32(PHASE_MASK);
        const __m128i p = _mm_and_si128(ty, mask);
        alignas(16) std::int32_t is[4];
        alignas(16) std::int32_t ps[4];
        alignas(16) std::int32_t p1s[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(is), i);
        _mm_store_si128(reinterpret_cast<__m128i*>(ps), p);
        _mm_store_si128(reinterpret_cast<__m128i*>(p1s), _mm_and_si128(_mm_add_epi32(p, _mm_set1_epi32(1)), mask));
        const float* fa[4];
        const float* fb[4];
        for (int l = 0; l < 4; ++l) {
            if (is[l] != cachedI_) {
                cachedI_ = is[l];
                a_ = image_[static_cast<std::size_t>(cachedI_)]->data();
                b_ = image_[static_cast<std::size_t>(nextFrame(cachedI_, n_, loop_))]->data();
            }
            fa[l] = a_;
            fb[l] = b_;
        }
        __m128 a0;
        __m128 a1;
        __m128 b0;
        __m128 b1;
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(p, mask)) == 0) {
            // No lane at the frame's last sample: each pair of neighbours
            // comes with one load.
            pairs(fa, ps, a0, a1);
            pairs(fb, ps, b0, b1);
        } else {
            // Built in registers: scalar stores read back as one vector would stall.
            a0 = _mm_setr_ps(fa[0][ps[0]], fa[1][ps[1]], fa[2][ps[2]], fa[3][ps[3]]);
            a1 = _mm_setr_ps(fa[0][p1s[0]], fa[1][p1s[1]], fa[2][p1s[2]], fa[3][p1s[3]]);
            b0 = _mm_setr_ps(fb[0][ps[0]], fb[1][ps[1]], fb[2][ps[2]], fb[3][ps[3]]);
            b1 = _mm_setr_ps(fb[0][p1s[0]], fb[1][p1s[1]], fb[2][p1s[2]], fb[3][p1s[3]]);
        }
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 rest = _mm_sub_ps(one, fp);
        const __m128 va = _mm_add_ps(_mm_mul_ps(rest, a0), _mm_mul_ps(fp, a1));
        const __m128 vb = _mm_add_ps(_mm_mul_ps(rest, b0), _mm_mul_ps(fp, b1));
        __m128 v = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, fi), va), _mm_mul_ps(fi, vb));
        if (crossfade_ != nullptr) {
            const __m128 fading = _mm_cmplt_ps(x, _mm_set1_ps(CROSSFADE_FRAMES));
            if (_mm_movemask_ps(fading) != 0) {
                const float* s = crossfade_->data();
                const __m128 s0 = _mm_setr_ps(s[ps[0]], s[ps[1]], s[ps[2]], s[ps[3]]);
                const __m128 s1 = _mm_setr_ps(s[p1s[0]], s[p1s[1]], s[p1s[2]], s[p1s[3]]);
                const __m128 frozen = _mm_add_ps(_mm_mul_ps(rest, s0), _mm_mul_ps(fp, s1));
                const __m128 w = _mm_mul_ps(x, _mm_set1_ps(0.0625f));
                const __m128 blended = _mm_add_ps(_mm_mul_ps(w, v), _mm_mul_ps(_mm_sub_ps(one, w), frozen));
                v = _mm_or_ps(_mm_and_ps(fading, blended), _mm_andnot_ps(fading, v));
            }
        }
        return v;
    }

private:
    // frames[l][at[l]] into lane l of first and frames[l][at[l] + 1] into
    // lane l of second; every at[l] is below the frame's last sample.
    static void pairs(const float* const* frames, const std::int32_t* at, __m128& first, __m128& second) noexcept {
        const auto pair = [&](std::size_t l) {
            return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[l] + at[l])));
        };
        const __m128 low = _mm_movelh_ps(pair(0), pair(1));
        const __m128 high = _mm_movelh_ps(pair(2), pair(3));
        first = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }

    const FrameImage& image_;
    std::int32_t n_;
    bool loop_;
    const Frame* crossfade_;
    std::int32_t cachedI_ = -1;
    const float* a_ = nullptr;
    const float* b_ = nullptr;
};
#endif

#if defined(VANTRO_WIDE_COPIES)
// sampleAt for eight points at once, as ImageReader4. Where the eight points
// read one frame pair (all but the rare lane group that crosses into the next
// frame) the two frames are read without looking up each lane's frame.
class ImageReader8 {
public:
    ImageReader8(const FrameImage& image, bool loop, const Frame* crossfade) noexcept
        : image_(image), n_(static_cast<std::int32_t>(image.size())), loop_(loop), crossfade_(crossfade) {}

    VANTRO_AVX2 __attribute__((always_inline)) __m256 read(__m256 y, __m256 x) noexcept {
        const __m256i ty = toInt32x8(y);
        const __m256i tx = toInt32x8(x);
        const __m256 fp = _mm256_sub_ps(y, _mm256_cvtepi32_ps(ty));
        const __m256 fi = _mm256_sub_ps(x, _mm256_cvtepi32_ps(tx));
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(tx, _mm256_setzero_si256()), _mm256_set1_epi32(n_ - 1));
        const __m256i mask = _mm256_set1_epi32(PHASE_MASK);
        const __m256i p = _mm256_and_si256(ty, mask);
        const __m256i p1 = _mm256_and_si256(_mm256_add_epi32(p, _mm256_set1_epi32(1)), mask);
        const std::int32_t i0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(i));
        __m256 a0;
        __m256 a1;
        __m256 b0;
        __m256 b1;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(i, _mm256_set1_epi32(i0))) == -1) {
            if (i0 != cachedI_) {
                cachedI_ = i0;
                a_ = image_[static_cast<std::size_t>(i0)]->data();
                b_ = image_[static_cast<std::size_t>(nextFrame(i0, n_, loop_))]->data();
            }
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(p, mask)) == 0) {
                // No lane at the frame's last sample: each pair of neighbours
                // comes with one 64-bit load (faster here than gathers).
                pairs(a_, p, a0, a1);
                pairs(b_, p, b0, b1);
            } else {
                a0 = _mm256_i32gather_ps(a_, p, 4);
                a1 = _mm256_i32gather_ps(a_, p1, 4);
                b0 = _mm256_i32gather_ps(b_, p, 4);
                b1 = _mm256_i32gather_ps(b_, p1, 4);
            }
        } else {
            alignas(32) std::int32_t is[8];
            alignas(32) std::int32_t ps[8];
            alignas(32) std::int32_t p1s[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(is), i);
            _mm256_store_si256(reinterpret_cast<__m256i*>(ps), p);
            _mm256_store_si256(reinterpret_cast<__m256i*>(p1s), p1);
            alignas(32) float v[4][8];
            for (int l = 0; l < 8; ++l) {
                const float* fa = image_[static_cast<std::size_t>(is[l])]->data();
                const float* fb = image_[static_cast<std::size_t>(nextFrame(is[l], n_, loop_))]->data();
                v[0][l] = fa[ps[l]];
                v[1][l] = fa[p1s[l]];
                v[2][l] = fb[ps[l]];
                v[3][l] = fb[p1s[l]];
            }
            a0 = _mm256_load_ps(v[0]);
            a1 = _mm256_load_ps(v[1]);
            b0 = _mm256_load_ps(v[2]);
            b1 = _mm256_load_ps(v[3]);
        }
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 rest = _mm256_sub_ps(one, fp);
        const __m256 va = _mm256_add_ps(_mm256_mul_ps(rest, a0), _mm256_mul_ps(fp, a1));
        const __m256 vb = _mm256_add_ps(_mm256_mul_ps(rest, b0), _mm256_mul_ps(fp, b1));
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, fi), va), _mm256_mul_ps(fi, vb));
        if (crossfade_ != nullptr) {
            const __m256 fading = _mm256_cmp_ps(x, _mm256_set1_ps(CROSSFADE_FRAMES), _CMP_LT_OQ);
            if (_mm256_movemask_ps(fading) != 0) {
                const float* s = crossfade_->data();
                const __m256 s0 = _mm256_i32gather_ps(s, p, 4);
                const __m256 s1 = _mm256_i32gather_ps(s, p1, 4);
                const __m256 frozen = _mm256_add_ps(_mm256_mul_ps(rest, s0), _mm256_mul_ps(fp, s1));
                const __m256 w = _mm256_mul_ps(x, _mm256_set1_ps(0.0625f));
                const __m256 blended = _mm256_add_ps(_mm256_mul_ps(w, v), _mm256_mul_ps(_mm256_sub_ps(one, w), frozen));
                v = _mm256_blendv_ps(v, blended, fading);
            }
        }
        return v;
    }

private:
    // frame[at[l]] into lane l of first and frame[at[l] + 1] into lane l of
    // second; every at[l] is below the frame's last sample.
    VANTRO_AVX2 static __attribute__((always_inline)) void pairs(const float* frame, __m256i at, __m256& first,
                                                                 __m256& second) noexcept {
        alignas(32) std::int32_t ats[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ats), at);
        const auto two = [&](int l) __attribute__((always_inline)) {
            return _mm_castpd_ps(_mm_loadh_pd(
                _mm_castps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame + ats[l])))),
                reinterpret_cast<const double*>(frame + ats[l + 1])));
        };
        // Pairs 0 1 | 4 5 and 2 3 | 6 7, so that the in-lane shuffles give
        // lanes 0 to 7 in order.
        const __m256 low = _mm256_set_m128(two(4), two(0));
        const __m256 high = _mm256_set_m128(two(6), two(2));
        first = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }

    const FrameImage& image_;
    std::int32_t n_;
    bool loop_;
    const Frame* crossfade_;
    std::int32_t cachedI_ = -1;
    const float* a_ = nullptr;
    const float* b_ = nullptr;
};

// The image reads of sampleImage eight at a time; returns how many it did.
VANTRO_AVX2 inline std::size_t sampleImageEightWide(const FrameImage& image, bool loop, const Frame* crossfade,
                                                    const float* phases, const float* positions, float* out,
                                                    std::size_t count) noexcept {
    ImageReader8 reader(image, loop, crossfade);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        _mm256_storeu_ps(out + k, reader.read(_mm256_loadu_ps(phases + k), _mm256_loadu_ps(positions + k)));
    return k;
}
#endif

// sampleAt for `count` points, four or eight at a time where `width` allows
// (sixteen reads eight at a time: sixteen-wide gathers measured slower than
// eight wide with paired 64-bit loads).
inline void sampleImage(const FrameImage& image, bool loop, const Frame* crossfade, const float* phases,
                        const float* positions, float* out, std::size_t count, Width width) noexcept {
    std::size_t k = 0;
#if defined(VANTRO_WIDE_COPIES)
    if (width >= Width::EIGHT) k = sampleImageEightWide(image, loop, crossfade, phases, positions, out, count);
#endif
#if defined(__SSE2__)
    if (width >= Width::FOUR) {
        ImageReader4 reader(image, loop, crossfade);
        for (; k + 4 <= count; k += 4)
            _mm_storeu_ps(out + k, reader.read(_mm_loadu_ps(phases + k), _mm_loadu_ps(positions + k)));
    }
#else
    (void)width;
#endif
    for (; k < count; ++k) out[k] = sampleAt(image, loop, crossfade, phases[k], positions[k]);
}

}  // namespace engine::Instrument::kernels
