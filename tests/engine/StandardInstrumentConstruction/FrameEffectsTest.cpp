/*
 * Runs the static frame effects on synthetic frames and compares chosen samples with values worked
 * out by hand or by a reference loop. The shaping tests call a static apply directly; the gain,
 * batch and rejection tests go through an effect object, which takes its parameter as a SlideValue
 * that must hold the right kind. Comparing two FramePtr values asks whether the very same frame
 * came back, while comparing the dereferenced frames asks about the samples. Tolerances absorb
 * rounding where an FFT or a long run of additions is involved.
 */
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::frameOf;
using testing_util::harmonic;

// The tests below count on a length of 4096: 2048 is the half period, and the skew test divides by
// 4096.
constexpr std::size_t N = FRAME_SIZE;

// Amplitude of harmonic h in a frame (2|X[h]| / n).
float amplitudeOf(const Frame& frame, std::size_t h) {
    // A sine of amplitude 1 gives bin h a magnitude of N/2 in an unscaled transform, so the factor
    // 2/N brings it back to 1. This holds for harmonics from 1 up to below N/2; the mean in bin 0
    // would come out doubled.
    const FftResult s = fft(frame, std::nullopt, false);
    return 2.0f * std::hypot(s.real[h], s.imaginary[h]) / static_cast<float>(N);
}

// All five harmonics have amplitude 1 and phase 0, so an amplitude measured after an effect is
// directly the weight that the effect gave it.
FramePtr harmonicsOneToFive() {
    return frameOf([](std::size_t i) {
        float sum = 0.0f;
        for (std::size_t h = 1; h <= 5; ++h) sum += harmonic(h, i);
        return sum;
    });
}

TEST(FrameEffectsTest, GainScalesEverySample) {
    const FramePtr in = frameOf([](std::size_t i) {
        constexpr float START[] = {1.0f, -1.0f, 0.25f};
        return i < 3 ? START[i] : 2.0f;
    });
    const FramePtr out = StaticGainEffect(0.5f).applyParameterToFrame(in, 0.5f);
    EXPECT_EQ((*out)[0], 0.5f);
    EXPECT_EQ((*out)[1], -0.5f);
    EXPECT_EQ((*out)[2], 0.125f);
    EXPECT_EQ((*out)[N - 1], 1.0f);
    EXPECT_EQ((*in)[0], 1.0f);  // the input stays as it was
}

TEST(FrameEffectsTest, FilterKeepsHarmonicsUpToTheCutoffAndWeightsTheNext) {
    // A cutoff of 2.5 keeps harmonics 1 and 2 whole, gives harmonic 3 the fractional part 0.5 as
    // its weight and removes 4 and 5.
    const FramePtr out = StaticFilterEffect::apply(harmonicsOneToFive(), {2.5f, std::nullopt});
    EXPECT_NEAR(amplitudeOf(*out, 1), 1.0f, 1e-3f);
    EXPECT_NEAR(amplitudeOf(*out, 2), 1.0f, 1e-3f);
    EXPECT_NEAR(amplitudeOf(*out, 3), 0.5f, 1e-3f);
    EXPECT_NEAR(amplitudeOf(*out, 4), 0.0f, 1e-3f);
    EXPECT_NEAR(amplitudeOf(*out, 5), 0.0f, 1e-3f);
    // Amplitudes say nothing about phase, so the waveform is compared as well. The odd step of 97
    // visits both even and odd positions without checking the whole frame.
    for (std::size_t i = 0; i < N; i += 97)
        ASSERT_NEAR((*out)[i], harmonic(1, i) + harmonic(2, i) + 0.5f * harmonic(3, i), 2e-4f);
}

