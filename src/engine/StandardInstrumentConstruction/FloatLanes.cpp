#include "engine/StandardInstrumentConstruction/FloatLanes.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

// The eight-wide power works in double from tables: log2 of the base from
// the top 7 bits of its mantissa and a degree-6 series, 2^t from 64 steps an
// octave and a degree-5 series. Its relative error stays below 2^-44, and
// glibc's pow is within one unit of the last place, so both round to the same
// float unless the exact power lies within about 2^-44 of a point halfway
// between two floats. A lane whose double lies within MARGIN units (2^-37
// relative) of such a point, or whose base or result leaves the ordinary
// range, is computed by powf32 itself: about one in two thousand.
constexpr std::int64_t MARGIN = std::int64_t{1} << 16;
// The powers whose results are normal floats: |t| ≤ 125 where base = 2^(t/q).
constexpr double LARGEST_T = 125.0;
// Exponents beyond this magnitude go to powf32 whole: the error bound above
// grows with the exponent.
constexpr float LARGEST_EXPONENT = 64.0f;

struct PowTables {
    alignas(32) double invc[128];
    alignas(32) double logc[128];
    alignas(32) double exp2j[64];
    double logSeries[6];  // of r, r², ... r⁶ in log2(1 + r)
    double expSeries[5];  // of f, f², ... f⁵ in 2^f
};

const PowTables& powTables() {
    static const PowTables tables = [] {
        PowTables t{};
        const long double ln2 = std::log(2.0L);
        for (int i = 0; i < 128; ++i) {
            t.invc[i] = 1.0 / (1.0 + (i + 0.5) / 128.0);
            t.logc[i] = static_cast<double>(-std::log2(static_cast<long double>(t.invc[i])));
        }
        for (int j = 0; j < 64; ++j) t.exp2j[j] = static_cast<double>(std::exp2(j / 64.0L));
        for (int k = 1; k <= 6; ++k) t.logSeries[k - 1] = static_cast<double>((k % 2 ? 1.0L : -1.0L) / (k * ln2));
        long double term = 1.0L;
        for (int k = 1; k <= 5; ++k) {
            term = term * ln2 / k;
            t.expSeries[k - 1] = static_cast<double>(term);
        }
        return t;
    }();
    return tables;
}

bool ordinaryExponent(float q) { return std::isfinite(q) && q != 0.0f && std::fabs(q) <= LARGEST_EXPONENT; }

#define VANTRO_LANES __attribute__((target("avx2,fma")))

// Table reads through the masked gathers: the plain ones start from an
// undefined register, which GCC warns about.
VANTRO_LANES inline __m256d gatherFour(const double* table, __m128i index) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, all, 8);
}
VANTRO_LANES inline __m256d gatherFour(const double* table, __m256i index) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), table, index, all, 8);
}
VANTRO_LANES inline __m256 gatherEight(const float* table, __m256i index) {
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), table, index, all, 4);
}

// Whether each double of a rounds to the same float as any value within
// MARGIN units of it (no point halfway between two floats lies near).
VANTRO_LANES inline __m256d clearOfHalfway(__m256d a) {
    const __m256i low = _mm256_and_si256(_mm256_castpd_si256(a), _mm256_set1_epi64x((std::int64_t{1} << 29) - 1));
    const __m256i d = _mm256_sub_epi64(low, _mm256_set1_epi64x((std::int64_t{1} << 28) - MARGIN));
    return _mm256_castsi256_pd(_mm256_or_si256(_mm256_cmpgt_epi64(d, _mm256_set1_epi64x(2 * MARGIN)),
                                               _mm256_cmpgt_epi64(_mm256_setzero_si256(), d)));
}

