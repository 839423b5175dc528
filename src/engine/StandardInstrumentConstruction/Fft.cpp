#include "engine/StandardInstrumentConstruction/Fft.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace engine::StandardInstrumentConstruction {

namespace {

// ---- tables ----------------------------------------------------------------
// The stages run as: half-lengths 1 and 2 together (with the bit reversal),
// then pairs (h, 2h) for h = 4, 16, 64, ... while 2h < n, then one single
// stage when a half-length is left over.

// Twiddles of one direction. Those of the stage whose half-length is h sit at
// [h, 2h) of re/im: the k-th is (1, 0) advanced k times by that stage's
// rotation, exactly as the loop makes them. packed[p] repeats, for the p-th
// stage pair, the three twiddles each butterfly group needs side by side.
struct Twiddles {
    std::vector<float> re, im;
    std::vector<std::vector<float>> packed;
};

// Packed twiddles of the pair (h, 2h): k runs in chunks of C = min(16, h);
// chunk c holds six runs of C floats: W[h+k], W[2h+k], W[3h+k], re then im.
constexpr std::size_t packedChunk(std::size_t h) { return h < 16 ? h : 16; }

Twiddles makeTwiddles(std::size_t n, bool inverse) {
    Twiddles t;
    t.re.assign(n, 0.0f);
    t.im.assign(n, 0.0f);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        double angle = 2.0 * std::numbers::pi / static_cast<double>(len);
        if (!inverse) angle = -angle;
        const float c = static_cast<float>(std::cos(angle));
        const float s = static_cast<float>(std::sin(angle));
        const std::size_t half = len / 2;
        float r = 1.0f, i = 0.0f;
        for (std::size_t k = 0; k < half; ++k) {
            t.re[half + k] = r;
            t.im[half + k] = i;
            const float nextR = r * c - i * s;
            const float nextI = i * c + r * s;
            r = nextR;
            i = nextI;
        }
    }
    for (std::size_t h = 4; 2 * h < n; h *= 4) {
        const std::size_t chunk = packedChunk(h);
        std::vector<float> packed(6 * h);
        for (std::size_t k = 0; k < h; ++k) {
            float* at = packed.data() + (k / chunk) * 6 * chunk + k % chunk;
            for (std::size_t j = 0; j < 3; ++j) {
                at[(2 * j) * chunk] = t.re[(j + 1) * h + k];
                at[(2 * j + 1) * chunk] = t.im[(j + 1) * h + k];
            }
        }
        t.packed.push_back(std::move(packed));
    }
    return t;
}

// Per-size tables, built once on first use of that size.
struct Plan {
    explicit Plan(unsigned log2n)
        : n(std::size_t{1} << log2n), reversed(n), forward(makeTwiddles(n, false)), inverse(makeTwiddles(n, true)) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t r = 0;
            for (unsigned b = 0; b < log2n; ++b) r |= ((i >> b) & 1u) << (log2n - 1 - b);
            reversed[i] = r;
        }
    }

    std::size_t n;
    std::vector<std::uint32_t> reversed;  // bit-reversed index of each position
    Twiddles forward, inverse;
};

// The plans and kept twiddles are never destroyed: a render still running on
// a pool thread while the process exits keeps using them.
template <unsigned L>
const Plan& planOf() {
    static const Plan& plan = *new Plan(L);
    return plan;
}

template <unsigned... L>
constexpr auto planTable(std::integer_sequence<unsigned, L...>) {
    return std::array<const Plan& (*)(), sizeof...(L)>{&planOf<L>...};
}

constexpr auto PLANS = planTable(std::make_integer_sequence<unsigned, 31>{});

// The butterfly kernels, compiled once for the baseline instruction set,
// once eight lanes wide for CPUs with AVX2 and once sixteen wide for AVX-512.
// No FMA: products stay rounded apart from the sums; the AVX-512 target has
// fused forms, which only the build's -ffp-contract=off keeps out. The file
// expects V, the widest vector type to use.
namespace fftKernels {

// A two-vector shuffle with constant indices, in each compiler's spelling
// (the RealtimeSanitizer check builds this file with clang).
#if defined(__clang__)
#define VANTRO_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VANTRO_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, mask{__VA_ARGS__})
#endif

using v4 = float __attribute__((vector_size(16)));
using v8 = float __attribute__((vector_size(32)));
using v16 = float __attribute__((vector_size(64)));

namespace baseline {
using V = v4;
#include "engine/StandardInstrumentConstruction/FftKernels.inc"
}  // namespace baseline

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
using V = v8;
#include "engine/StandardInstrumentConstruction/FftKernels.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
using V = v16;
#include "engine/StandardInstrumentConstruction/FftKernels.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace fftKernels

#undef VANTRO_SHUFFLE

// One stage, scalar: for lengths below sixteen.
void scalarStage(float* re, float* im, std::size_t n, std::size_t half, const Twiddles& w) {
    for (std::size_t i = 0; i < n; i += 2 * half)
        for (std::size_t k = 0; k < half; ++k) {
            float &ra = re[i + k], &ia = im[i + k], &rb = re[i + k + half], &ib = im[i + k + half];
            const float wr = w.re[half + k], wi = w.im[half + k];
            const float tr = wr * rb - wi * ib;
            const float ti = ib * wr + rb * wi;
            const float oldR = ra, oldI = ia;
            ra = oldR + tr;
            ia = oldI + ti;
            rb = oldR - tr;
            ib = oldI - ti;
        }
}

using Kernel = void (*)(const float*, const float*, const std::uint32_t*, float*, float*, std::size_t, const Twiddles&);

// The widest kernel set this CPU runs, chosen once.
Kernel bestKernel() {
    static const Kernel kernel = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &fftKernels::avx512::transform;
        if (__builtin_cpu_supports("avx2")) return &fftKernels::avx2::transform;
#endif
        return &fftKernels::baseline::transform;
    }();
    return kernel;
}

