/*
 * Checks how makeStaticEffect turns a string key and a list of floats into a typed effect. The key
 * selects the effect class, the floats fill its setting in order, and defaults stand in for those
 * left out. Each check first confirms the class, then reads the setting back through
 * slideableValue. Keys that give no effect yield a null pointer. No user blocks are supplied, so
 * only built-in kinds are involved.
 */
#include "engine/StandardInstrumentConstruction/SlideableKinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::StandardInstrumentConstruction {
namespace {

using Floats = std::vector<float>;

// Each built-in key gives its own effect type, its setting taken from the
// values given and the kind's defaults for the rest.
TEST(SlideableKinds, BuiltInEffectsFillMissingValuesWithDefaults) {
    const auto gain = makeStaticEffect("SlideableGain", {}, UserBlocks::none());
    // ASSERT rather than EXPECT, because a null or wrongly typed result must end the test before
    // the next line dereferences it.
    ASSERT_TRUE(dynamic_cast<const StaticGainEffect*>(gain.get()));
    EXPECT_EQ(std::get<float>(gain->slideableValue().value()), 1.0f);

    const auto filter = makeStaticEffect("SlideableFilterValues", Floats{12.0f}, UserBlocks::none());
    ASSERT_TRUE(dynamic_cast<const StaticFilterEffect*>(filter.get()));
    // Only the first of the two fields was given, so 12 is kept and the second takes its default
    // of 0.
    EXPECT_EQ(std::get<FilterValues>(filter->slideableValue().value()), (FilterValues{12.0f, 0.0f}));

    const auto phase = makeStaticEffect("SlideablePhaseDelay", {}, UserBlocks::none());
    ASSERT_TRUE(dynamic_cast<const StaticPhaseDelayEffect*>(phase.get()));
    EXPECT_EQ(std::get<PhaseDelay>(phase->slideableValue().value()), (PhaseDelay{0.0f, 1.0f, 0.5f}));

    // One row per kind whose setting is a single float: its key, its default and a type check. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct Single {
        std::string key;
        float value;
        bool (*isRightType)(const UnboundParameter*);
    };
    const std::vector<Single> singles{
        {"SlideableFormantShift", 1.0f,
         [](const UnboundParameter* e) { return !!dynamic_cast<const StaticFormantShiftEffect*>(e); }},
        {"SlideableDownSampleChunkLength", 0.0f,
         [](const UnboundParameter* e) { return !!dynamic_cast<const StaticDownSampleEffect*>(e); }},
        {"SlideableBitCrusherResolution", 0.0f,
         [](const UnboundParameter* e) { return !!dynamic_cast<const StaticBitCrusherEffect*>(e); }},
        {"SlideableTimeSkew", 0.5f,
         [](const UnboundParameter* e) { return !!dynamic_cast<const StaticTimeSkewEffect*>(e); }},
        {"SlideableSlewRate", 0.0f,
         [](const UnboundParameter* e) { return !!dynamic_cast<const StaticSlewLimitEffect*>(e); }},
    };
    for (const Single& single : singles) {
        SCOPED_TRACE(single.key);
        const auto effect = makeStaticEffect(single.key, {}, UserBlocks::none());
        // A null effect fails here too, since dynamic_cast of a null pointer gives null.
        ASSERT_TRUE(single.isRightType(effect.get()));
        EXPECT_EQ(effect->slideableValue().slideableKey(), single.key);
        EXPECT_EQ(std::get<float>(effect->slideableValue().value()), single.value);
        // Surplus values are ignored: 0.25 becomes the setting and 9 is dropped without an error.
        const auto twoValues = makeStaticEffect(single.key, Floats{0.25f, 9.0f}, UserBlocks::none());
        EXPECT_EQ(std::get<float>(twoValues->slideableValue().value()), 0.25f);
    }
    EXPECT_EQ(makeStaticEffect("SlideableSummandWeights", {}, UserBlocks::none()), nullptr);
    // Keys are matched with case, so a lower-case spelling finds nothing.
    EXPECT_EQ(makeStaticEffect("slideablegain", {}, UserBlocks::none()), nullptr);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
