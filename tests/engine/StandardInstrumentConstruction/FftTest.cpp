/*
 * Holds the Fourier transform to a plain loop written out here, first bit for bit on noise and
 * then on edge values through several kernels and memory layouts. The later tests need no such
 * loop: they check known properties, such as the round trip, the spectrum of a cosine and of an
 * impulse, and the handling of short or mismatched lengths. Inputs come from seeded generators, so
 * a failing case comes back on the next run.
 */
#include "engine/StandardInstrumentConstruction/Fft.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace engine::StandardInstrumentConstruction {
namespace {

// The transform written out as its textbook loop: swap-based bit reversal and
// twiddles advanced by complex multiplication in every block. The optimised
// transform must match it bit for bit.
FftResult referenceFft(std::vector<float> re, std::vector<float> im, bool inverse) {
    // Both vectors arrive by value, so the work below happens on copies and callers can reuse
    // their inputs. The length must be a power of two; the loop does not check it.
    const std::size_t n = re.size();
    if (n < 2) return {re, im};
    // j runs through the bit-reversed counterpart of i by adding one at the top bit and carrying
    // downwards. For n = 8 it takes the values 4, 2, 6, 1, 5, 3, 7. All bits are set only at the
    // last i, so the carry loop always finds a clear bit to stop at.
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n / 2;
        while (j >= bit) {
            j -= bit;
            bit /= 2;
        }
        j += bit;
        // Each pair is met twice, once from either side. Swapping only when i is the smaller keeps
        // the second meeting from undoing the first.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        // The angle and its sine and cosine are taken in double and rounded to float once per
        // stage. Another way of obtaining c and s could change the last bit and with it the
        // results compared below.
        double angle = 2.0 * std::numbers::pi / static_cast<double>(len);
        if (!inverse) angle = -angle;
        const float c = static_cast<float>(std::cos(angle));
        const float s = static_cast<float>(std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            // The twiddle starts again from 1 in every block, so blocks of one stage use the same
            // sequence of rounded factors.
            float wr = 1.0f, wi = 0.0f;
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::size_t a = i + k, b = a + len / 2;
                const float tr = wr * re[b] - wi * im[b];
                const float ti = im[b] * wr + re[b] * wi;
                // The old upper values are kept because re[a] and im[a] are overwritten before the
                // differences are formed from them.
                const float ar = re[a], ai = im[a];
                re[a] = ar + tr;
                im[a] = ai + ti;
                re[b] = ar - tr;
                im[b] = ai - ti;
                // Both new parts need the old pair, so neither wr nor wi may change until both are
                // computed.
                const float nwr = wr * c - wi * s;
                const float nwi = wi * c + wr * s;
                wr = nwr;
                wi = nwi;
            }
        }
    }
    if (inverse) {
        // Only the inverse is scaled. As n is a power of two, 1/n is exact in float and brings no
        // rounding of its own.
        const float scale = 1.0f / static_cast<float>(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
    return {re, im};
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Comparing bit patterns tells -0.0 from 0.0, which == would not. A failed ASSERT leaves only this
// helper; the calling test carries on with its next statement.
void expectSameBits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
            << "index " << i << ": " << a[i] << " vs " << b[i];
}

TEST(FftTest, MatchesTheTextbookLoopBitForBitAtEverySize) {
    for (std::size_t n = 1; n <= 8192; n *= 2) {
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " inverse=" << inverse);
            // Different seeds for the two parts keep them from being the same sequence, which
            // could hide a mix-up of real and imaginary.
            const auto re = noise(n, 7u + static_cast<unsigned>(n));
            const auto im = noise(n, 11u + static_cast<unsigned>(n));
            const FftResult want = referenceFft(re, im, inverse);
            const FftResult got = fft(re, std::span<const float>(im), inverse);
            expectSameBits(got.real, want.real);
            expectSameBits(got.imaginary, want.imaginary);

            std::vector<float> baseRe(n), baseIm(n);
            // Called directly, so the baseline is compared whichever kernel fft itself picks.
            detail::fftIntoBaseline(re, im, baseRe, baseIm, inverse);
            expectSameBits(baseRe, want.real);
            expectSameBits(baseIm, want.imaginary);

            // An absent imaginary part is exactly a zero one.
            const FftResult wantReal = referenceFft(re, std::vector<float>(n, 0.0f), inverse);
            const FftResult gotReal = fft(re, std::nullopt, inverse);
            expectSameBits(gotReal.real, wantReal.real);
            expectSameBits(gotReal.imaginary, wantReal.imaginary);
            // This form takes an empty span for a missing imaginary part where fft takes nullopt.
            // The output vectors still hold the previous result, so an element left unwritten
            // would show.
            detail::fftIntoBaseline(re, {}, baseRe, baseIm, inverse);
            expectSameBits(baseRe, wantReal.real);
            expectSameBits(baseIm, wantReal.imaginary);
        }
    }
}

