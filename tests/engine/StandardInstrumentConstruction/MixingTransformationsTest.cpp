/*
 * Checks the transformations that combine child images sample by sample: weighted sums, products
 * of signed powers, a carrier read at shifted positions and a signal mapped through a curve,
 * together with the equality, text and hash of these values. Renders mostly go through one helper
 * that captures stdout and returns a single region, the hold by default. Three source frames are
 * made once and shared, and the tests work out the expected samples from them. The ring is also
 * compared bit by bit with a plain reference that multiplies factor after factor.
 */
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::frameOf;
using testing_util::harmonic;
using testing_util::singleFrameInstrument;

constexpr std::size_t N = FRAME_SIZE;

// Runs a transformation for one region with the console lines captured.
FrameImage run(const Transformation& t, const std::vector<StandardInstrument>& children, const Node& node = {},
               Region region = Region::HOLD) {
    testing::internal::CaptureStdout();
    FrameImage out;
    // The capture must also end when the transformation throws. Otherwise it would stay open, and
    // GoogleTest aborts when a second stdout capture is started. The exception is passed on, since
    // some tests expect it.
    try {
        out = t.transform(node, region, children);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    return out;
}

// Made once at start-up and shared by the tests, which only read the samples.
const FramePtr SAW = Saw().generateFrame();
const FramePtr SINE = Sine().generateFrame();
const FramePtr TRIANGLE = Triangle().generateFrame();

std::vector<StandardInstrument> twoChildren() { return {singleFrameInstrument(SAW), singleFrameInstrument(SINE)}; }

TEST(MixingTransformationsTest, DefaultSumAveragesTwoChildren) {
    const FrameImage out = run(Sum(), twoChildren());
    ASSERT_EQ(out.size(), 1u);
    // Exact equality needs the same order of operations as the sum itself: starting from 0 and
    // adding the weighted children one after another, so that the rounding agrees.
    for (std::size_t j = 0; j < N; ++j) ASSERT_EQ((*out[0])[j], 0.0f + 0.5f * (*SAW)[j] + 0.5f * (*SINE)[j]) << j;
}

TEST(MixingTransformationsTest, SumWeightsCountsAndMissingEntries) {
    const auto three = std::vector<StandardInstrument>{singleFrameInstrument(SAW), singleFrameInstrument(SINE),
                                                       singleFrameInstrument(TRIANGLE)};
    struct Case {
        Sum sum;
        std::vector<StandardInstrument> children;
        float wSaw, wSine, wTriangle;
    };
    // The number of summands, the children and the weights may differ in length, and what is
    // missing adds nothing. With n = 3 and two children the third weight has no effect; with n = 2
    // a third child is ignored; a single weight for two summands leaves the sine at 0. Without a
    // weight list each summand gets 1 / n, and n = 0 gives silence.
    const Case cases[] = {
        {Sum(3, std::make_shared<SummandWeightParameter>(FloatList{1, 1, 1})), twoChildren(), 1, 1, 0},
        {Sum(2, std::make_shared<SummandWeightParameter>(FloatList{1, 1, 1})), three, 1, 1, 0},
        {Sum(2, std::make_shared<SummandWeightParameter>(FloatList{0.5f})), twoChildren(), 0.5f, 0, 0},
        {Sum(3), three, 1.0f / 3, 1.0f / 3, 1.0f / 3},
        {Sum(0), three, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.sum.n() << " children=" << c.children.size());
        const FrameImage out = run(c.sum, c.children);
        ASSERT_EQ(out.size(), 1u);
        // A stride of 7 checks samples across the whole frame with fewer assertions.
        for (std::size_t j = 0; j < N; j += 7)
            ASSERT_NEAR((*out[0])[j], c.wSaw * (*SAW)[j] + c.wSine * (*SINE)[j] + c.wTriangle * (*TRIANGLE)[j], 1e-6f)
                << j;
    }
    EXPECT_THROW(run(Sum(), {}), std::out_of_range);  // reconciliation needs a child
}

TEST(MixingTransformationsTest, FmReadsTheCarrierAtTheModulatedPosition) {
    // The first child modulates and the second is the carrier. A constant modulator makes the
    // shift the same for each sample, namely modulation times depth, counted in samples.
    const auto carrierOnly = [&](float modulation, float depth) {
        return run(FM(std::make_shared<ModulationDepthParameter>(depth)),
                   {singleFrameInstrument(constantFrame(modulation)), singleFrameInstrument(SINE)});
    };
    EXPECT_EQ(*carrierOnly(0.7f, 0.0f)[0], *SINE);  // depth 0 reproduces the carrier
    const FrameImage ahead = carrierOnly(1.0f, 1.0f);
    // The mask works because the frame size is a power of two: for the last sample, 4095 + 1 wraps
    // to sample 0.
    for (std::size_t j = 0; j < N; ++j) ASSERT_EQ((*ahead[0])[j], (*SINE)[(j + 1) & (N - 1)]) << j;
    const FrameImage behind = carrierOnly(-1.0f, 1.0f);
    // A shift of -1 wraps the other way, so sample 0 reads the last sample.
    EXPECT_EQ((*behind[0])[0], (*SINE)[N - 1]);
    const FrameImage half = carrierOnly(0.5f, 1.0f);
    // A shift of half a sample interpolates between samples 10 and 11. The expression is written
    // as base plus scaled difference, so the float result can be compared exactly.
    EXPECT_EQ((*half[0])[10], ((*SINE)[11] - (*SINE)[10]) * 0.5f + (*SINE)[10]);
    // 3e9 lies beyond the largest 32-bit signed integer, 2147483647, so the position cannot simply
    // be converted to one.
    const FrameImage far = carrierOnly(1.0f, 3e9f);  // saturates, then wraps
    EXPECT_TRUE(std::isfinite((*far[0])[5]));
}

TEST(MixingTransformationsTest, FmAndShapeNeedTwoChildren) {
    std::unique_ptr<const Transformation> binary[] = {std::make_unique<FM>(), std::make_unique<Shape>()};
    for (const auto& t : binary) {
        testing::internal::CaptureStdout();
        // With one child there is nothing to combine, and the result is an empty image, not an
        // exception.
        EXPECT_TRUE(t->transform(Node{}, Region::ONSET, {singleFrameInstrument(SAW)}).empty());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // not even reconciled
    }
}

TEST(MixingTransformationsTest, RingMultipliesSignedPowers) {
    // The signs follow patterns of length 2 and 3, so within six samples each pairing of signs
    // occurs, and the twelve samples checked below cover them twice.
    const FramePtr a = frameOf([](std::size_t j) { return j % 2 ? -0.25f : 0.64f; });
    const FramePtr b = frameOf([](std::size_t j) { return j % 3 ? 0.5f : -0.81f; });
    const std::vector<StandardInstrument> children = {singleFrameInstrument(a), singleFrameInstrument(b)};
    const auto ring = [&](std::int32_t n, FloatList exponents) {
        // Each factor is the sign of the sample times its magnitude raised to the exponent. For
        // 0.64 and -0.81, exponents of 1 give -0.5184, exponents of 0.5 give 0.8 * -0.9 = -0.72,
        // and an exponent of 0 on the first leaves only its sign, hence -0.81.
        return run(Ring(n, std::make_shared<RingFactorExponentParameter>(std::move(exponents))), children)[0];
    };
    const auto sign = [](float x) { return x > 0 ? 1.0f : -1.0f; };
    const FramePtr plain = ring(2, {1, 1});
    const FramePtr signs = ring(2, {0, 1});
    const FramePtr roots = ring(2, {0.5f, 0.5f});
    for (std::size_t j = 0; j < 12; ++j) {
        EXPECT_EQ((*plain)[j], (*a)[j] * (*b)[j]) << j;
        EXPECT_EQ((*signs)[j], sign((*a)[j]) * (*b)[j]) << j;
        EXPECT_FLOAT_EQ((*roots)[j],
                        sign((*a)[j]) * std::sqrt(std::fabs((*a)[j])) * sign((*b)[j]) * std::sqrt(std::fabs((*b)[j])))
            << j;
    }
    EXPECT_EQ(*ring(3, {1, 1, 1}), Frame{});             // a factor without a child is 0
    EXPECT_TRUE(std::isnan((*ring(3, {1, 1, -1}))[0]));  // |0| to a negative power
    // No factors at all leave the empty product, which is 1 and not silence.
    EXPECT_EQ(*ring(0, {}), *constantFrame(1.0f));
    EXPECT_EQ(*ring(2, {1}), *plain);  // a missing exponent counts as 1
}

// The ring product worked out factor by factor, with no shortcut: each of the
// first n factors, a missing child counting as 0.
Frame ringFactorByFactor(const std::vector<FramePtr>& children, std::int32_t n, const FloatList& e) {
    Frame out;
    for (std::size_t j = 0; j < N; ++j) {
        float s = 1.0f;
        for (std::int32_t k = 0; k < n; ++k) {
            const auto i = static_cast<std::size_t>(k);
            // A factor beyond the last child still takes part as 0, so it silences the product or
            // turns it into NaN; it is not skipped.
            const float x = i < children.size() ? (*children[i])[j] : 0.0f;
            // A missing exponent counts as 1, whereas a missing weight in a sum counts as 0.
            const float q = i < e.size() ? e[i] : 1.0f;
            // Exponent 0 gives 1 without calling the power function. A zero sample still makes the
            // factor 0, because the sign below is then 0.
            const float t = q == 0.0f ? 1.0f : powf32(std::fabs(x), q);
            // A zero or NaN sample matches neither comparison and is used as its own sign. This
            // keeps the sign of -0, carries NaN on, and makes an infinite power of 0 come out as
            // infinity times 0, which is NaN.
            s = s * (t * (x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : x));
        }
        out[j] = s;
    }
    return out;
}

// Exponents 2 and 0.5 take shortcuts; the samples keep the power's bits on
// samples of every kind (zeros, subnormals, huge, infinite, NaN, either sign).
// A NaN stays a NaN; which one is not kept (a finished image has none).
TEST(MixingTransformationsTest, RingSquaresAndRootsKeepThePowersBits) {
    const auto spread = [](std::uint32_t seed) {
        return frameOf([seed](std::size_t j) {
            // Unsigned arithmetic wraps by definition, so the mixing gives the same bit patterns
            // on each run. Reading those bits as floats spreads the samples over the whole range
            // of exponents and both signs.
            std::uint32_t bits = static_cast<std::uint32_t>(j) * 2654435761u + seed;
            bits ^= bits >> 15;
            bits *= 2246822519u;
            bits ^= bits >> 13;
            // The first eight samples are set by hand, so the special values are present whatever
            // the mixing yields. Both children get the same eight, so each special value also
            // meets itself.
            if (j < 8)
                bits = std::bit_cast<std::uint32_t>(
                    std::array<float, 8>{0.0f, -0.0f, 1e-45f, -1e-40f, 3e38f, -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(), 1.0f}[j]);
            return std::bit_cast<float>(bits);
        });
    };
    const FramePtr a = spread(1), b = spread(7);
    const std::vector<StandardInstrument> children = {singleFrameInstrument(a), singleFrameInstrument(b)};
    for (const FloatList& exponents :
         {FloatList{2, 0.5f}, FloatList{0.5f, 2}, FloatList{2, 2}, FloatList{0.5f, 0.5f}}) {
        const FramePtr made = run(Ring(2, std::make_shared<RingFactorExponentParameter>(exponents)), children)[0];
        const Frame expected = ringFactorByFactor({a, b}, 2, exponents);
        for (std::size_t j = 0; j < N; ++j) {
            // Skipped only when both sides are NaN. If just one is, the comparison of bits below
            // fails as it should.
            if (std::isnan(expected[j]) && std::isnan((*made)[j])) continue;
            // Comparing bits tells -0 from +0, which compare equal as floats.
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*made)[j]), std::bit_cast<std::uint32_t>(expected[j]))
                << "sample " << j << " of " << (*a)[j] << " and " << (*b)[j] << ", exponents " << exponents[0]
                << " and " << exponents[1];
        }
    }
}

