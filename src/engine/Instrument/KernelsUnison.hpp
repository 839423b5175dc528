#pragma once
// The unison copies: four copies of the note's tape, each read slightly
// faster or slower than the note (its offset drifts a little each sample),
// interpolating between the two tape samples around each point. Written
// straight into a voice's left and right (MIX) or into four blocks.
// copiesOneByOne is the reference; the vector loops give the same bits.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/Instrument/KernelsTape.hpp"

namespace engine::Instrument::kernels {

// Where the copies find their tape: copy c's stretch is at
// scratch + offset[c], tape index e at e - first[c] while that is below
// length[c].
struct CopyTape {
    const float* scratch;
    const std::int64_t* first;
    const std::int64_t* length;
    const std::int64_t* offset;
};

// The copy loop's arguments: the tape, the copies' offsets (four, updated to
// where the block leaves them) and their steps per sample, and either the
// mono block with the voice's left and right to add the mix into (MIX) or the
// four copy blocks to fill. `point(c, x)` gives copy c's sample at tape point
// x by itself; the loops use it where x lies outside the copy's stretch.
struct CopyBlock {
    CopyTape tape;
    float* positions;
    const float* drift;
    const float* mono;
    float* left;
    float* right;
    float* const* out;
};

// The scalar loop: each copy's points one after the other, then the mix.
template <bool MIX, typename Point>
void copiesOneByOne(const CopyBlock& b, Point& point) noexcept {
    for (std::size_t c = 0; c < 4; ++c) {
        float r = b.positions[c];
        float* copy = b.out[c];
        for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
            copy[j] = point(c, static_cast<float>(j) + r);
            r = r + b.drift[c];
        }
        b.positions[c] = r;
    }
    if constexpr (MIX) {
        const float* u0 = b.out[0];
        const float* u1 = b.out[1];
        const float* u2 = b.out[2];
        const float* u3 = b.out[3];
        const float* mono = b.mono;
        for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
            b.left[j] = b.left[j] + (u0[j] + 0.85f * u1[j] + 0.71f * mono[j] + 0.52f * u2[j]);
            b.right[j] = b.right[j] + (u3[j] + 0.85f * u2[j] + 0.71f * mono[j] + 0.52f * u1[j]);
        }
    }
}

#if defined(__SSE2__)
// The four copies' offsets step together, one lane each, and are turned
// around four samples at a time, so each copy reads four neighbouring tape
// samples with one load while its offset stays within one sample.
template <bool MIX, typename Point>
__attribute__((always_inline)) inline void copiesFourWide(const CopyBlock& b, Point& point) noexcept {
    const CopyTape& t = b.tape;
    const float* scratch = t.scratch;
    const float* mono = b.mono;
    float* left = b.left;
    float* right = b.right;
    float* const* out = b.out;
    __m128 r = _mm_loadu_ps(b.positions);
    const __m128 step = _mm_loadu_ps(b.drift);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 w85 = _mm_set1_ps(0.85f);
    const __m128 w71 = _mm_set1_ps(0.71f);
    const __m128 w52 = _mm_set1_ps(0.52f);
    // Copy c's four samples from j on. e is truncated without the
    // saturation of toInt32: a lane where that differs lies outside the
    // stretch and goes to `point`, which truncates exactly.
    const auto copy = [&](std::size_t c, __m128 rc, __m128i js, __m128 jf) __attribute__((always_inline)) {
        const __m128 x = _mm_add_ps(jf, rc);
        const __m128i e = _mm_cvttps_epi32(x);
        const __m128i shift = _mm_sub_epi32(e, js);
        const std::int64_t at = static_cast<std::int64_t>(_mm_cvtsi128_si32(e)) - t.first[c];
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(shift, _mm_shuffle_epi32(shift, 0))) == 0xFFFF && at >= 0 &&
            at + 5 <= t.length[c]) {
            const __m128 g = _mm_sub_ps(x, _mm_cvtepi32_ps(e));
            const float* tape = scratch + t.offset[c] + at;
            return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(tape + 1), g),
                              _mm_mul_ps(_mm_loadu_ps(tape), _mm_sub_ps(one, g)));
        }
        alignas(16) float xs[4];
        _mm_store_ps(xs, x);
        return _mm_setr_ps(point(c, xs[0]), point(c, xs[1]), point(c, xs[2]), point(c, xs[3]));
    };
    for (std::size_t j = 0; j < BLOCK_SIZE; j += 4) {
        __m128 r0 = r;
        r = _mm_add_ps(r, step);
        __m128 r1 = r;
        r = _mm_add_ps(r, step);
        __m128 r2 = r;
        r = _mm_add_ps(r, step);
        __m128 r3 = r;
        r = _mm_add_ps(r, step);
        transpose4(r0, r1, r2, r3);  // now one copy per vector, samples j..j+3
        const auto j32 = static_cast<std::int32_t>(j);
        const __m128i js = _mm_add_epi32(_mm_set1_epi32(j32), _mm_setr_epi32(0, 1, 2, 3));
        const __m128 jf = _mm_cvtepi32_ps(js);
        const __m128 u0 = copy(0, r0, js, jf);
        const __m128 u1 = copy(1, r1, js, jf);
        const __m128 u2 = copy(2, r2, js, jf);
        const __m128 u3 = copy(3, r3, js, jf);
        if constexpr (MIX) {
            const __m128 vm = _mm_mul_ps(w71, _mm_loadu_ps(mono + j));
            __m128 l = _mm_add_ps(u0, _mm_mul_ps(w85, u1));
            l = _mm_add_ps(_mm_add_ps(l, vm), _mm_mul_ps(w52, u2));
            __m128 rr = _mm_add_ps(u3, _mm_mul_ps(w85, u2));
            rr = _mm_add_ps(_mm_add_ps(rr, vm), _mm_mul_ps(w52, u1));
            _mm_storeu_ps(left + j, _mm_add_ps(_mm_loadu_ps(left + j), l));
            _mm_storeu_ps(right + j, _mm_add_ps(_mm_loadu_ps(right + j), rr));
        } else {
            _mm_storeu_ps(out[0] + j, u0);
            _mm_storeu_ps(out[1] + j, u1);
            _mm_storeu_ps(out[2] + j, u2);
            _mm_storeu_ps(out[3] + j, u3);
        }
    }
    _mm_storeu_ps(b.positions, r);
}
#endif