TEST(FrameEffectsTest, FilterWithoutCutoffActsAsTwentyAndKeepsTheMean) {
    // Harmonics 20 and 21 lie on either side of the default cutoff, so only the first should
    // survive, along with the mean of 0.3.
    const FramePtr in = frameOf([](std::size_t i) { return 0.3f + harmonic(20, i) + harmonic(21, i); });
    const FramePtr out = StaticFilterEffect::apply(in, {});
    for (std::size_t i = 0; i < N; i += 61) ASSERT_NEAR((*out)[i], 0.3f + harmonic(20, i), 2e-4f) << i;
    // A cutoff of 0 removes the harmonics but not the mean, and a second value of 0.9 must not
    // bring anything back.
    const FramePtr meanOnly = StaticFilterEffect::apply(in, {0.0f, 0.9f});
    for (std::size_t i = 0; i < N; i += 61) ASSERT_NEAR((*meanOnly)[i], 0.3f, 2e-4f) << i;
}

// Within the FFT round trip's precision (about 1e-4 of the peak, here near 3).
TEST(FrameEffectsTest, PhaseDelayOfZeroKeepsTheFrame) {
    const FramePtr in = harmonicsOneToFive();
    // The second and third values differ between the cases to show that they have no effect while
    // the delay is 0.
    for (const PhaseDelay values : {PhaseDelay{0, 1, 0}, PhaseDelay{0, 5, 1}, PhaseDelay{0, 2.5f, 0.3f}}) {
        const FramePtr out = StaticPhaseDelayEffect::apply(in, values);
        for (std::size_t i = 0; i < N; ++i) ASSERT_NEAR((*out)[i], (*in)[i], 4e-4f) << i;
    }
}

TEST(FrameEffectsTest, PhaseDelayWithFullTiltShiftsThePeriod) {
    // Tilt 1 and dispersion 1 turn harmonic k by −π·delay·k: with delay 0.5
    // every harmonic is late by a quarter period, so a sine becomes −cos.
    const FramePtr out = StaticPhaseDelayEffect::apply(Sine().generateFrame(), {0.5f, 1, 1});
    // For harmonic 1 the turn is -π · 0.5 · 1 = -π/2, which is 1024 samples late in a period of
    // 4096.
    for (std::size_t i = 0; i < N; i += 37) ASSERT_NEAR((*out)[i], harmonic(1, i, -std::numbers::pi / 2), 2e-4f) << i;
}

TEST(FrameEffectsTest, FormantShiftReadsFasterAndClosesTheSeam) {
    const FramePtr saw = Saw().generateFrame();
    const FramePtr unity = StaticFormantShiftEffect::apply(saw, 1.0f);
    // At ratio 1 each read lands on a sample, so no interpolation error arises and the part before
    // the seam must match exactly.
    for (std::size_t i = 0; i < N - 512; ++i) ASSERT_EQ((*unity)[i], (*saw)[i]) << i;
    // The seam fades the last 512 samples towards the first 512.
    EXPECT_EQ((*unity)[N - 512], (*saw)[N - 512]);
    // N - 256 is halfway through the seam: 256 of 512 steps give both sides the weight 0.5. At N -
    // 512 the weight of the frame's start is still 0.
    EXPECT_FLOAT_EQ((*unity)[N - 256], 0.5f * (*saw)[256] + 0.5f * (*saw)[N - 256]);

    const FramePtr twice = StaticFormantShiftEffect::apply(saw, 2.0f);
    // Sample i reads position 2i, wrapped into the period: 10 reads 20, and 2100 reads 4200 - 4096
    // = 104.
    EXPECT_EQ((*twice)[10], (*saw)[20]);
    EXPECT_EQ((*twice)[2100], (*saw)[4200 - N]);
    // Ratios outside 0.5 to 2 act as the nearer limit, so 3 matches 2 and 0.25 matches 0.5.
    EXPECT_EQ(*StaticFormantShiftEffect::apply(saw, 3.0f), *twice);
    EXPECT_EQ(*StaticFormantShiftEffect::apply(saw, 0.25f), *StaticFormantShiftEffect::apply(saw, 0.5f));
    const FramePtr half = StaticFormantShiftEffect::apply(saw, 0.5f);
    // Position 21 · 0.5 = 10.5 falls between two samples, so the result is their linear midpoint.
    EXPECT_EQ((*half)[21], (*saw)[10] + ((*saw)[11] - (*saw)[10]) * 0.5f);
}

