/*
 * Checks how the instrument variants are read from and written to JSON, and how they print as
 * plain text. Most cases decode a text and encode the result again, then compare it with the
 * expected text or, for bad input, with the exact error message. The type key selects the variant,
 * so the cases also cover a type that is absent, null or unknown. Non-finite numbers are refused
 * in both directions.
 */
#include "model/ConcreteInstrumentSpec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "support/Reencode.hpp"

namespace model {
namespace {

using testsupport::reencode;

// This text and the next are in the encoder's own form, so each serves both as input and as
// expected output.
constexpr const char* SAMPLER =
    R"({"type":"Sampler","table":[0.0,0.5],"fundamentalHz":440.0,"sustainStart":0,"sustainEnd":null})";
constexpr const char* ONE_SHOT = R"({"type":"OneShot","sampleMap":{"60":[0.0,0.25]}})";
// The diagram with its node keys written out, which is what the shorter diagram in the table below
// turns into once defaults are filled in.
constexpr const char* SQUARE_DIAGRAM =
    R"({"id":"x","name":"N","node":{"children":[],"transformation":null,"primitive":{"key":"Square"},"effects":[]}})";

// Builds the decoder's message for absent keys; path goes straight after the $ that stands for the
// root.
std::string missing(std::string_view keys, std::string_view type, std::string_view path) {
    return "Fields [" + std::string(keys) + "] are required for type with serial name '" + std::string(type) +
           "', but they were missing at path: $" + std::string(path);
}

TEST(ConcreteInstrumentSpec, ReadsAndWritesEachVariant) {
    const std::string standard = std::string(R"({"type":"Standard","diagram":)") + SQUARE_DIAGRAM + "}";
    // Key order is free on input, while type leads on output. Integers come back as floats, 440 as
    // 440.0, and the unknown gain is dropped. sustainEnd may be null but not absent, and a bad
    // note key is named in the path of the message.
    const testsupport::ReencodeCase cases[] = {
        {"sampler", reencode<ConcreteInstrumentSpec>, SAMPLER, SAMPLER},
        {"one-shot", reencode<ConcreteInstrumentSpec>, ONE_SHOT, ONE_SHOT},
        {"standard, diagram keys filled in", reencode<ConcreteInstrumentSpec>,
         R"({"type":"Standard","diagram":{"id":"x","name":"N","node":{"primitive":{"key":"Square"}}}})", standard},
        {"type last, integers in float places, an unknown key", reencode<ConcreteInstrumentSpec>,
         R"({"table":[0,0.5],"fundamentalHz":440,"sustainStart":0,"sustainEnd":null,"gain":2,"type":"Sampler"})",
         SAMPLER},
        {"sampler sustain end given", reencode<ConcreteInstrumentSpec>,
         R"({"type":"Sampler","table":[],"fundamentalHz":1E7,"sustainStart":2,"sustainEnd":5})",
         R"({"type":"Sampler","table":[],"fundamentalHz":1.0E7,"sustainStart":2,"sustainEnd":5})"},
        {"sampler without sustainEnd", reencode<ConcreteInstrumentSpec>,
         R"({"type":"Sampler","table":[0.0],"fundamentalHz":440.0,"sustainStart":0})",
         missing("sustainEnd", "api.SamplerInstrumentSpec", "")},
        {"note key not a number", reencode<ConcreteInstrumentSpec>, R"({"type":"OneShot","sampleMap":{"C4":[0.0]}})",
         R"(Map key "C4" is not an integer in range at path: $.sampleMap.C4)"},
        {"standard without diagram", reencode<ConcreteInstrumentSpec>, R"({"type":"Standard"})",
         missing("diagram", "api.StandardInstrumentSpec", "")},
        {"no type", reencode<ConcreteInstrumentSpec>, R"({"sampleMap":{}})",
         R"(Missing "type" for api.ConcreteInstrumentSpec at path: $)"},
        {"null type", reencode<ConcreteInstrumentSpec>, R"({"type":null,"sampleMap":{}})",
         "Expected a type name for api.ConcreteInstrumentSpec but found null at path: $"},
        {"type of no variant", reencode<ConcreteInstrumentSpec>, R"({"type":"Mix","sampleMap":{}})",
         "Unknown type 'Mix' for api.ConcreteInstrumentSpec at path: $"},

    };
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

TEST(ConcreteInstrumentSpec, WritesNothingNonFinite) {
    // JSON has no number for infinity, so encoding has to throw rather than write something that
    // cannot be read back. The trailing braces leave sustainEnd unset.
    const ConcreteInstrumentSpec spec =
        SamplerInstrumentSpec{{0.0f, std::numeric_limits<float>::infinity()}, 440.0f, 0, {}};
    EXPECT_THROW(codec::json::encode(spec), codec::json::EncodeError);
    // 1e39 is valid JSON and fits a double, but a float ends near 3.4e38, so it is refused instead
    // of turning into infinity.
    EXPECT_THROW(codec::json::decode<ConcreteInstrumentSpec>(
                     R"({"type":"Sampler","table":[0.0],"fundamentalHz":1e39,"sustainStart":0,"sustainEnd":null})"),
                 codec::json::DecodeError);
}

TEST(ConcreteInstrumentSpec, TextFormsNameTheVariantAndEveryField) {
    engine::Instrument::SampleMap notes;
    notes.insertOrAssign(60, engine::Instrument::SampleTable{0.25f});
    // The text form carries the name of the struct held in the variant, not the JSON type, and
    // shows an unset optional as null.
    EXPECT_EQ(codec::json::textForm(ConcreteInstrumentSpec{OneShotInstrumentSpec{notes}}),
              "OneShotInstrumentSpec(sampleMap={60=[0.25]})");
    EXPECT_EQ(
        codec::json::textForm(ConcreteInstrumentSpec{SamplerInstrumentSpec{{0.0f, 0.5f}, 440.0f, 0, std::nullopt}}),
        "SamplerInstrumentSpec(table=[0.0, 0.5], fundamentalHz=440.0, sustainStart=0, sustainEnd=null)");
}

}  // namespace
}  // namespace model