// Factors past the last child are 0 (or NaN) whatever the sample, so they
// are folded into one instead of raised sample by sample; the result keeps
// its bits, and a huge n costs nothing more. Lists of more than 64
// exponents are refused.
TEST(MixingTransformationsTest, RingFoldsFactorsWithoutAChildAndRefusesLongLists) {
    const FramePtr a = frameOf([](std::size_t j) { return j % 2 ? -0.25f : 0.64f; });
    const FramePtr b = frameOf([](std::size_t j) { return j % 3 ? 0.5f : -0.81f; });
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::int32_t n;
        FloatList exponents;
    };
    // The cases vary what the factors without a child do. Exponents such as 1, 3, 0 or infinity
    // make such a factor 0, while -1, -0.5, negative infinity and NaN make it NaN. With {6, {1,
    // 1}} the missing exponents count as 1. With n = 1 the exponents after the first are not used,
    // so their -1 must not bring in a NaN.
    const Case cases[] = {{2, {1, 1}},        {3, {1, 1, 1}},      {3, {0.5f, 2, 0}}, {5, {1, 1, 3, 0, 2}},
                          {4, {1, 1, 1, -1}}, {4, {1, 1, nan, 1}}, {6, {1, 1}},       {6, {1, 1, 2, 2, -0.5f}},
                          {3, {1, 1, inf}},   {3, {1, 1, -inf}},   {1, {2, -1, -1}},  {64, FloatList(64, 0.5f)}};
    // With b as the only child, the second factor of each case with n of 2 or more lacks a child
    // as well, so the fold starts one factor earlier.
    for (const std::vector<FramePtr>& children : {std::vector<FramePtr>{a, b}, std::vector<FramePtr>{b}}) {
        std::vector<StandardInstrument> images;
        for (const FramePtr& child : children) images.push_back(singleFrameInstrument(child));
        for (const Case& c : cases) {
            const Frame expected = ringFactorByFactor(children, c.n, c.exponents);
            const FramePtr made = run(Ring(c.n, std::make_shared<RingFactorExponentParameter>(c.exponents)), images)[0];
            // The whole frame is compared byte by byte, so the sign of a zero counts and so do the
            // bits of a NaN: -0.25 * 0.5 * 0 must come out as -0.
            EXPECT_EQ(std::memcmp(made->data(), expected.data(), sizeof(Frame)), 0)
                << "n " << c.n << ", " << children.size() << " children, first sample " << (*made)[0];
        }
    }

    // Without a list the ring makes one exponent per factor, so here n itself meets the limit: 64
    // is the last count accepted.
    EXPECT_NO_THROW(Ring(64));
    ASSERT_THROW(Ring(65), std::invalid_argument);
    ASSERT_THROW(Ring(2, std::make_shared<RingFactorExponentParameter>(FloatList(65, 1.0f))), std::invalid_argument);
    ASSERT_THROW(Ring(std::numeric_limits<std::int32_t>::max()), std::invalid_argument);  // no 8 GiB default list

    // Two billion factors over two children: one product and one fold per sample.
    const FramePtr huge = run(Ring(std::numeric_limits<std::int32_t>::max(),
                                   std::make_shared<RingFactorExponentParameter>(FloatList{1, 1, 2})),
                              {singleFrameInstrument(a), singleFrameInstrument(b)})[0];
    // Where the product of the two children is negative the result is -0, which compares equal to
    // the 0 of an empty frame.
    EXPECT_EQ(*huge, Frame{});
}