// Four powers in double from four positive normal floats; `usable` marks the
// lanes whose double rounds to the power's float for certain.
VANTRO_LANES inline __m256d powFour(__m128 base, __m256d q, const PowTables& T, __m256d& usable) {
    const __m128i bits = _mm_castps_si128(base);
    const __m256d e = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
    const __m128i idx = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(127));
    const __m256d z = _mm256_cvtps_pd(
        _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000))));
    const __m256d invc = gatherFour(T.invc, idx);
    const __m256d logc = gatherFour(T.logc, idx);
    // z / c − 1, |r| ≤ 2^-8; the product is rounded once.
    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    __m256d p = _mm256_set1_pd(T.logSeries[5]);
    for (int k = 4; k >= 0; --k) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(T.logSeries[k]));
    p = _mm256_mul_pd(p, r);
    const __m256d t = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(e, logc), p), q);

    // 2^t = 2^(n / 64) × 2^f with n = round(64 t), |f| ≤ 1/128.
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d shifted = _mm256_fmadd_pd(t, _mm256_set1_pd(64.0), shift);
    const __m256d f = _mm256_fnmadd_pd(_mm256_sub_pd(shifted, shift), _mm256_set1_pd(1.0 / 64.0), t);
    const __m256i n = _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(shift));
    const __m256i j = _mm256_and_si256(n, _mm256_set1_epi64x(63));
    __m256d s = _mm256_set1_pd(T.expSeries[4]);
    for (int k = 3; k >= 0; --k) s = _mm256_fmadd_pd(s, f, _mm256_set1_pd(T.expSeries[k]));
    s = _mm256_fmadd_pd(s, f, _mm256_set1_pd(1.0));
    const __m256d scaled = _mm256_mul_pd(gatherFour(T.exp2j, j), s);
    // Adds n ÷ 64 (a multiple of 64 less j, shifted into place) to the exponent.
    const __m256i yBits = _mm256_add_epi64(_mm256_castpd_si256(scaled), _mm256_slli_epi64(_mm256_sub_epi64(n, j), 46));

    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(-LARGEST_T), _CMP_GE_OQ),
                                          _mm256_cmp_pd(t, _mm256_set1_pd(LARGEST_T), _CMP_LE_OQ));
    usable = _mm256_and_pd(inRange, clearOfHalfway(_mm256_castsi256_pd(yBits)));
    return _mm256_castsi256_pd(yBits);
}

// powf32(base, q) for eight floats.
VANTRO_LANES inline __m256 powEight(__m256 base, float q, __m256d qd, const PowTables& T) {
    const __m256i bits = _mm256_castps_si256(base);
    const __m256i a = _mm256_sub_epi32(bits, _mm256_set1_epi32(0x00800000));
    const __m256i normal = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), a),
                                               _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f000000), a));
    const __m256 safe = _mm256_blendv_ps(_mm256_set1_ps(1.0f), base, _mm256_castsi256_ps(normal));
    __m256d usableLo, usableHi;
    const __m256d lo = powFour(_mm256_castps256_ps128(safe), qd, T, usableLo);
    const __m256d hi = powFour(_mm256_extractf128_ps(safe, 1), qd, T, usableHi);
    __m256 result = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    int usable = _mm256_movemask_ps(_mm256_castsi256_ps(normal)) &
                 (_mm256_movemask_pd(usableLo) | (_mm256_movemask_pd(usableHi) << 4));
    if (q > 0.0f) {
        // +0 raised to a positive power is +0.
        const __m256 zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, _mm256_setzero_si256()));
        result = _mm256_andnot_ps(zero, result);
        usable |= _mm256_movemask_ps(zero);
    }
    if (usable != 0xff) {
        alignas(32) float in[8], out[8];
        _mm256_store_ps(in, base);
        _mm256_store_ps(out, result);
        for (int i = 0; i < 8; ++i)
            if (!(usable >> i & 1)) out[i] = powf32(in[i], q);
        result = _mm256_load_ps(out);
    }
    return result;
}

VANTRO_LANES void powf32Wide(const float* base, float exponent, float* out, std::size_t count) {
    const PowTables& T = powTables();
    const __m256d qd = _mm256_set1_pd(exponent);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, powEight(_mm256_loadu_ps(base + i), exponent, qd, T));
    for (; i < count; ++i) out[i] = powf32(base[i], exponent);
}

