/*
 * Checks how a parameter's value moves over the frames of a region. getFrameOffsetEnvelope and
 * getFrameWeightLFO turn a frame number into a weight, and step mixes start and target by it,
 * start + (target - start) × weight, after which some kinds clamp or map the result.
 * EnvelopeEffect and LFOEffect pair a slideable with the envelope or period that supplies its
 * weight. slidesFor picks the slides of one key out of an effect list, and frameValue passes a
 * value through them in order.
 */
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace engine::StandardInstrumentConstruction {
namespace {

struct OffsetCase {
    Envelope envelope;
    Region region;
    float frame;
    float expected;
};

TEST(SlideableTest, EnvelopeOffsetFollowsItsCurveToTheEdges) {
    // The fields are attack, decay, held level and release. A length of 1000 spans 64 frames,
    // 15.625 to a frame, so frame 32 gives 32 ÷ 64 = 0.5 and frame 63 gives 0.984375. With no
    // decay the weight drops straight to the held 0.5 at frame 64.
    const Envelope slowAttack{1000, 0, 0.5f, 1000};
    // Without an attack the curve starts at 1 and falls to the held 0.25 over 64 frames: frame 32
    // gives 1 - 0.75 × 0.5 = 0.625.
    const Envelope decayOnly{0, 1000, 0.25f, 0};
    const OffsetCase cases[] = {
        {slowAttack, Region::ONSET, 0, 0.015625f},  // frames 0 and 1 both give 1 ÷ A
        {slowAttack, Region::ONSET, 1, 0.015625f},
        {slowAttack, Region::ONSET, 32, 0.5f},
        {slowAttack, Region::ONSET, 63, 0.984375f},
        {slowAttack, Region::ONSET, 64, 0.5f},
        {slowAttack, Region::ONSET, 500, 0.5f},
        {Envelope{10, 0, 0.5f, 0}, Region::ONSET, 0, 1.5625f},  // A below one frame
        {decayOnly, Region::ONSET, 0, 1.0f},
        {decayOnly, Region::ONSET, 32, 0.625f},
        {decayOnly, Region::ONSET, 64, 0.25f},
        {slowAttack, Region::HOLD, 0, 0.5f},
        {slowAttack, Region::HOLD, 1234, 0.5f},
        {slowAttack, Region::EXIT, 0, 0.5f},
        {slowAttack, Region::EXIT, 32, 0.25f},
        {slowAttack, Region::EXIT, 64, 0.0f},
        {slowAttack, Region::EXIT, 90, 0.0f},
        {decayOnly, Region::EXIT, 0, 0.0f},  // no release: silent at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "region " << static_cast<int>(c.region) << " frame " << c.frame << " attack "
                                        << c.envelope.attack);
        EXPECT_FLOAT_EQ(Slideable::getFrameOffsetEnvelope(c.envelope, c.frame, c.region), c.expected);
    }
}

TEST(SlideableTest, LfoWeightRisesToOneAtHalfAPeriod) {
    // A QUARTER period is 16 frames, so the weight peaks at frame 8 and is back at 0 on frame 16;
    // a DOUBLE period is 128 frames and peaks at 64.
    EXPECT_EQ(Slideable::getFrameWeightLFO(0, PeriodDuration::QUARTER), 0.0f);
    EXPECT_NEAR(Slideable::getFrameWeightLFO(8, PeriodDuration::QUARTER), 1.0f, 1e-6f);
    EXPECT_NEAR(Slideable::getFrameWeightLFO(16, PeriodDuration::QUARTER), 0.0f, 1e-6f);
    EXPECT_NEAR(Slideable::getFrameWeightLFO(64, PeriodDuration::DOUBLE), 1.0f, 1e-6f);
    EXPECT_NEAR(Slideable::getFrameWeightLFO(4, PeriodDuration::QUARTER), 0.5f, 1e-6f);
}

TEST(SlideableTest, GainSlideScalesTheGivenGainAndIgnoresItsTarget) {
    // The target 0.1 must not show up. A plain linear step would give 0.8 at weight 0 and 0.1 at
    // weight 1; gain gives 0.8 × weight, hence 0 at frame 0 and 0.8 at frame 8.
    const LFOEffect lfo(std::make_shared<SlideableGain>(0.1f), PeriodDuration::QUARTER);
    EXPECT_NEAR(std::get<float>(lfo.getFrameValue(0.8f, 8, Region::HOLD)), 0.8f, 1e-6f);
    EXPECT_EQ(std::get<float>(lfo.getFrameValue(0.8f, 0, Region::HOLD)), 0.0f);
}

TEST(SlideableTest, FloatKindsStepLinearlyThenClampOrMap) {
    // The mixed value is mapped to a factor after the linear step: 0 gives 0.2, 0.5 gives 1 and 1
    // gives 5, which fits 5 to the power 2x - 1. In the first call start equals target, so the
    // weight of 0.7 has no effect.
    const SlideableTimeSkew skew(0.5f);
    EXPECT_EQ(skew.step(0.5f, 0.5f, 0.7f), 1.0f);
    EXPECT_FLOAT_EQ(skew.step(0.0f, 1.0f, 1.0f), 5.0f);
    EXPECT_FLOAT_EQ(skew.step(0.0f, 1.0f, 0.0f), 0.2f);

    // The lower bound is 0.001 and not 0, so a slide below zero still leaves a positive rate.
    const SlideableSlewRate slew(0.0f);
    EXPECT_EQ(slew.step(0.0f, 1.5f, 1.0f), 1.0f);
    EXPECT_EQ(slew.step(0.0f, -1.0f, 1.0f), 0.001f);

    const SlideableModulationDepth depth(0.0f);
    EXPECT_EQ(depth.step(2.0f, 10.0f, 0.25f), 4.0f);
    EXPECT_EQ(depth.step(2.0f, 10.0f, 1.5f), 14.0f);  // linear kinds are not clamped

    // Clamped to 0..1 after mixing: 0 + 2 × 0.75 = 1.5 becomes 1, and -2 becomes 0.
    const SlideableLogicBias bias(0.0f);
    EXPECT_EQ(bias.step(0.0f, 2.0f, 0.75f), 1.0f);
    EXPECT_EQ(bias.step(0.5f, -2.0f, 1.0f), 0.0f);
}

TEST(SlideableTest, StructuredKindsStepFieldByFieldAndListsKeepTheStartsLength) {
    // A field that is empty in the start stays empty even when the target has a value for it; the
    // other field moves from 10 halfway to 30.
    const SlideableFilterValues filter({});
    const FilterValues moved = filter.step({10.0f, std::nullopt}, {30.0f, 0.5f}, 0.5f);
    EXPECT_EQ(moved, (FilterValues{20.0f, std::nullopt}));

    const SlideablePhaseDelay phase({});
    EXPECT_EQ(phase.step({0, 1, 0}, {1, 3, 0.5f}, 0.5f), (PhaseDelay{0.5f, 2, 0.25f}));

    // The start decides how many entries are stepped. A longer target loses its surplus, so the 5
    // is ignored, while a shorter one throws because an entry of the start has no partner.
    const SlideableSummandWeights weights({});
    EXPECT_EQ(weights.step({1.0f}, {3.0f, 5.0f}, 0.5f), FloatList{2.0f});
    EXPECT_THROW(weights.step({1.0f, 2.0f}, {3.0f}, 0.5f), std::out_of_range);
}

TEST(SlideableTest, EveryBuiltInKeyIsItsTypeName) {
    // The keys are compared as exact strings because slides are matched to their values by them.
    // The plugin kind is the exception to the type name: it answers with the key it was built
    // with.
    const std::pair<std::shared_ptr<const Slideable>, std::string> kinds[] = {
        {std::make_shared<SlideableGain>(1), "SlideableGain"},
        {std::make_shared<SlideableFilterValues>(FilterValues{}), "SlideableFilterValues"},
        {std::make_shared<SlideablePhaseDelay>(PhaseDelay{}), "SlideablePhaseDelay"},
        {std::make_shared<SlideableFormantShift>(1), "SlideableFormantShift"},
        {std::make_shared<SlideableDownSampleChunkLength>(0), "SlideableDownSampleChunkLength"},
        {std::make_shared<SlideableBitCrusherResolution>(0), "SlideableBitCrusherResolution"},
        {std::make_shared<SlideableTimeSkew>(0.5f), "SlideableTimeSkew"},
        {std::make_shared<SlideableSlewRate>(0), "SlideableSlewRate"},
        {std::make_shared<SlideableSummandWeights>(FloatList{}), "SlideableSummandWeights"},
        {std::make_shared<SlideableModulationDepth>(1), "SlideableModulationDepth"},
        {std::make_shared<SlideableRingFactorExponents>(FloatList{}), "SlideableRingFactorExponents"},
        {std::make_shared<SlideableShapeDepth>(1), "SlideableShapeDepth"},
        {std::make_shared<SlideableLogicBias>(0.5f), "SlideableLogicBias"},
        {std::make_shared<UserDefinedTypedSlideable>("plugin-7", FloatList{1}), "plugin-7"},
    };
    for (const auto& [slideable, key] : kinds) EXPECT_EQ(slideable->slideableKey(), key);
}

TEST(SlideableTest, AValueOfAnotherKindIsATypeError) {
    // A gain works on a float and summand weights on a list, so handing either the other
    // alternative of the value variant throws instead of converting.
    const SlideableGain gain(1.0f);
    EXPECT_THROW(gain.getNextValueLFOAny(FloatList{1.0f}, 1.0f, 0, PeriodDuration::HALF), std::bad_variant_access);
    const EnvelopeEffect slide(std::make_shared<SlideableSummandWeights>(FloatList{1, 1}), Envelope{100, 0, 1, 100});
    EXPECT_THROW(slide.getFrameValue(0.5f, 0, Region::ONSET), std::bad_variant_access);
    EXPECT_THROW(EnvelopeEffect(nullptr, Envelope{}), std::invalid_argument);
}

TEST(SlideableTest, SlidesOfOneKeyChainInListOrder) {
    // A depth slide towards 10 under an envelope at its attack's middle, then
    // an LFO towards 0 at half its period: 1 → 5.5 → 0.
    const EffectList effects = {
        std::make_shared<EnvelopeEffect>(std::make_shared<SlideableModulationDepth>(10.0f), Envelope{1000, 0, 1, 0}),
        std::make_shared<LFOEffect>(std::make_shared<SlideableShapeDepth>(50.0f), PeriodDuration::HALF),
        std::make_shared<LFOEffect>(std::make_shared<SlideableModulationDepth>(0.0f), PeriodDuration::QUARTER),
    };
    // The ShapeDepth slide has another key and is left out, so two of the three effects remain.
    const auto slides = slidesFor(effects, "SlideableModulationDepth");
    ASSERT_EQ(slides.size(), 2u);
    // The 1 held here is the value the chain starts from. At frame 32 the attack weight is 0.5: 1
    // + 9 × 0.5 = 5.5.
    const SlideableModulationDepth depth(1.0f);
    EXPECT_NEAR(frameValue(depth, std::span(slides).first(1), 32, Region::ONSET), 5.5f, 1e-6f);
    EXPECT_NEAR(frameValue(depth, slides, 32, Region::ONSET), 5.5f, 1e-5f);  // LFO weight 0
    // The envelope alone would give 1 + 9 × 8 ÷ 64 = 2.125 here; the LFO then has weight 1 and
    // takes that all the way to its target 0.
    EXPECT_NEAR(frameValue(depth, slides, 8, Region::ONSET), 0.0f, 1e-5f);
    EXPECT_EQ(frameValue(depth, {}, 8, Region::ONSET), 1.0f);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