TEST(FrameEffectsTest, DownSampleHoldsBlocks) {
    const FramePtr ramp = frameOf([](std::size_t i) { return static_cast<float>(i); });
    // The pointers are compared here: with chunks of one there is nothing to hold, and the input
    // frame itself comes back.
    EXPECT_EQ(StaticDownSampleEffect::apply(ramp, 0.0f), ramp);         // chunks of one
    // The value is scaled by 11 and rounded to give a power of two: 0.05 · 11 = 0.55 becomes 1, so
    // chunks are 2^1 = 2 samples long and repeat their first sample.
    const FramePtr pairs = StaticDownSampleEffect::apply(ramp, 0.05f);  // 0.55 rounds to 1
    EXPECT_EQ((*pairs)[0], 0.0f);
    EXPECT_EQ((*pairs)[1], 0.0f);
    EXPECT_EQ((*pairs)[2], 2.0f);
    EXPECT_EQ((*pairs)[N - 1], static_cast<float>(N - 2));
    // The largest value gives 2^11 = 2048 samples per chunk, so the whole frame has just two
    // levels, taken from samples 0 and 2048.
    const FramePtr halves = StaticDownSampleEffect::apply(ramp, 1.0f);
    EXPECT_EQ((*halves)[2047], 0.0f);
    EXPECT_EQ((*halves)[2048], 2048.0f);
    EXPECT_EQ((*halves)[N - 1], 2048.0f);
    EXPECT_EQ(*StaticDownSampleEffect::apply(ramp, 7.0f), *halves);  // clamped to 1
    // A try block is used instead of EXPECT_THROW because the message is part of what is checked.
    // FAIL covers the case where nothing is thrown.
    try {
        StaticDownSampleEffect::apply(ramp, std::nanf(""));
        FAIL() << "a NaN chunk length must throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot round NaN value.");
    }
}

TEST(FrameEffectsTest, BitCrusherRoundsToSteps) {
    const FramePtr in = frameOf([](std::size_t i) {
        constexpr float START[] = {0.3f, 0.375f, -1.2f, 0.125f, 0.625f};
        return i < 5 ? START[i] : 0.0f;
    });
    // With 4 steps per unit, 0.3 becomes 1.2, rounds to 1 and returns as 0.25. The input -1.2
    // becomes -4.8, rounds to -5 and would return as -1.25, hence the clamp to -1. Ties go to the
    // even step.
    const FramePtr out = StaticBitCrusherEffect::apply(in, 0.0f);  // 4 steps per unit
    EXPECT_EQ((*out)[0], 0.25f);
    EXPECT_EQ((*out)[1], 0.5f);   // 1.5 rounds to 2
    EXPECT_EQ((*out)[2], -1.0f);  // clamped
    EXPECT_EQ((*out)[3], 0.0f);   // 0.5 rounds to 0
    EXPECT_EQ((*out)[4], 0.5f);   // 2.5 rounds to 2
    // These compare pointers: at 0.96 the input frame is passed through, while at 0.95 a different
    // frame object is returned.
    EXPECT_EQ(StaticBitCrusherEffect::apply(in, 0.96f), in);
    EXPECT_EQ(StaticBitCrusherEffect::apply(in, 5.0f), in);  // clamped to 1
    EXPECT_NE(StaticBitCrusherEffect::apply(in, 0.95f), in);
}

