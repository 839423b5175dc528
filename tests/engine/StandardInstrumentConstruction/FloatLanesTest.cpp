/*
 * Compares functions that work on whole arrays of floats with their one-value counterparts, sample
 * by sample and down to the bit. Each test builds inputs that mix ordinary sound values with
 * random bit patterns and special values, runs the array form, then recomputes every element with
 * the plain formula. Odd lengths and in-place calls are covered along the way. The last test is
 * disabled by default and sweeps every float from 0 to 1 on several threads.
 */
#include "engine/StandardInstrumentConstruction/FloatLanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Patterns are compared instead of values so that 0.0 and -0.0 count as different.
std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }

// Equal bits, or NaN on both sides (which NaN is not kept).
bool same(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// Samples of every kind: the unit range where sound lives, any bit pattern,
// and the special values.
std::vector<float> mixedSamples(std::mt19937& random, std::size_t count, bool negativeToo) {
    std::vector<float> samples;
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, 1e-40f, 1.17549435e-38f, 3.4028235e38f,
                              INF,  -INF,  NaN,  0.5f,  2.0f,   1e-30f, 0.99999994f,     1.0000001f};
    // Testing the sign bit, not x < 0, also drops -0.0 when only non-negative samples are wanted.
    // The special values come first and are added whatever the count, so a count below their
    // number gives a longer result.
    for (float s : specials)
        if (negativeToo || !std::signbit(s)) samples.push_back(s);
    std::uniform_real_distribution<float> unit(negativeToo ? -1.0f : 0.0f, 1.0f);
    while (samples.size() < count) {
        // Clearing the top bit removes the sign but leaves the exponent alone, so infinities and
        // NaN can still turn up. One sample in four takes this raw pattern; the others come from
        // the unit range.
        const std::uint32_t bits = random() & (negativeToo ? 0xffffffffu : 0x7fffffffu);
        samples.push_back(samples.size() % 4 == 0 ? std::bit_cast<float>(bits) : unit(random));
    }
    return samples;
}

// Exponents a ring or an effect can hold: the generator draws them in
// [0.5, 2.5], slides move between such draws; others come from users.
std::vector<float> exponentsToTry(std::mt19937& random) {
    std::vector<float> exponents = {0.5f, 0.50000006f, 1.5f,  2.4999998f, 2.5f,  3.0f,  1.0f / 3.0f, 0.75f,
                                    4.9f, 5.0f,        -0.5f, -1.7f,      63.9f, 64.0f, 64.1f,       1e-3f,
                                    0.0f, 1.0f,        2.0f,  -0.0f,      NaN,   INF,   -INF,        1e-30f};
    std::uniform_real_distribution<float> drawn(0.5f, 2.5f);
    // The fixed list above holds the special cases; these 200 draws cover the range in ordinary
    // use.
    for (int k = 0; k < 200; ++k) exponents.push_back(drawn(random));
    return exponents;
}

// Bases whose power lies exactly halfway between two floats: x³ of a
// 9-to-14-bit x needs 25 bits or more and is exact in double. The fast
// power cannot tell these from their neighbours and must hand them over.
std::vector<std::pair<float, float>> halfwayPowers() {
    std::vector<std::pair<float, float>> cases;
    // Odd x keeps the lowest bit of the cube set. 257 cubed is 16974593, which needs 25 bits;
    // floats of that size are 2 apart, so it lies exactly between 16974592 and 16974594.
    for (std::uint32_t x = 257; x < 16384; x += 2) {
        const double cube = static_cast<double>(x) * x * x;
        const double rounded = static_cast<double>(static_cast<float>(cube));
        const double ulp = std::ldexp(1.0, std::ilogb(rounded) - 23);
        // Twice the rounding error equals one float step only at an exact midpoint. For 257 the
        // error is 1 and the step 2, so it is kept.
        if (std::fabs(cube - rounded) * 2.0 != ulp) continue;
        // Scaling by a power of two changes only the exponent, so the cube stays halfway while the
        // base drops below 1. The square below needs x under 4096: twelve bits squared fit the 24
        // bits of a float.
        const float base = std::ldexp(static_cast<float>(x), -14);
        cases.emplace_back(base, 3.0f);
        if (x < 4096) cases.emplace_back(base * base, 1.5f);  // (x²)^1.5 = x³, x² exact
    }
    return cases;
}