template <class T>
bool overlaps(const T* a, const T* b, std::size_t n) {
    return n > 0 && a < b + n && b < a + n;
}

// The checks both precisions share; false when the length is 0 or 1, which
// the callers copy through.
template <class T>
void checkArrays(std::span<const T> real, std::span<const T> imaginary, std::span<T> outReal,
                 std::span<T> outImaginary) {
    const std::size_t n = real.size();
    if ((!imaginary.empty() && imaginary.size() != n) || outReal.size() != n || outImaginary.size() != n)
        throw std::invalid_argument("FFT arrays differ in length.");
    if (n > 1 && !std::has_single_bit(n)) throw std::invalid_argument("FFT length is not a power of two.");
    if (n > (std::size_t{1} << 30)) throw std::invalid_argument("FFT length is too large.");
    const bool realInPlace = real.data() == outReal.data();
    const bool imagInPlace = !imaginary.empty() && imaginary.data() == outImaginary.data();
    const bool badOverlap =
        (!realInPlace && overlaps(real.data(), outReal.data(), n)) || overlaps(real.data(), outImaginary.data(), n) ||
        (!imaginary.empty() && !imagInPlace && overlaps(imaginary.data(), outImaginary.data(), n)) ||
        (!imaginary.empty() && overlaps(imaginary.data(), outReal.data(), n));
    if (badOverlap) throw std::invalid_argument("FFT outputs overlap the inputs.");
}

// The twiddles of the plain transform for one length, forward and inverse
// alike (the sine's sign is applied per use): stage h reads its own
// contiguously at [h, 2h), the last stage's from cos and sin, each smaller
// stage's every other one of the next. Lengths up to 2^18 (a second of
// sound, padded) are kept for reuse; longer ones are made per call.
template <class T>
struct StageTwiddles {
    std::unique_ptr<T[]> re, im;  // index 0 unused
};

template <class T>
std::shared_ptr<const StageTwiddles<T>> makeStageTwiddles(std::size_t n) {
    auto t = std::make_shared<StageTwiddles<T>>();
    t->re = std::make_unique_for_overwrite<T[]>(n);
    t->im = std::make_unique_for_overwrite<T[]>(n);
    T* wr = t->re.get();
    T* wi = t->im.get();
    const std::size_t halfN = n / 2;
    for (std::size_t k = 0; k < halfN; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        wr[halfN + k] = static_cast<T>(std::cos(angle));
        wi[halfN + k] = static_cast<T>(std::sin(angle));
    }
    for (std::size_t h = halfN / 2; h >= 1; h /= 2)
        for (std::size_t k = 0; k < h; ++k) {
            wr[h + k] = wr[2 * h + 2 * k];
            wi[h + k] = wi[2 * h + 2 * k];
        }
    return t;
}

template <class T>
std::shared_ptr<const StageTwiddles<T>> stageTwiddles(std::size_t n) {
    constexpr std::size_t KEPT = std::size_t{1} << 18;
    if (n > KEPT) return makeStageTwiddles<T>(n);
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::array<std::shared_ptr<const StageTwiddles<T>>, 19>;
    const std::lock_guard lock(mutex);
    auto& slot = kept[static_cast<std::size_t>(std::countr_zero(n))];
    if (!slot) slot = makeStageTwiddles<T>(n);
    return slot;
}