VANTRO_LANES void multiplyWide(float* product, const float* x, float exponent, std::size_t count) {
    const PowTables& T = powTables();
    const __m256d qd = _mm256_set1_pd(exponent);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 power = powEight(_mm256_and_ps(v, magnitude), exponent, qd, T);
        // signOf: 1 above zero, −1 below, the value itself for ±0 and NaN.
        __m256 sign = _mm256_blendv_ps(v, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        sign = _mm256_blendv_ps(sign, _mm256_set1_ps(1.0f), _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
        _mm256_storeu_ps(product + i, _mm256_mul_ps(_mm256_loadu_ps(product + i), _mm256_mul_ps(power, sign)));
    }
    for (; i < count; ++i) product[i] = product[i] * (powf32(std::fabs(x[i]), exponent) * signOf(x[i]));
}

// sin and cos of four floats in double: the argument less the nearest
// multiple of π/2 (π/2 in three parts, the first two of 33 bits, so that k
// times each is exact for k < 2^21), then the Taylor series to the 16th
// power on |r| ≤ π/4; relative error below 2^-48. Lanes with |x| ≥ 2^20, or
// so near a multiple of π/2 that |r| < 2^-20, are not usable.
VANTRO_LANES inline void sinCosFour(__m128 x, __m256d& sinOut, __m256d& cosOut, __m256d& usable) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d shifted = _mm256_fmadd_pd(xd, _mm256_set1_pd(0x1.45f306dc9c883p-1), shift);  // 2/π
    const __m256d k = _mm256_sub_pd(shifted, shift);
    const __m256i n = _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(shift));
    __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.921fb544p0), xd);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.0b4611a6p-34), r);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.3198a2e037073p-69), r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    // 1/3!, 1/5!, ... 1/15! with alternating signs; 1/2!, ... 1/16! likewise.
    static constexpr double SIN[7] = {-1.0 / 6,        1.0 / 120,          -1.0 / 5040,           1.0 / 362880,
                                      -1.0 / 39916800, 1.0 / 6227020800.0, -1.0 / 1307674368000.0};
    static constexpr double COS[8] = {-1.0 / 2,       1.0 / 24,          -1.0 / 720,           1.0 / 40320,
                                      -1.0 / 3628800, 1.0 / 479001600.0, -1.0 / 87178291200.0, 1.0 / 20922789888000.0};
    __m256d s = _mm256_set1_pd(SIN[6]);
    for (int i = 5; i >= 0; --i) s = _mm256_fmadd_pd(s, r2, _mm256_set1_pd(SIN[i]));
    const __m256d sinR = _mm256_fmadd_pd(_mm256_mul_pd(r, r2), s, r);
    __m256d c = _mm256_set1_pd(COS[7]);
    for (int i = 6; i >= 0; --i) c = _mm256_fmadd_pd(c, r2, _mm256_set1_pd(COS[i]));
    const __m256d cosR = _mm256_fmadd_pd(r2, c, _mm256_set1_pd(1.0));
    // Quadrant n mod 4: odd ones swap sine and cosine; the signs follow.
    const __m256d swap =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1)));
    const __m256i two = _mm256_set1_epi64x(2);
    const __m256d sinSign = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n, two), 62));
    const __m256d cosSign =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(n, _mm256_set1_epi64x(1)), two), 62));
    sinOut = _mm256_xor_pd(_mm256_blendv_pd(sinR, cosR, swap), sinSign);
    cosOut = _mm256_xor_pd(_mm256_blendv_pd(cosR, sinR, swap), cosSign);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d inRange =
        _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(xd, magnitude), _mm256_set1_pd(0x1p20), _CMP_LT_OQ),
                      _mm256_cmp_pd(_mm256_and_pd(r, magnitude), _mm256_set1_pd(0x1p-20), _CMP_GE_OQ));
    usable = _mm256_and_pd(inRange, _mm256_and_pd(clearOfHalfway(sinOut), clearOfHalfway(cosOut)));
}

VANTRO_LANES void sinCosWide(const float* x, float* sinOut, float* cosOut, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m256d sinLo, cosLo, usableLo, sinHi, cosHi, usableHi;
        sinCosFour(_mm256_castps256_ps128(v), sinLo, cosLo, usableLo);
        sinCosFour(_mm256_extractf128_ps(v, 1), sinHi, cosHi, usableHi);
        __m256 sines = _mm256_set_m128(_mm256_cvtpd_ps(sinHi), _mm256_cvtpd_ps(sinLo));
        __m256 cosines = _mm256_set_m128(_mm256_cvtpd_ps(cosHi), _mm256_cvtpd_ps(cosLo));
        // sin ±0 is ±0 and cos ±0 is 1.
        const __m256 zero = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_EQ_OQ);
        sines = _mm256_blendv_ps(sines, v, zero);
        cosines = _mm256_blendv_ps(cosines, _mm256_set1_ps(1.0f), zero);
        const int usable =
            (_mm256_movemask_pd(usableLo) | (_mm256_movemask_pd(usableHi) << 4)) | _mm256_movemask_ps(zero);
        _mm256_storeu_ps(sinOut + i, sines);
        _mm256_storeu_ps(cosOut + i, cosines);
        if (usable != 0xff)
            for (std::size_t j = 0; j < 8; ++j)
                if (!(usable >> j & 1)) {
                    sinOut[i + j] = sinf32(x[i + j]);
                    cosOut[i + j] = cosf32(x[i + j]);
                }
    }
    for (; i < count; ++i) {
        sinOut[i] = sinf32(x[i]);
        cosOut[i] = cosf32(x[i]);
    }
}