TEST(FloatLanesTest, PowerKeepsTheBitsOfTheDoublePower) {
    std::mt19937 random(22);
    const std::vector<float> bases = mixedSamples(random, 16384, false);
    const std::vector<float> signedBases = mixedSamples(random, 4099, true);  // an odd tail too
    std::vector<float> out(bases.size());
    for (float q : exponentsToTry(random)) {
        powf32Lanes(bases.data(), q, out.data(), bases.size());
        for (std::size_t i = 0; i < bases.size(); ++i)
            ASSERT_TRUE(same(out[i], powf32(bases[i], q)))
                << bases[i] << "^" << q << ": " << out[i] << " instead of " << powf32(bases[i], q);
        // A fresh copy for each exponent, because the in-place call replaces the bases with their
        // powers.
        std::vector<float> inPlace = signedBases;
        powf32Lanes(inPlace.data(), q, inPlace.data(), inPlace.size());
        for (std::size_t i = 0; i < signedBases.size(); ++i)
            ASSERT_TRUE(same(inPlace[i], powf32(signedBases[i], q))) << signedBases[i] << "^" << q;
    }

    const auto halfway = halfwayPowers();
    // Without this an empty or nearly empty list would let the loop below pass having checked next
    // to nothing.
    ASSERT_GE(halfway.size(), 50u);
    for (const auto& [base, q] : halfway) {
        // Eight equal elements make a small array of one base, and the fourth stands for the rest
        // in the comparison.
        std::vector<float> lanes(8, base);
        powf32Lanes(lanes.data(), q, lanes.data(), lanes.size());
        ASSERT_EQ(bitsOf(lanes[3]), bitsOf(powf32(base, q))) << base << "^" << q;
    }
}

TEST(FloatLanesTest, SignedPowersMultiplyAsTheRingDoes) {
    std::mt19937 random(23);
    const std::vector<float> x = mixedSamples(random, 4096 + 5, true);
    const std::vector<float> start = mixedSamples(random, x.size(), true);
    for (float q : {0.7f, 1.5f, 2.3f, -0.6f, 3.0f, 0.0f, 100.0f}) {
        // The product array is both input and output, so each exponent starts again from the same
        // factors.
        std::vector<float> product = start;
        multiplyBySignedPowers(product.data(), x.data(), q, x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The power is taken of the magnitude and the sign is put back afterwards, since a
            // negative base has no real power at a fractional exponent. For x = -0.25 and q = 1.5
            // the power is 0.125 before the sign is applied.
            const float expected = start[i] * (powf32(std::fabs(x[i]), q) * signOf(x[i]));
            ASSERT_TRUE(same(product[i], expected)) << start[i] << " × " << x[i] << "^" << q;
        }
    }
}

TEST(FloatLanesTest, SineAndCosineKeepTheBitsOfTheDoubleOnes) {
    std::mt19937 random(24);
    std::vector<float> angles = mixedSamples(random, 8192, true);
    // The phase delay's angles: −2π × 1024 × delay × ±|position|^dispersion.
    std::uniform_real_distribution<float> delay(0.0f, 100.0f), position(-1.0f, 1.0f), dispersion(1.0f, 5.0f);
    for (int k = 0; k < 8192; ++k) {
        // One draw serves both the sign and the magnitude; two separate draws would give an angle
        // belonging to no single position.
        const float p = position(random);
        angles.push_back(-6433.982f * delay(random) * signOf(p) * powf32(std::fabs(p), dispersion(random)));
    }
    // Floats next to multiples of π/2, where the reduced angle is tiny.
    for (double k = 1; k < 1e6; k = k * 1.37 + 1) {
        const float near = static_cast<float>(k * 1.5707963267948966);
        angles.insert(angles.end(), {near, std::nextafter(near, 0.0f), std::nextafter(near, INF), -near});
    }
    std::vector<float> sines(angles.size()), cosines(angles.size());
    sinCosLanes(angles.data(), sines.data(), cosines.data(), angles.size());
    for (std::size_t i = 0; i < angles.size(); ++i) {
        ASSERT_TRUE(same(sines[i], sinf32(angles[i]))) << "sin " << angles[i];
        ASSERT_TRUE(same(cosines[i], cosf32(angles[i]))) << "cos " << angles[i];
    }
}