TEST(FrameEffectsTest, TimeSkewBendsThePeriod) {
    const FramePtr saw = Saw().generateFrame();
    // An exponent this close to 1 counts as no skew, so the same frame object is returned.
    EXPECT_EQ(StaticTimeSkewEffect::apply(saw, 1.005f), saw);
    const FramePtr squared = StaticTimeSkewEffect::apply(saw, 2.0f);
    // The expected value repeats the float operations in a fixed order, because the comparison is
    // exact. For i = 2048, t is 0.5 and pos is 0.25 · 4095 = 1023.75, so the result lies three
    // quarters of the way from sample 1023 to 1024.
    for (std::size_t i : {0u, 1u, 1000u, 2048u, 4095u}) {
        const float t = static_cast<float>(i) / 4096.0f;
        const float pos = t * t * 4095.0f;
        const auto j = static_cast<std::size_t>(pos);
        const float expected = (*saw)[j] + ((*saw)[(j + 1) % N] - (*saw)[j]) * (pos - static_cast<float>(j));
        EXPECT_EQ((*squared)[i], expected) << i;
    }
    // Raising t to the power 0 gives 1 even at t = 0, so the read position stays at 4095.
    const FramePtr flat = StaticTimeSkewEffect::apply(saw, 0.0f);  // p = 1 everywhere
    EXPECT_EQ((*flat)[0], (*saw)[4095]);
    // A negative exponent makes t to that power exceed 1 for t below 1, which puts the read
    // position past the end of the frame.
    EXPECT_THROW(StaticTimeSkewEffect::apply(saw, -0.5f), std::out_of_range);
}

TEST(FrameEffectsTest, SlewLimitMakesATrapezoidThatJoinsUp) {
    const FramePtr square = Square().generateFrame();
    const FramePtr out = StaticSlewLimitEffect::apply(square, 0.01f);
    // The preceding period ends at -1, so the first output is -1 + 0.01 and sample i of the rise
    // is -1 + 0.01 · (i + 1). That gives 0 at 99 and 0.99 at 198; the fall from sample 2048
    // mirrors it.
    EXPECT_NEAR((*out)[0], -0.99f, 1e-5f);  // continues from the period's end
    EXPECT_NEAR((*out)[99], 0.0f, 1e-4f);
    EXPECT_NEAR((*out)[198], 0.99f, 1e-4f);
    EXPECT_EQ((*out)[200], 1.0f);
    EXPECT_EQ((*out)[2047], 1.0f);
    EXPECT_NEAR((*out)[2048], 0.99f, 1e-5f);
    EXPECT_EQ((*out)[2248], -1.0f);
    EXPECT_EQ((*out)[N - 1], -1.0f);

    const FramePtr slowest = StaticSlewLimitEffect::apply(square, 0.0f);  // m = 0.0001
    // Rates below 0.0001, negative ones included, are raised to 0.0001, so the follower keeps
    // moving.
    EXPECT_EQ(*slowest, *StaticSlewLimitEffect::apply(square, -3.0f));
    EXPECT_NEAR((*slowest)[1] - (*slowest)[0], 0.0001f, 1e-7f);
}