TEST(MixingTransformationsTest, ShapeReadsTheCurveAcrossMinusOneToOne) {
    // A ramp whose value is its index over 4096, so the sample that comes back tells which
    // position of the curve was read.
    const FramePtr curve = frameOf([](std::size_t j) { return static_cast<float>(j) / 4096.0f; });
    const auto shape = [&](float signal, float depth) {
        // The first child is the curve and the second the signal. A constant signal makes one
        // sample enough to check.
        return (*run(Shape(std::make_shared<ShapeDepthParameter>(depth)),
                     {singleFrameInstrument(curve), singleFrameInstrument(constantFrame(signal))})[0])[0];
    };
    EXPECT_EQ(shape(0.3f, 0.0f), 0.3f);  // depth 0 leaves the signal
    // The signal range of -1 to 1 maps to (x + 1) * 2048, so 0 reads entry 2048. At +1 the
    // position is 4096, one past the end, and wraps to entry 0; signals beyond the range are held
    // at its ends.
    EXPECT_EQ(shape(0.0f, 1.0f), (*curve)[2048]);
    EXPECT_EQ(shape(1.0f, 1.0f), (*curve)[0]);  // +1 reads entry 0 again
    EXPECT_EQ(shape(5.0f, 1.0f), (*curve)[0]);
    EXPECT_EQ(shape(-1.0f, 1.0f), (*curve)[0]);
    EXPECT_EQ(shape(-7.0f, 1.0f), (*curve)[0]);
    // The position is 1.5 * 2048 = 3072, where the curve is 0.75. Half the depth goes half the way
    // from the signal 0.5 to that value, which gives 0.625.
    EXPECT_FLOAT_EQ(shape(0.5f, 0.5f), (0.75f - 0.5f) * 0.5f + 0.5f);
}