TEST(FloatLanesTest, RoundingToStepsKeepsTheBitsOfThePlainForm) {
    std::mt19937 random(25);
    std::vector<float> x = mixedSamples(random, 8192, true);
    for (float r : {0.0f, 0.1f, 0.33f, 0.5f, 0.7f, 0.95f}) {
        // The number of steps per unit grows from 4 at r = 0 to about 362 at r = 0.5.
        const float steps = 4.0f * powf32(2.0f, 13.0f * r);
        // Exact halves of a step, both signs, and the values just beside them.
        std::vector<float> samples = x;
        for (int k = -40; k <= 40; ++k) {
            // These land on a tie after multiplication by steps. With 4 steps, k = 0 gives 0.125,
            // which becomes 0.5 and rounds to the even 0; k = 1 gives 0.375, which becomes 1.5 and
            // rounds to 2, so 0.5 comes out.
            const float half = (static_cast<float>(k) + 0.5f) / steps;
            samples.insert(samples.end(), {half, std::nextafter(half, -INF), std::nextafter(half, INF)});
        }
        std::vector<float> out(samples.size());
        // The comparison below rounds first and clamps last, so a sample of 2.0 still ends at 1.0.
        roundToStepsLanes(samples.data(), steps, out.data(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_TRUE(same(out[i], clampTo(roundHalfEven(samples[i] * steps) / steps, -1.0f, 1.0f)))
                << samples[i] << " at " << steps << " steps";
    }
}

TEST(FloatLanesTest, ReadingBetweenSamplesKeepsTheBitsAndRefusesPositionsOutside) {
    std::mt19937 random(27);
    constexpr std::size_t N = 4096;
    const std::vector<float> period = mixedSamples(random, N, true);
    std::uniform_real_distribution<float> inside(0.0f, static_cast<float>(N));
    // Positions between -1 and 0 are cut to index 0 and are therefore accepted, with a negative
    // fraction. A NaN position is accepted too and must yield NaN, not an exception.
    std::vector<float> positions = {-0.75f, -0.0f, 0.0f, 4095.0f, 4095.5f, 4095.999f, NaN, 1.0f, 2.5f};
    while (positions.size() < 1003) positions.push_back(inside(random));
    std::vector<float> out(positions.size());
    readBetweenLanes(period.data(), N, positions.data(), out.data(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const float p = positions[i];
        const auto j = static_cast<std::size_t>(toInt32(p));
        // The modulo closes the period into a ring: position 4095.5 lies halfway between the last
        // sample and the first.
        const float expected = period[j] + (period[(j + 1) % N] - period[j]) * (p - static_cast<float>(j));
        ASSERT_TRUE(same(out[i], expected)) << "position " << p;
    }

    // -1.0 and 4096.0 are the nearest refused values; -0.75 and 4095.999 above are still accepted.
    for (float outside : {-1.0f, 4096.0f, 1e10f, -INF, INF}) {
        std::vector<float> bad = positions;
        // Index 13 is no multiple of four or eight, so code that works in groups must still
        // deliver the samples of the group that come before the bad one.
        bad[13] = outside;
        // The fill value remains wherever nothing was written, so a missing result among the first
        // 13 shows up. Nothing is required of the outputs from 13 on.
        std::vector<float> partial(bad.size(), 7.0f);
        EXPECT_THROW(readBetweenLanes(period.data(), N, bad.data(), partial.data(), bad.size()), std::out_of_range)
            << outside;
        for (std::size_t i = 0; i < 13; ++i) ASSERT_TRUE(same(partial[i], out[i])) << "sample " << i;
    }
}

// Side by side, each lane is the follower alone: lanes that meet their first
// pass early, late or never, NaN and infinite samples, any count of lanes.
TEST(FloatLanesTest, SlewLimitersSideBySideMatchEachAlone) {
    constexpr std::size_t N = 4096;
    std::mt19937 random(28);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<std::vector<float>> periods(8, std::vector<float>(N));
    for (std::size_t i = 0; i < N; ++i) {
        periods[0][i] = i < N / 2 ? 1.0f : -1.0f;
        periods[1][i] = periods[0][i];
        periods[2][i] = std::sin(0.01f * static_cast<float>(i));
        periods[3][i] = noise(random);
        // A single NaN in a smooth wave, and below it a single infinity among negative zeros, must
        // affect their own lane alone.
        periods[4][i] = i == 900 ? NaN : 0.3f * std::sin(0.003f * static_cast<float>(i));
        periods[5][i] = i == 2000 ? INF : -0.0f;
        periods[6][i] = i % 3 ? 0.0f : -0.0f;
        periods[7][i] = noise(random) * 1e-3f;
    }
    const float limits[8] = {0.0001f, 0.01f, 0.003f, 0.2f, 0.001f, 0.05f, 0.1f, 0.0001f};
    for (std::size_t count = 1; count <= SLEW_LANES; ++count) {
        std::vector<const float*> in;
        std::vector<std::vector<float>> out(count, std::vector<float>(N));
        std::vector<float*> outs;
        for (std::size_t k = 0; k < count; ++k) {
            // Adding count moves the periods to other lanes as the number of lanes changes: one
            // lane takes period 1, two lanes take 2 and 3. The limits below use the same index, so
            // a period keeps its limit wherever it runs.
            in.push_back(periods[(k + count) % 8].data());
            outs.push_back(out[k].data());
        }
        std::vector<float> lim(count);
        for (std::size_t k = 0; k < count; ++k) lim[k] = limits[(k + count) % 8];
        slewLimitLanes(in.data(), lim.data(), outs.data(), count, N);
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<float> alone(N);
            slewLimit(in[k], lim[k], alone.data(), N);
            for (std::size_t i = 0; i < N; ++i)
                ASSERT_TRUE(same(out[k][i], alone[i])) << "lane " << k << " of " << count << ", sample " << i;
        }
    }
}

// Every base in [0, 1] (where samples live) for exponents across the
// generator's range: run with --gtest_also_run_disabled_tests;
// VANTRO_CHECK_THREADS sets the threads (default 2), VANTRO_CHECK_EXPONENTS
// the number of exponents (default 16).
TEST(FloatLanesTest, DISABLED_PowerKeepsTheBitsOnEveryBaseUpToOne) {
    const char* threadsSetting = std::getenv("VANTRO_CHECK_THREADS");
    const char* exponentsSetting = std::getenv("VANTRO_CHECK_EXPONENTS");
    // atoi gives 0 for text that is no number, and the maximum turns that into one thread.
    const unsigned threads = threadsSetting ? std::max(1, std::atoi(threadsSetting)) : 2;
    const int exponentCount = exponentsSetting ? std::max(1, std::atoi(exponentsSetting)) : 16;
    std::vector<float> exponents = {0.5000001f, 1.5f, 2.4999998f, 3.0f};
    std::mt19937 random(26);
    std::uniform_real_distribution<float> drawn(0.5f, 2.5f);
    while (static_cast<int>(exponents.size()) < exponentCount) exponents.push_back(drawn(random));
    // This matters when fewer than four exponents are asked for: a setting of 2 keeps 0.5000001
    // and 1.5.
    exponents.resize(static_cast<std::size_t>(exponentCount));

    // Non-negative floats sort in the order of their bit patterns, so counting from 0 to this
    // pattern visits each float from 0.0 to 1.0 once, 1,065,353,217 in all.
    constexpr std::uint32_t LAST = 0x3f800000u;  // 1.0f
    constexpr std::uint32_t CHUNK = 1u << 16;
    const auto started = std::chrono::steady_clock::now();
    // Both counters run on across the exponents, so the printed figures are totals so far.
    std::atomic<std::uint64_t> differing = 0, checked = 0;
    for (float q : exponents) {
        std::atomic<std::uint32_t> next = 0;
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                std::vector<float> bases(CHUNK), out(CHUNK);
                // fetch_add returns the value before the addition, so no two threads get the same
                // chunk. A thread stops when its start lies past LAST.
                for (std::uint32_t from; (from = next.fetch_add(CHUNK)) <= LAST;) {
                    // LAST is a multiple of the chunk size, so the final chunk holds a single
                    // base, 1.0f itself.
                    const std::uint32_t count = std::min<std::uint32_t>(CHUNK, LAST - from + 1);
                    for (std::uint32_t i = 0; i < count; ++i) bases[i] = std::bit_cast<float>(from + i);
                    powf32Lanes(bases.data(), q, out.data(), count);
                    std::uint64_t bad = 0;
                    // Plain bit comparison is enough here: bases from 0 to 1 with positive
                    // exponents give no NaN.
                    for (std::uint32_t i = 0; i < count; ++i) bad += bitsOf(out[i]) != bitsOf(powf32(bases[i], q));
                    differing += bad;
                    checked += count;
                }
            });
        // The workers hold references to next and q, which end with this round of the loop, so
        // they must finish before it does. Joining also makes the totals printed below complete
        // for this exponent.
        for (auto& worker : workers) worker.join();
        std::printf("exponent %.9g: %llu bases checked so far, %llu differ\n", q,
                    static_cast<unsigned long long>(checked.load()), static_cast<unsigned long long>(differing.load()));
    }
    std::printf("%d exponents on %u threads in %.0f s\n", exponentCount, threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(differing.load(), 0u);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