#if defined(VANTRO_WIDE_COPIES)
// Whether eight steps r + step, r + step + step, ... (rounded one by one)
// each add exactly `rounded` = (r + step) - r, lane by lane, so that the
// k-th of them is r + k * rounded; `eighth` is r + 8 * rounded (or the end
// of any other count of steps: sixteen on the sixteen-wide path). That holds
// where r and eighth lie strictly inside one binade [2^e, 2^(e+1)) of one
// sign: every point between has the spacing u = 2^(e-23) on both sides,
// r + step = (point + rounded) + (step - rounded) with |step - rounded|
// at most u/2, and short of u/2 (no tie, whose rounding would depend on the
// point) it rounds to point + rounded every time. k * rounded and the sums
// are then exact too. Binades near 0 (and NaN, infinities) are left to
// stepping one at a time.
inline bool stepsUniformly(__m128 r, __m128 eighth, __m128 rounded, __m128 step) noexcept {
    const __m128i start = _mm_castps_si128(r);
    const __m128i end = _mm_castps_si128(eighth);
    const __m128i mantissa = _mm_set1_epi32(0x007FFFFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i sameBinade = _mm_cmpeq_epi32(
        _mm_and_si128(_mm_xor_si128(start, end), _mm_set1_epi32(static_cast<std::int32_t>(0xFF800000u))), zero);
    const __m128i onPowerOfTwo = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(start, mantissa), zero),
                                              _mm_cmpeq_epi32(_mm_and_si128(end, mantissa), zero));
    const __m128i exponent = _mm_and_si128(start, _mm_set1_epi32(0x7F800000));
    const __m128i usable = _mm_and_si128(_mm_cmpgt_epi32(exponent, _mm_set1_epi32(63 << 23)),
                                         _mm_cmplt_epi32(exponent, _mm_set1_epi32(255 << 23)));
    const __m128 spacing = _mm_mul_ps(_mm_castsi128_ps(exponent), _mm_set1_ps(1.0f / 8388608.0f));
    const __m128 off = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(step, rounded));
    const __m128 noTie = _mm_cmpneq_ps(_mm_add_ps(off, off), spacing);
    const __m128i ok =
        _mm_and_si128(_mm_andnot_si128(onPowerOfTwo, _mm_and_si128(sameBinade, usable)), _mm_castps_si128(noTie));
    return _mm_movemask_ps(_mm_castsi128_ps(ok)) == 0xF;
}

// One copy's stretch of tape: tape index e is at samples[e - first] while
// 0 <= e - first < length.
struct CopyStretch {
    const float* samples;
    std::int64_t first;
    std::int64_t length;
};