VANTRO_LANES void readBetweenWide(const float* x, std::size_t n, const float* positions, float* out,
                                  std::size_t count) {
    const __m256i size = _mm256_set1_epi32(static_cast<std::int32_t>(n));
    const __m256i wrap = _mm256_set1_epi32(static_cast<std::int32_t>(n - 1));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 p = _mm256_loadu_ps(positions + i);
        // Truncation; NaN and the far ones give INT_MIN, out of range.
        const __m256i j = _mm256_cvttps_epi32(p);
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), j),
                                                _mm256_cmpgt_epi32(j, _mm256_sub_epi32(size, _mm256_set1_epi32(1))));
        if (!_mm256_testz_si256(outside, outside)) {
            for (std::size_t k = i; k < i + 8; ++k) out[k] = readBetween(x, n, positions[k]);
            continue;
        }
        const __m256 a = gatherEight(x, j);
        const __m256 b = gatherEight(x, _mm256_and_si256(_mm256_add_epi32(j, _mm256_set1_epi32(1)), wrap));
        const __m256 fraction = _mm256_sub_ps(p, _mm256_cvtepi32_ps(j));
        _mm256_storeu_ps(out + i, _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), fraction)));
    }
    for (; i < count; ++i) out[i] = readBetween(x, n, positions[i]);
}

VANTRO_LANES inline void transposeEight(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4, __m256& r5,
                                        __m256& r6, __m256& r7) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
    r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
    r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
    r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
    r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
    r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
    r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
    r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight rows of n samples (n a multiple of 8) into n groups of eight, or back.
VANTRO_LANES void interleaveEight(const float* const* rows, float* lanes, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
        __m256 r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(rows[k] + i);
        transposeEight(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(lanes + (i + k) * 8, r[k]);
    }
}
VANTRO_LANES void deinterleaveEight(const float* lanes, float* const* rows, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
        __m256 r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(lanes + (i + k) * 8);
        transposeEight(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(rows[k] + i, r[k]);
    }
}

// v + clampTo(x − v, lower, upper) lane by lane.
VANTRO_LANES inline __m256 slewStep(__m256 v, __m256 x, __m256 lower, __m256 upper) {
    const __m256 d = _mm256_sub_ps(x, v);
    __m256 c = _mm256_blendv_ps(d, lower, _mm256_cmp_ps(d, lower, _CMP_LT_OQ));
    c = _mm256_blendv_ps(c, upper, _mm256_cmp_ps(d, upper, _CMP_GT_OQ));
    return _mm256_add_ps(v, c);
}

// Eight followers side by side, the same operations as slewLimit lane by
// lane; the second pass ends when every lane has met its first pass.
VANTRO_LANES void slewLimitWide(const float* const* in, const float* limits, float* const* out, std::size_t count,
                                std::size_t n) {
    // Both are written in full before they are read.
    const auto scratch = std::make_unique_for_overwrite<float[]>(n * 16);
    float* const x = scratch.get();
    float* const y = x + n * 8;
    const float* rows[8];
    float* outRows[8];
    alignas(32) float m[8];
    for (std::size_t k = 0; k < 8; ++k) {
        // Unused lanes repeat the first; their results are dropped.
        const std::size_t from = k < count ? k : 0;
        rows[k] = in[from];
        m[k] = limits[from];
    }
    interleaveEight(rows, x, n);
    const __m256 upper = _mm256_load_ps(m);
    const __m256 lower = _mm256_sub_ps(_mm256_setzero_ps(), upper);
    __m256 v = _mm256_loadu_ps(&x[0]);
    for (std::size_t i = 0; i < n; ++i) {
        v = slewStep(v, _mm256_loadu_ps(&x[i * 8]), lower, upper);
        _mm256_storeu_ps(&y[i * 8], v);
    }
    for (std::size_t i = 0; i < n; ++i) {
        v = slewStep(v, _mm256_loadu_ps(&x[i * 8]), lower, upper);
        const __m256i kept = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&y[i * 8]));
        const __m256i met = _mm256_cmpeq_epi32(_mm256_castps_si256(v), kept);
        if (_mm256_movemask_ps(_mm256_castsi256_ps(met)) == 0xff) break;
        _mm256_storeu_ps(&y[i * 8], v);
    }
    for (std::size_t k = 0; k < 8; ++k) outRows[k] = k < count ? out[k] : &x[k * n];  // x is spent
    deinterleaveEight(y, outRows, n);
}