TEST(MixingTransformationsTest, SlidesOfTheParameterKeyMoveItFrameByFrame) {
    // Depth 0 sliding to 1 over a quarter-note LFO: frame 0 keeps the carrier,
    // frame 8 reads it one sample ahead. Reconciliation makes 16 hold frames.
    Node node;
    node.effects = {
        std::make_shared<LFOEffect>(std::make_shared<SlideableModulationDepth>(1.0f), PeriodDuration::QUARTER),
        std::make_shared<LFOEffect>(std::make_shared<SlideableShapeDepth>(9.0f), PeriodDuration::QUARTER)};
    // The modulator is a constant 1, so the depth in a frame is directly the number of samples by
    // which the carrier is read ahead.
    const std::vector<StandardInstrument> children = {singleFrameInstrument(constantFrame(1.0f)),
                                                      singleFrameInstrument(SINE)};
    const FrameImage out = run(FM(std::make_shared<ModulationDepthParameter>(0.0f)), children, node);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(*out[0], *SINE);
    EXPECT_NEAR((*out[8])[0], (*SINE)[1], 1e-6f);

    // The shape-depth slide does not touch the FM depth.
    Node other;
    other.effects = {node.effects[1]};
    // With only the shape-depth slide in the list, frame 8 must still be the plain carrier. If the
    // slide reached this depth, its 9 would move the read position by several samples.
    EXPECT_EQ(*run(FM(std::make_shared<ModulationDepthParameter>(0.0f)), children, other)[8], *SINE);
}