// Inputs that reach the edges of float arithmetic: signed zeros (x - 0·w is
// not always x), subnormals, values whose sums overflow, infinities and NaN.
std::vector<float> edgyInput(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    constexpr float SPECIALS[] = {0.0f,
                                  -0.0f,
                                  1e-40f,
                                  -1e-42f,
                                  3e38f,
                                  -3e38f,
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> v(n);
    for (float& x : v) {
        // Nine of the sixteen picks choose a special value, so a little over half the samples are
        // special and the rest are ordinary noise. With NaN and infinities this frequent, many
        // outputs of the longer transforms are NaN.
        const auto pick = gen() % 16;
        x = pick < std::size(SPECIALS) ? SPECIALS[pick] : dist(gen);
    }
    return v;
}

// Bits equal, or both NaN: which NaN's payload survives a sum of two NaNs is
// the compiler's choice of operand order, not the transform's.
void expectSameResult(std::span<const float> got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A NaN on one side only falls through to the bit comparison and fails there.
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << "index " << i << ": " << got[i] << " vs " << want[i];
    }
}

// The widest kernels this CPU runs, the eight-lane and the baseline ones
// against the textbook loop on every length in use, through every memory
// path: outputs on and off the 64-byte grid, and in place.
TEST(FftTest, EveryKernelPathMatchesTheTextbookLoopOnEdgeValues) {
    struct Input {
        const char* name;
        std::vector<float> (*make)(std::size_t, unsigned);
    };
    const Input inputs[] = {
        {"noise", &noise},
        {"edge values", &edgyInput},
        {"all zeros of both signs",
         [](std::size_t n, unsigned seed) {
             std::vector<float> v(n);
             // Every third element is -0.0, and the seed shifts where they fall. At n = 8 the real
             // part, seed 24, has them at 0, 3 and 6, and the imaginary part, seed 40, at 2 and 5.
             for (std::size_t i = 0; i < n; ++i) v[i] = ((i * 7 + seed) % 3 == 0) ? -0.0f : 0.0f;
             return v;
         }},
        {"subnormals",
         [](std::size_t n, unsigned seed) {
             auto v = noise(n, seed);
             // The factor lies below the smallest normal float, about 1.18e-38, so the products
             // are subnormal or zero.
             for (float& x : v) x *= 1e-39f;
             return v;
         }},
    };
    using Transform =
        void (*)(std::span<const float>, std::span<const float>, std::span<float>, std::span<float>, bool);
    const std::pair<const char*, Transform> kernels[] = {
        {"best",
         [](auto re, auto im, auto outRe, auto outIm, bool inverse) { fftInto(re, im, outRe, outIm, inverse); }},
        {"baseline", &detail::fftIntoBaseline},
        {"eight lanes", &detail::fftIntoEightLanes},
    };
    for (std::size_t n = 2; n <= 8192; n *= 2)
        for (const Input& input : inputs)
            for (bool inverse : {false, true})
                for (bool withImaginary : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "n=" << n << " " << input.name << " inverse=" << inverse
                                                    << " imaginary=" << withImaginary);
                    const auto re = input.make(n, static_cast<unsigned>(3 * n));
                    const auto im =
                        withImaginary ? input.make(n, static_cast<unsigned>(5 * n)) : std::vector<float>(n, 0.0f);
                    // The loop gets explicit zeros when the imaginary part is absent, while the
                    // kernels get an empty span. One expected result serves each kernel and offset
                    // below.
                    const FftResult want = referenceFft(re, im, inverse);
                    const std::span<const float> imIn =
                        withImaginary ? std::span<const float>(im) : std::span<const float>();
                    for (const auto& [kernelName, transform] : kernels) {
                        SCOPED_TRACE(kernelName);
                        // Offsets of 0 and 1 float from a 64-byte boundary.
                        for (std::size_t offset : {0u, 1u}) {
                            SCOPED_TRACE(testing::Message() << "offset " << offset);
                            // A row of 8208 floats is 32832 bytes, 513 times 64, so the second row
                            // starts on a 64-byte boundary as well. The extra 16 floats also leave
                            // room for offset 1 at the full length of 8192.
                            alignas(64) static float storage[2][8192 + 16];
                            const std::span<float> outRe(storage[0] + offset, n);
                            const std::span<float> outIm(storage[1] + offset, n);
                            transform(re, imIn, outRe, outIm, inverse);
                            expectSameResult(outRe, want.real);
                            expectSameResult(outIm, want.imaginary);

                            // The in-place run needs the inputs back in the buffers, which the
                            // first run has just overwritten. Here the imaginary part is always
                            // passed, as zeros when it is absent.
                            std::copy(re.begin(), re.end(), outRe.begin());
                            std::copy(im.begin(), im.end(), outIm.begin());
                            transform(outRe, outIm, outRe, outIm, inverse);
                            expectSameResult(outRe, want.real);
                            expectSameResult(outIm, want.imaginary);
                        }
                    }
                }
}

