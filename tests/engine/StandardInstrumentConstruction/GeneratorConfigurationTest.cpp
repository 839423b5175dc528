/*
 * Checks how the generator's settings travel to and from JSON. One exact default text is the base:
 * tests compare the encoder's output with it, or cut out or replace parts of it and decode the
 * result. Decoding is strict about missing keys, apart from loadingRandom, but lenient about
 * values: odd numbers are stored as sent, and the voice index is brought into range only when
 * voiceSlot is asked for.
 */
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"

#include <gtest/gtest.h>

#include "codec/Json.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

// Compared character by character, so key order, the absence of spaces and the ".0" on whole
// floats all matter. The edits below also search for pieces of this text.
const std::string DEFAULT_JSON =
    R"({"voiceIndex":0,"meanDepth":4,"wobble":0.5,"womp":0.5,"attackMin":10.0,"attackMax":500.0,)"
    R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
    R"("neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
    R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]},"loadingRandom":false})";

// The JSON text without one key (and its value).
std::string without(const std::string& json, const std::string& key) {
    // The key must be present. Its two quotes and the colon account for the 3, so end begins at
    // the first character of the value.
    const std::size_t start = json.find("\"" + key + "\":");
    std::size_t end = start + key.size() + 3;
    int depth = 0;
    // Depth counts open brackets, so commas inside a nested value such as neverUse do not end it.
    // The scan stops at the comma or brace that follows the value at depth 0.
    while (depth > 0 || (json[end] != ',' && json[end] != '}')) {
        if (json[end] == '{' || json[end] == '[') ++depth;
        if (json[end] == '}' || json[end] == ']') --depth;
        ++end;
    }
    // One comma has to go with the member to leave valid JSON: the one after it, or for the last
    // member the one before it, which is why that cut starts at start - 1.
    if (json[end] == ',') return json.substr(0, start) + json.substr(end + 1);
    return json.substr(0, start - 1) + json.substr(end);
}

TEST(GeneratorConfiguration, DefaultIsWrittenWithEveryKeyInOrder) {
    EXPECT_EQ(codec::json::encode(GeneratorConfiguration::makeDefault()), DEFAULT_JSON);
    // Decoding and encoding again must reproduce the text, so neither direction may drop or alter
    // a field.
    EXPECT_EQ(codec::json::encode(codec::json::decode<GeneratorConfiguration>(DEFAULT_JSON)), DEFAULT_JSON);
}

TEST(GeneratorConfiguration, OnlyLoadingRandomMayBeMissing) {
    const std::string noFlag = without(DEFAULT_JSON, "loadingRandom");
    ASSERT_EQ(noFlag.find("loadingRandom"), std::string::npos);
    EXPECT_FALSE(codec::json::decode<GeneratorConfiguration>(noFlag).loadingRandom);
    // The 6 characters cut off are "false}", which are then replaced by "true}".
    EXPECT_TRUE(codec::json::decode<GeneratorConfiguration>(DEFAULT_JSON.substr(0, DEFAULT_JSON.size() - 6) + "true}")
                    .loadingRandom);
    for (const char* key :
         {"voiceIndex", "meanDepth", "wobble", "womp", "attackMin", "attackMax", "decayMin", "decayMax", "sustainMin",
          "sustainMax", "releaseMin", "releaseMax", "neverUse", "alwaysUse"}) {
        const std::string text = without(DEFAULT_JSON, key);
        // Makes sure the key is really gone, so that the exception below is owed to its absence.
        ASSERT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << text;
        EXPECT_THROW(codec::json::decode<GeneratorConfiguration>(text), codec::json::DecodeError) << key;
    }
}

TEST(GeneratorConfiguration, DiagramElementsNeedAllThreeLists) {
    const auto elements =
        codec::json::decode<DiagramElements>(R"({"transformations":[],"primitives":[],"effects":[]})");
    EXPECT_TRUE(elements.transformations.empty() && elements.primitives.empty() && elements.effects.empty());
    for (const char* text : {R"({"transformations":[],"primitives":[]})", R"({"primitives":[],"effects":[]})",
                             R"({"transformations":[],"effects":[]})"})
        EXPECT_THROW(codec::json::decode<DiagramElements>(text), codec::json::DecodeError) << text;
    // The key "other" is unknown and must be ignored rather than rejected, and the lists keep
    // their order.
    const auto listed = codec::json::decode<DiagramElements>(
        R"({"transformations":["Sum","FM"],"primitives":["Saw"],"effects":["SlideableGain"],"other":1})");
    EXPECT_EQ(listed.transformations, (std::vector<std::string>{"Sum", "FM"}));
    EXPECT_EQ(listed.primitives, (std::vector<std::string>{"Saw"}));
    EXPECT_EQ(listed.effects, (std::vector<std::string>{"SlideableGain"}));
}

TEST(GeneratorConfiguration, OddValuesAreKeptAsSent) {
    std::string text = DEFAULT_JSON;
    // The lengths cover the quoted key, colon and old value exactly: 11 + 1 + 4 = 16 here. The new
    // minimum of 800 lies above the new maximum of 100, and neither is swapped or clamped. Both
    // are written without a fraction, which a float field must accept.
    text.replace(text.find("\"attackMin\":10.0"), 16, "\"attackMin\":800");
    text.replace(text.find("\"attackMax\":500.0"), 17, "\"attackMax\":100");
    text.replace(text.find("\"voiceIndex\":0"), 14, "\"voiceIndex\":-3");
    text.replace(text.find("\"meanDepth\":4"), 13, "\"meanDepth\":-2");
    const auto configuration = codec::json::decode<GeneratorConfiguration>(text);
    EXPECT_EQ(configuration.attackMin, 800.0f);
    EXPECT_EQ(configuration.attackMax, 100.0f);
    EXPECT_EQ(configuration.voiceIndex, -3);
    EXPECT_EQ(configuration.meanDepth, -2);
}

TEST(GeneratorConfiguration, VoiceSlotIsClampedIntoTheEightVoices) {
    // 8 falls back to 7 and -1 rises to 0. The two extremes show that clamping happens before the
    // conversion to an unsigned index, where a negative number would become huge.
    const std::vector<std::pair<std::int32_t, std::size_t>> cases{{0, 0},  {5, 5},         {7, 7},        {8, 7},
                                                                  {-1, 0}, {INT32_MAX, 7}, {INT32_MIN, 0}};
    for (const auto& [index, slot] : cases) {
        GeneratorConfiguration configuration;
        configuration.voiceIndex = index;
        EXPECT_EQ(configuration.voiceSlot(), slot) << index;
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