TEST(MixingTransformationsTest, DefaultsAndEquality) {
    // The default weights add up to 1, so a sum of full-scale children stays within full scale,
    // while the default exponents of 1 give a plain product.
    EXPECT_EQ(Sum(4).weightParam().summandWeights().typedValue(), (FloatList{0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(Ring(3).exponentParam().ringFactorExponents().typedValue(), (FloatList{1, 1, 1}));
    EXPECT_EQ(FM().depthParam().modulationDepth().typedValue(), 1.0f);
    EXPECT_EQ(Shape().depthParam().shapeDepth().initValue(), 1.0f);
    // Equality follows the parameter object: two values that share it are equal, while two
    // separately built Sum(2) are not, although their weights are the same numbers.
    const auto weights = std::make_shared<const SummandWeightParameter>(FloatList{1, 2});
    EXPECT_EQ(Sum(2, weights), Sum(2, weights));
    EXPECT_FALSE(Sum(2, weights) == Sum(3, weights));
    EXPECT_FALSE(Sum(2) == Sum(2));  // distinct default parameters
    const auto depth = std::make_shared<const ModulationDepthParameter>(2.0f);
    EXPECT_EQ(FM(depth), FM(depth));
}

// The value records print and hash through their fields: a transformation
// as its count (where it has one) and its parameter, a value-record effect as
// its slideable.
TEST(MixingTransformationsTest, ValueRecordsTextFormsAndHashes) {
    const auto weights = std::make_shared<const SummandWeightParameter>(FloatList{0.5f, 0.25f});
    const auto exponents = std::make_shared<const RingFactorExponentParameter>(FloatList{1, 0.5f, 2});
    const auto depth = std::make_shared<const ModulationDepthParameter>(2.5f);
    const auto bias = std::make_shared<const LogicBiasParameter>(0.75f);
    const auto cutoff = std::make_shared<const SlideableFilterValues>(FilterValues{10.0f, std::nullopt});
    const auto plugin = std::make_shared<const UserDefinedTypedSlideable>("crusher", FloatList{0.5f, 1.0f});
    struct Case {
        std::string text;
        std::string expected;
    };
    // The text nests from the transformation through its parameter to the slideable. Whole floats
    // keep a decimal, as in 2.0, and an absent resonance prints as null. The user-defined
    // slideable prints its values before its key, although the constructor takes the key first.
    const Case cases[] = {
        {Sum(2, weights).toString(),
         "Sum(n=2, weightParam=SummandWeightParameter(summandWeights=SlideableSummandWeights(typedValue=[0.5, "
         "0.25])))"},
        {FM(depth).toString(),
         "FM(depthParam=ModulationDepthParameter(modulationDepth=SlideableModulationDepth(initValue=2.5)))"},
        {Ring(3, exponents).toString(),
         "Ring(n=3, exponentParam=RingFactorExponentParameter(ringFactorExponents="
         "SlideableRingFactorExponents(typedValue=[1.0, 0.5, 2.0])))"},
        {Shape().toString(), "Shape(depthParam=ShapeDepthParameter(shapeDepth=SlideableShapeDepth(initValue=1.0)))"},
        {Comparator().toString(),
         "Comparator(biasParam=LogicBiasParameter(logicBias=SlideableLogicBias(initValue=0.5)))"},
        {StaticFilterEffect(cutoff).toString(),
         "StaticFilterEffect(slideableValue=SlideableFilterValues(typedValue="
         "FilterValues(cutoffIndex=10.0, resonance=null)))"},
        {StaticUserDefinedEffect(plugin).toString(),
         "StaticUserDefinedEffect(slideableValue=UserDefinedTypedSlideable(initValue=[0.5, 1.0], "
         "slideableKey=crusher))"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);

    // n × 31 plus the parameter's hash; the parameter's hash alone without n.
    const auto hashOf = [](const auto& value) { return static_cast<std::uint32_t>(codec::json::hashOf(value)); };
    EXPECT_EQ(Sum(2, weights).hash(), std::uint32_t{31u * 2u + hashOf(*weights)});
    EXPECT_EQ(Ring(3, exponents).hash(), std::uint32_t{31u * 3u + hashOf(*exponents)});
    EXPECT_EQ(FM(depth).hash(), hashOf(*depth));
    EXPECT_EQ(Comparator(bias).hash(), hashOf(*bias));
    EXPECT_EQ(StaticFilterEffect(cutoff).hash(), hashOf(*cutoff));
    EXPECT_EQ(StaticUserDefinedEffect(plugin).hash(), hashOf(*plugin));

    // Equal values hash alike; these differ in a field and in their hash.
    EXPECT_EQ(Sum(2, weights), Sum(2, weights));
    EXPECT_EQ(Sum(2, weights).hash(), Sum(2, weights).hash());
    // Each pair from here on differs in a count, a parameter value or a key, so a hash that left
    // that field out would make the pair collide.
    EXPECT_NE(Sum(2, weights).hash(), Sum(3, weights).hash());
    EXPECT_NE(FM(depth).hash(), FM().hash());
    EXPECT_NE(Ring(3, exponents).hash(), Ring(3).hash());
    EXPECT_NE(Shape(std::make_shared<const ShapeDepthParameter>(0.5f)).hash(), Shape().hash());
    EXPECT_NE(Comparator(bias).hash(), Comparator().hash());
    EXPECT_EQ(StaticFilterEffect(cutoff), StaticFilterEffect(cutoff));
    EXPECT_EQ(StaticFilterEffect(cutoff).hash(), StaticFilterEffect(cutoff).hash());
    EXPECT_NE(StaticFilterEffect(cutoff).hash(), StaticFilterEffect(FilterValues{11.0f, std::nullopt}).hash());
    // The key is the same and only the values differ; the next pair keeps the values and changes
    // the key, so both fields have to enter the hash.
    EXPECT_NE(StaticUserDefinedEffect(plugin).hash(), StaticUserDefinedEffect("crusher", FloatList{0.5f}).hash());
    EXPECT_NE(StaticUserDefinedEffect(plugin).hash(), StaticUserDefinedEffect("other", FloatList{0.5f, 1.0f}).hash());
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
