/*
 * Pins the JSON form of VoiceEffect by encoding a value, decoding texts and sending one value
 * through both. Writing spells out all three keys, with null for absent sampler effects, while
 * reading fills in the optional ones and throws DecodeError when a required one is missing.
 */
#include "engine/VoiceEffect.hpp"

#include "codec/Json.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(VoiceEffectTest, WritesAllThreeKeysInOrder) {
    EXPECT_EQ(codec::json::encode(VoiceEffect{0.5f, true, std::nullopt}),
              R"({"flange":0.5,"unison":true,"samplerEffects":null})");
}

TEST(VoiceEffectTest, ReadsWithDefaultsButNeedsTheFlange) {
    EXPECT_EQ(codec::json::decode<VoiceEffect>(R"({"flange":0.25})"), (VoiceEffect{0.25f, false, std::nullopt}));
    EXPECT_THROW(codec::json::decode<VoiceEffect>(R"({"unison":true})"), codec::json::DecodeError);
}

TEST(VoiceEffectTest, CarriesSamplerEffectsWhole) {
    // sustainEnd is null here but present: the value may be empty, yet the key may not be left
    // out.
    const std::string text =
        R"({"flange":1.0,"unison":false,"samplerEffects":{"envelope":{"attack":0.0,"decay":0.0,"sustain":1.0,)"
        R"("release":100.0},"sustainStart":120,"sustainEnd":null,"loopInRelease":true,"chipmunk":false}})";
    const auto effect = codec::json::decode<VoiceEffect>(text);
    ASSERT_TRUE(effect.samplerEffects.has_value());
    EXPECT_EQ(effect.samplerEffects->envelope.release, 100.0f);
    EXPECT_EQ(effect.samplerEffects->sustainStart, 120);
    EXPECT_FALSE(effect.samplerEffects->passDirectlyToHold);  // missing: false
    EXPECT_TRUE(effect.samplerEffects->loopInRelease);
    // Values are compared, not texts, because the input leaves out passDirectlyToHold.
    EXPECT_EQ(codec::json::decode<VoiceEffect>(codec::json::encode(effect)), effect);
    // Every sampler key but the last is required.
    EXPECT_THROW(
        codec::json::decode<VoiceEffect>(
            R"({"flange":1.0,"samplerEffects":{"sustainStart":1,"sustainEnd":null,"loopInRelease":true,"chipmunk":false}})"),
        codec::json::DecodeError);
}

}  // namespace
}  // namespace engine