// The second pass stops where it meets the first one's state; the result
// must be the full second pass on followers that meet early, late, never
// (a slow follower on a square), and on NaN, infinite and signed-zero input.
TEST(FrameEffectsTest, SlewLimitGivesTheFullSecondPassWhereverThePassesMeet) {
    // Reference for the effect: the first pass starts at x[0] and only settles y, and the second
    // continues from that y and records it. Both use the same expression, so the results can be
    // compared bit for bit.
    const auto twoFullPasses = [](const Frame& x, float rate) {
        const float m = std::max(0.0001f, rate);
        float y = x[0];
        for (std::size_t i = 0; i < N; ++i) y = y + clampTo(x[i] - y, -m, m);
        Frame out;
        for (std::size_t i = 0; i < N; ++i) out[i] = y = y + clampTo(x[i] - y, -m, m);
        return out;
    };
    // A constant seed keeps the noise frame the same from run to run, so a failure can be
    // repeated.
    std::mt19937 random(31);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // The eight rows also fill one batch below. NaN at sample 700 sticks to the follower, so the
    // second pass is NaN from its start. The single -INFINITY moves the follower by no more than
    // one step of 0.05, after which it recovers.
    const std::pair<FramePtr, float> cases[] = {
        {Square().generateFrame(), 0.0001f},
        {Square().generateFrame(), 0.01f},
        {harmonicsOneToFive(), 0.003f},
        {harmonicsOneToFive(), 0.2f},
        {frameOf([&](std::size_t) { return noise(random); }), 0.05f},
        {frameOf([](std::size_t i) { return i % 3 == 0 ? -0.0f : 0.0f; }), 0.1f},
        {frameOf([](std::size_t i) { return i == 700 ? std::nanf("") : std::sin(0.01f * i); }), 0.001f},
        {frameOf([](std::size_t i) { return i == 3000 ? -INFINITY : 0.25f; }), 0.05f},
    };
    // Comparing bits tells -0 from 0, which == would not. Two NaNs count as equal whatever their
    // bits are.
    const auto same = [](const Frame& a, const Frame& b) {
        for (std::size_t i = 0; i < N; ++i)
            if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i]) &&
                !(std::isnan(a[i]) && std::isnan(b[i])))
                return false;
        return true;
    };
    std::vector<FramePtr> frames;
    std::vector<SlideValue> rates;
    for (const auto& [frame, rate] : cases) {
        EXPECT_TRUE(same(*StaticSlewLimitEffect::apply(frame, rate), twoFullPasses(*frame, rate))) << "rate " << rate;
        frames.push_back(frame);
        rates.push_back(rate);
    }
    // The effect takes eight frames at once, side by side.
    const StaticSlewLimitEffect effect(0.1f);
    ASSERT_EQ(effect.framesAtOnce(), 8u);
    // The expected frames use the rates passed here, one per frame, so the 0.1 given to the
    // constructor must not leak into the result.
    const std::vector<FramePtr> together = effect.applyParameterToFrames(frames, rates);
    ASSERT_EQ(together.size(), frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_TRUE(same(*together[k], twoFullPasses(*frames[k], std::get<float>(rates[k])))) << "frame " << k;
    // One value of the wrong kind among eight is enough to make the whole call throw.
    rates[5] = FilterValues{};
    EXPECT_THROW(effect.applyParameterToFrames(frames, rates), std::bad_variant_access);
    // Slot 5 still holds the wrong kind of value, so this also shows that the missing frame in
    // slot 2 is reported first.
    frames[2] = nullptr;
    EXPECT_THROW(effect.applyParameterToFrames(frames, rates), std::invalid_argument);
}

TEST(FrameEffectsTest, ValueOfTheWrongKindOrNoFrameIsRejected) {
    const FramePtr frame = constantFrame(0.5f);
    // The filter and gain effects each get the other's kind of value; the variant must throw
    // rather than convert it.
    EXPECT_THROW(StaticGainEffect(1.0f).applyParameterToFrame(frame, FilterValues{}), std::bad_variant_access);
    EXPECT_THROW(StaticFilterEffect(FilterValues{}).applyParameterToFrame(frame, 3.0f), std::bad_variant_access);
    EXPECT_THROW(StaticGainEffect(1.0f).applyParameterToFrame(nullptr, 1.0f), std::invalid_argument);
    // An empty slideable is refused by the constructor, before there is any frame to process.
    EXPECT_THROW(StaticGainEffect(std::shared_ptr<const SlideableGain>{}), std::invalid_argument);
}

TEST(FrameEffectsTest, FilterEffectsCompareBySlideable) {
    // Equality follows the identity of the slideable: two effects sharing one pointer are equal,
    // while a separate slideable with the same 3.0 and 0.5 makes them differ.
    const auto values = std::make_shared<const SlideableFilterValues>(FilterValues{3.0f, 0.5f});
    EXPECT_EQ(StaticFilterEffect(values), StaticFilterEffect(values));
    EXPECT_FALSE(StaticFilterEffect(values) == StaticFilterEffect(FilterValues{3.0f, 0.5f}));
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