// The twiddles advance by repeated single-precision multiplication, so their
// error grows with the stage length: the round trip stays within 1e-5 up to
// 1,024 points and within about 1e-4 at the frame length.
TEST(FftTest, RoundTripGivesTheInputBack) {
    for (const auto& [n, tolerance] : {std::pair{1024u, 1e-5f}, std::pair{4096u, 1.5e-4f}}) {
        SCOPED_TRACE(n);
        const auto input = noise(n, 3);
        const FftResult spectrum = fft(input, std::nullopt, false);
        // The forward direction leaves its sums unscaled and the inverse divides by n, so the two
        // together give the input. The imaginary part must return to zero because the input was
        // real.
        const FftResult back = fft(spectrum.real, std::span<const float>(spectrum.imaginary), true);
        for (std::size_t i = 0; i < input.size(); ++i) {
            ASSERT_NEAR(back.real[i], input[i], tolerance) << i;
            ASSERT_NEAR(back.imaginary[i], 0.0f, tolerance) << i;
        }
    }
}

TEST(FftTest, CosineLandsInItsTwoBins) {
    std::vector<float> x(4096);
    for (std::size_t m = 0; m < x.size(); ++m)
        x[m] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 3.0 * static_cast<double>(m) / 4096.0));
    const FftResult s = fft(x, std::nullopt, false);
    for (std::size_t k = 0; k < x.size(); ++k) {
        // A cosine is half a wave at +3 and half at -3 cycles, and -3 wraps to 4096 - 3 = 4093.
        // Each bin collects half of the 4096 samples' weight, 2048.
        const float expected = (k == 3 || k == 4093) ? 2048.0f : 0.0f;
        ASSERT_NEAR(s.real[k], expected, 0.05f) << k;
        ASSERT_NEAR(s.imaginary[k], 0.0f, 0.05f) << k;
    }
}

TEST(FftTest, InverseOfTwoConjugateBinsIsAScaledCosine) {
    std::vector<float> re(4096, 0.0f);
    re[1] = 1.0f;
    re[4095] = 1.0f;
    const FftResult x = fft(re, std::nullopt, true);
    for (std::size_t m = 0; m < re.size(); ++m) {
        // Two conjugate bins of 1 sum to twice a cosine, and the inverse divides by 4096. The peak
        // is about 4.9e-4, so the tolerance of 1e-6 is roughly 0.2 % of it.
        const double expected = std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / 4096.0) * 2.0 / 4096.0;
        ASSERT_NEAR(x.real[m], expected, 1e-6) << m;
        ASSERT_NEAR(x.imaginary[m], 0.0f, 1e-6) << m;
    }
}

TEST(FftTest, ImpulseGivesAFlatSpectrum) {
    // Only sums with zero occur here, so the comparison can be exact instead of within a
    // tolerance.
    const std::vector<float> impulse{1, 0, 0, 0, 0, 0, 0, 0};
    const FftResult s = fft(impulse, std::nullopt, false);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(s.real[k], 1.0f);
        EXPECT_EQ(s.imaginary[k], 0.0f);
    }
}

TEST(FftTest, LengthsBelowTwoComeBackUnscaledAndInputsStayUnchanged) {
    for (bool inverse : {false, true}) {
        const std::vector<float> one{5.0f}, oneIm{-2.0f};
        const FftResult r = fft(one, std::span<const float>(oneIm), inverse);
        EXPECT_EQ(r.real, one);
        EXPECT_EQ(r.imaginary, oneIm);
        const FftResult empty = fft(std::vector<float>{}, std::nullopt, inverse);
        EXPECT_TRUE(empty.real.empty());
        EXPECT_TRUE(empty.imaginary.empty());
    }
    const auto re = noise(64, 1), im = noise(64, 2);
    const auto reCopy = re, imCopy = im;
    (void)fft(re, std::span<const float>(im), false);
    EXPECT_EQ(re, reCopy);
    EXPECT_EQ(im, imCopy);
}

TEST(FftTest, InPlaceAndCopyingFormsAgree) {
    for (std::size_t n : {8u, 32u, 1024u, 4096u}) {
        SCOPED_TRACE(n);
        auto re = noise(n, 5), im = noise(n, 6);
        const FftResult copied = fft(re, std::span<const float>(im), false);
        // Must follow the copying call, since it overwrites the inputs that call reads.
        fftInto(re, im, re, im, false);
        expectSameBits(re, copied.real);
        expectSameBits(im, copied.imaginary);
    }
}

TEST(FftTest, RejectsBadLengths) {
    // Three cases are refused: a length that is no power of two, an imaginary part shorter than
    // the real one, and an output too short for the input.
    const std::vector<float> three(3), four(4);
    std::vector<float> out(4), out2(4);
    EXPECT_THROW(fft(three, std::nullopt, false), std::invalid_argument);
    EXPECT_THROW(fft(four, std::span<const float>(three), false), std::invalid_argument);
    EXPECT_THROW(fftInto(four, {}, std::span<float>(out).first(2), out2, false), std::invalid_argument);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