// The plain iterative transform in any precision: copy, bit-reverse, then
// one pass per stage.
template <class T>
void scalarTransform(std::span<const T> real, std::span<const T> imaginary, std::span<T> outReal,
                     std::span<T> outImaginary, bool inverse) {
    checkArrays(real, imaginary, outReal, outImaginary);
    const std::size_t n = real.size();
    T* re = outReal.data();
    T* im = outImaginary.data();
    if (real.data() != re) std::copy(real.begin(), real.end(), re);
    if (imaginary.empty())
        std::fill(im, im + n, T{0});
    else if (imaginary.data() != im)
        std::copy(imaginary.begin(), imaginary.end(), im);
    if (n < 2) return;

    for (std::size_t i = 0, r = 0; i < n; ++i) {
        if (i < r) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
        std::size_t bit = n >> 1;
        for (; r & bit; bit >>= 1) r ^= bit;
        r |= bit;
    }
    const std::shared_ptr<const StageTwiddles<T>> table = stageTwiddles<T>(n);
    const T* wr = table->re.get();
    const T* wi = table->im.get();
    const T sign = inverse ? T{1} : T{-1};
    for (std::size_t half = 1; half < n; half <<= 1) {
        const T* cr = wr + half;
        const T* ci = wi + half;
        for (std::size_t i = 0; i < n; i += 2 * half) {
            T* ra = re + i;
            T* ia = im + i;
            T* rb = re + i + half;
            T* ib = im + i + half;
            for (std::size_t k = 0; k < half; ++k) {
                const T si = sign * ci[k];
                const T tr = cr[k] * rb[k] - si * ib[k];
                const T ti = ib[k] * cr[k] + rb[k] * si;
                const T oldR = ra[k], oldI = ia[k];
                ra[k] = oldR + tr;
                ia[k] = oldI + ti;
                rb[k] = oldR - tr;
                ib[k] = oldI - ti;
            }
        }
    }
    if (inverse) {
        const T scale = T{1} / static_cast<T>(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
}

// The longest in-place transform that copies its input to the stack rather
// than permuting it in place by swaps.
constexpr std::size_t IN_PLACE_COPY = 4096;

void run(Kernel kernel, std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
         std::span<float> outImaginary, bool inverse) {
    checkArrays(real, imaginary, outReal, outImaginary);
    const std::size_t n = real.size();
    const bool realInPlace = real.data() == outReal.data();
    const bool imagInPlace = !imaginary.empty() && imaginary.data() == outImaginary.data();

    if (n < 2) {
        if (n == 1) {
            outReal[0] = real[0];
            outImaginary[0] = imaginary.empty() ? 0.0f : imaginary[0];
        }
        return;
    }
    const Plan& plan = PLANS[static_cast<std::size_t>(std::countr_zero(n))]();
    const Twiddles& w = inverse ? plan.inverse : plan.forward;
    const std::uint32_t* rev = plan.reversed.data();
    float* re = outReal.data();
    float* im = outImaginary.data();
    const float* srcIm = imaginary.empty() ? nullptr : imaginary.data();

    if (!realInPlace && !imagInPlace && n >= 64) {
        kernel(real.data(), srcIm, rev, re, im, n, w);
    } else if (n >= 64 && n <= IN_PLACE_COPY) {
        // In place: the bit-reversal copy reads from a copy of the input.
        alignas(64) float copy[2 * IN_PLACE_COPY];
        std::copy(real.begin(), real.end(), copy);
        if (srcIm) std::copy(imaginary.begin(), imaginary.end(), copy + n);
        kernel(copy, srcIm ? copy + n : nullptr, rev, re, im, n, w);
    } else {
        // Copy, then bit-reverse by swapping pairs.
        if (!realInPlace) std::copy(real.begin(), real.end(), re);
        if (!srcIm)
            std::fill(im, im + n, 0.0f);
        else if (!imagInPlace)
            std::copy(imaginary.begin(), imaginary.end(), im);
        for (std::size_t i = 0; i < n; ++i)
            if (i < rev[i]) {
                std::swap(re[i], re[rev[i]]);
                std::swap(im[i], im[rev[i]]);
            }
        if (n >= 16) {
            kernel(nullptr, nullptr, nullptr, re, im, n, w);
        } else {
            for (std::size_t half = 1; half < n; half <<= 1) scalarStage(re, im, n, half, w);
        }
    }
    if (inverse) {
        const float scale = 1.0f / static_cast<float>(n);
#pragma GCC ivdep
        for (std::size_t i = 0; i < n; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
}

}  // namespace

void fftInto(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
             std::span<float> outImaginary, bool inverse) {
    run(bestKernel(), real, imaginary, outReal, outImaginary, inverse);
}

void fftInto(std::span<const double> real, std::span<const double> imaginary, std::span<double> outReal,
             std::span<double> outImaginary, bool inverse) {
    scalarTransform(real, imaginary, outReal, outImaginary, inverse);
}

namespace detail {
void fftIntoBaseline(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
                     std::span<float> outImaginary, bool inverse) {
    run(&fftKernels::baseline::transform, real, imaginary, outReal, outImaginary, inverse);
}

void fftIntoEightLanes(std::span<const float> real, std::span<const float> imaginary, std::span<float> outReal,
                       std::span<float> outImaginary, bool inverse) {
    Kernel kernel = &fftKernels::baseline::transform;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) kernel = &fftKernels::avx2::transform;
#endif
    run(kernel, real, imaginary, outReal, outImaginary, inverse);
}
}  // namespace detail

FftResult fft(std::span<const float> real, std::optional<std::span<const float>> imaginary, bool inverse) {
    const std::span<const float> imag = imaginary.value_or(std::span<const float>{});
    if (imaginary && imag.size() != real.size()) throw std::invalid_argument("FFT arrays differ in length.");
    FftResult result{std::vector<float>(real.size()), std::vector<float>(real.size())};
    fftInto(real, imag, result.real, result.imaginary, inverse);
    return result;
}

}  // namespace engine::StandardInstrumentConstruction