// The same operations as roundHalfEven and clampTo, lane by lane.
VANTRO_LANES void roundToStepsWide(const float* x, float steps, float* out, std::size_t count) {
    const __m256 s = _mm256_set1_ps(steps);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(x + i), s);
        const __m256 lower = _mm256_round_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256 diff = _mm256_sub_ps(y, lower);
        const __m256 halfLower = _mm256_mul_ps(lower, half);
        const __m256 odd = _mm256_cmp_ps(_mm256_round_ps(halfLower, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                         halfLower, _CMP_NEQ_OQ);
        const __m256 up = _mm256_or_ps(_mm256_cmp_ps(diff, half, _CMP_GT_OQ),
                                       _mm256_and_ps(_mm256_cmp_ps(diff, half, _CMP_EQ_OQ), odd));
        const __m256 rounded = _mm256_blendv_ps(lower, _mm256_add_ps(lower, one), up);
        __m256 v = _mm256_div_ps(rounded, s);
        v = _mm256_blendv_ps(v, minusOne, _mm256_cmp_ps(v, minusOne, _CMP_LT_OQ));
        v = _mm256_blendv_ps(v, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ));
        _mm256_storeu_ps(out + i, v);
    }
    for (; i < count; ++i) out[i] = clampTo(roundHalfEven(x[i] * steps) / steps, -1.0f, 1.0f);
}

#undef VANTRO_LANES

}  // namespace

float readBetween(const float* x, std::size_t n, float position) {
    const std::int32_t j = toInt32(position);
    if (j < 0 || static_cast<std::size_t>(j) >= n) throw std::out_of_range("Frame position out of range.");
    const float a = x[static_cast<std::size_t>(j)];
    const float b = x[(static_cast<std::size_t>(j) + 1) & (n - 1)];
    return a + (b - a) * (position - static_cast<float>(j));
}

void readBetweenLanes(const float* x, std::size_t n, const float* positions, float* out, std::size_t count) {
    if (floatLanesAreWide()) return readBetweenWide(x, n, positions, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = readBetween(x, n, positions[i]);
}

void slewLimit(const float* x, float limit, float* out, std::size_t n) {
    const float m = limit;
    // The first pass settles the follower on the period's end. Its samples
    // are kept: once the second pass, which starts from that end, reaches the
    // same state (same bits) at some sample, every later sample is the same
    // too, and the rest of the pass is already done.
    float v = n ? x[0] : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        v = v + clampTo(x[i] - v, -m, m);
        out[i] = v;
    }
    for (std::size_t i = 0; i < n; ++i) {
        v = v + clampTo(x[i] - v, -m, m);
        if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(out[i])) break;
        out[i] = v;
    }
}

void slewLimitLanes(const float* const* in, const float* limits, float* const* out, std::size_t count, std::size_t n) {
    if (count > SLEW_LANES) throw std::invalid_argument("At most eight periods at once.");
    if (floatLanesAreWide() && count > 1 && n % 8 == 0 && n > 0) return slewLimitWide(in, limits, out, count, n);
    for (std::size_t k = 0; k < count; ++k) slewLimit(in[k], limits[k], out[k], n);
}

bool floatLanesAreWide() {
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return wide;
}

void powf32Lanes(const float* base, float exponent, float* out, std::size_t count) {
    if (floatLanesAreWide() && ordinaryExponent(exponent)) return powf32Wide(base, exponent, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = powf32(base[i], exponent);
}

void multiplyBySignedPowers(float* product, const float* x, float exponent, std::size_t count) {
    if (floatLanesAreWide() && ordinaryExponent(exponent)) return multiplyWide(product, x, exponent, count);
    for (std::size_t i = 0; i < count; ++i)
        product[i] = product[i] * (powf32(std::fabs(x[i]), exponent) * signOf(x[i]));
}

void roundToStepsLanes(const float* x, float steps, float* out, std::size_t count) {
    if (floatLanesAreWide()) return roundToStepsWide(x, steps, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = clampTo(roundHalfEven(x[i] * steps) / steps, -1.0f, 1.0f);
}

void sinCosLanes(const float* x, float* sinOut, float* cosOut, std::size_t count) {
    if (floatLanesAreWide()) return sinCosWide(x, sinOut, cosOut, count);
    for (std::size_t i = 0; i < count; ++i) {
        sinOut[i] = sinf32(x[i]);
        cosOut[i] = cosf32(x[i]);
    }
}

}  // namespace engine::StandardInstrumentConstruction