// The vectors of the eight-wide (AVX2) and sixteen-wide (AVX-512) copy loops
// and the operations those loops take of them, so that one loop serves both.
// The operations carry their target and are not forced inline: the loops
// below are written without a target and are inlined into copiesEightWide
// and copiesSixteenWide, which carry it, and there the operations inline
// (so GCC's note on vector returns across targets does not apply).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
struct Lanes8 {
    static constexpr std::size_t N = 8;
    using F = __m256;
    using I = __m256i;
    using Mask = __m256i;
    VANTRO_AVX2 static F set1(float v) noexcept { return _mm256_set1_ps(v); }
    VANTRO_AVX2 static F loadu(const float* p) noexcept { return _mm256_loadu_ps(p); }
    VANTRO_AVX2 static void storeu(float* p, F v) noexcept { _mm256_storeu_ps(p, v); }
    VANTRO_AVX2 static F add(F a, F b) noexcept { return _mm256_add_ps(a, b); }
    VANTRO_AVX2 static F sub(F a, F b) noexcept { return _mm256_sub_ps(a, b); }
    VANTRO_AVX2 static F mul(F a, F b) noexcept { return _mm256_mul_ps(a, b); }
    VANTRO_AVX2 static I truncate(F x) noexcept { return _mm256_cvttps_epi32(x); }
    VANTRO_AVX2 static F toFloat(I x) noexcept { return _mm256_cvtepi32_ps(x); }
    VANTRO_AVX2 static I subtract(I a, I b) noexcept { return _mm256_sub_epi32(a, b); }
    VANTRO_AVX2 static I splat(std::int32_t v) noexcept { return _mm256_set1_epi32(v); }
    // j, j + 1, ... j + 7.
    VANTRO_AVX2 static I indexes(std::int32_t j) noexcept {
        return _mm256_add_epi32(_mm256_set1_epi32(j), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    VANTRO_AVX2 static F counts() noexcept { return _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f); }
    VANTRO_AVX2 static I lead(I x) noexcept { return _mm256_broadcastd_epi32(_mm256_castsi256_si128(x)); }
    VANTRO_AVX2 static std::int32_t first(I x) noexcept { return _mm_cvtsi128_si32(_mm256_castsi256_si128(x)); }
    VANTRO_AVX2 static Mask equal(I a, I b) noexcept { return _mm256_cmpeq_epi32(a, b); }
    VANTRO_AVX2 static Mask either(Mask a, Mask b) noexcept { return _mm256_or_si256(a, b); }
    VANTRO_AVX2 static bool all(Mask m) noexcept { return _mm256_movemask_epi8(m) == -1; }
    // b where m, a elsewhere.
    VANTRO_AVX2 static F blend(F a, F b, Mask m) noexcept { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
    // The four lanes of r in each group of four.
    VANTRO_AVX2 static F spread(__m128 r) noexcept { return _mm256_set_m128(r, r); }
    template <int IMM>
    VANTRO_AVX2 static F permute(F v) noexcept {
        return _mm256_permute_ps(v, IMM);
    }
    // The next eight offsets of each copy one step at a time, one vector
    // per copy; r moves on by the eight steps.
    VANTRO_AVX2 static void stepOneByOne(__m128& r, __m128 step, F* rc) noexcept {
        __m128 ra[4];
        __m128 rb[4];
        for (std::size_t s = 0; s < 4; ++s) {
            ra[s] = r;
            r = _mm_add_ps(r, step);
        }
        for (std::size_t s = 0; s < 4; ++s) {
            rb[s] = r;
            r = _mm_add_ps(r, step);
        }
        _MM_TRANSPOSE4_PS(ra[0], ra[1], ra[2], ra[3]);
        _MM_TRANSPOSE4_PS(rb[0], rb[1], rb[2], rb[3]);
        for (std::size_t c = 0; c < 4; ++c) rc[c] = _mm256_set_m128(rb[c], ra[c]);
    }
};

struct Lanes16 {
    static constexpr std::size_t N = 16;
    using F = __m512;
    using I = __m512i;
    using Mask = __mmask16;
    VANTRO_AVX512 static F set1(float v) noexcept { return _mm512_set1_ps(v); }
    VANTRO_AVX512 static F loadu(const float* p) noexcept { return _mm512_loadu_ps(p); }
    VANTRO_AVX512 static void storeu(float* p, F v) noexcept { _mm512_storeu_ps(p, v); }
    VANTRO_AVX512 static F add(F a, F b) noexcept { return _mm512_add_ps(a, b); }
    VANTRO_AVX512 static F sub(F a, F b) noexcept { return _mm512_sub_ps(a, b); }
    VANTRO_AVX512 static F mul(F a, F b) noexcept { return _mm512_mul_ps(a, b); }
    VANTRO_AVX512 static I truncate(F x) noexcept { return _mm512_cvttps_epi32(x); }
    VANTRO_AVX512 static F toFloat(I x) noexcept { return _mm512_cvtepi32_ps(x); }
    VANTRO_AVX512 static I subtract(I a, I b) noexcept { return _mm512_sub_epi32(a, b); }
    VANTRO_AVX512 static I splat(std::int32_t v) noexcept { return _mm512_set1_epi32(v); }
    VANTRO_AVX512 static I indexes(std::int32_t j) noexcept {
        return _mm512_add_epi32(_mm512_set1_epi32(j),
                                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    VANTRO_AVX512 static F counts() noexcept {
        return _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f,
                              14.0f, 15.0f);
    }
    VANTRO_AVX512 static I lead(I x) noexcept { return _mm512_broadcastd_epi32(_mm512_castsi512_si128(x)); }
    VANTRO_AVX512 static std::int32_t first(I x) noexcept { return _mm_cvtsi128_si32(_mm512_castsi512_si128(x)); }
    VANTRO_AVX512 static Mask equal(I a, I b) noexcept { return _mm512_cmpeq_epi32_mask(a, b); }
    VANTRO_AVX512 static Mask either(Mask a, Mask b) noexcept { return static_cast<Mask>(a | b); }
    VANTRO_AVX512 static bool all(Mask m) noexcept { return m == 0xFFFF; }
    VANTRO_AVX512 static F blend(F a, F b, Mask m) noexcept { return _mm512_mask_blend_ps(m, a, b); }
    VANTRO_AVX512 static F spread(__m128 r) noexcept { return _mm512_broadcast_f32x4(r); }
    template <int IMM>
    VANTRO_AVX512 static F permute(F v) noexcept {
        return _mm512_permute_ps(v, IMM);
    }
    VANTRO_AVX512 static void stepOneByOne(__m128& r, __m128 step, F* rc) noexcept {
        alignas(64) float rs[4][16];
        for (std::size_t s = 0; s < 16; ++s) {
            alignas(16) float now[4];
            _mm_store_ps(now, r);
            for (std::size_t c = 0; c < 4; ++c) rs[c][s] = now[c];
            r = _mm_add_ps(r, step);
        }
        for (std::size_t c = 0; c < 4; ++c) rc[c] = _mm512_load_ps(rs[c]);
    }
};

#define VANTRO_WIDE_TARGET VANTRO_AVX2
#define VANTRO_WIDE_NAME(name) name##Avx2
#include "engine/Instrument/KernelsUnisonWide.inc"
#undef VANTRO_WIDE_NAME
#undef VANTRO_WIDE_TARGET
#define VANTRO_WIDE_TARGET VANTRO_AVX512
#define VANTRO_WIDE_NAME(name) name##Avx512
#include "engine/Instrument/KernelsUnisonWide.inc"
#undef VANTRO_WIDE_NAME
#undef VANTRO_WIDE_TARGET

template <bool MIX, typename Point>
VANTRO_AVX2 void copiesEightWide(const CopyBlock& b, Point& point) noexcept {
    copiesWideAvx2<Lanes8, MIX>(b, point);
}

template <bool MIX, typename Point>
VANTRO_AVX512 void copiesSixteenWide(const CopyBlock& b, Point& point) noexcept {
    copiesWideAvx512<Lanes16, MIX>(b, point);
}
#pragma GCC diagnostic pop
#endif

// The copy loop at `width`: sixteen or eight samples of each copy at a time,
// four, or one by one.
template <bool MIX, typename Point>
inline void copies(const CopyBlock& b, Width width, Point& point) noexcept {
#if defined(VANTRO_WIDE_COPIES)
    if (width == Width::SIXTEEN) return copiesSixteenWide<MIX>(b, point);
    if (width == Width::EIGHT) return copiesEightWide<MIX>(b, point);
#endif
#if defined(__SSE2__)
    if (width == Width::FOUR) return copiesFourWide<MIX>(b, point);
#endif
    copiesOneByOne<MIX>(b, point);
}

}  // namespace engine::Instrument::kernels
