/*
 * Covers the messages that read the instrument on a voice and those that start or stop timed
 * swapping. JSON texts are decoded and encoded again, and a row expects either the rewritten text
 * or the exact decode error. The last test renders values built in code in the readable text form
 * instead. In the answers a null is a legal value, but the key must be there, so leaving out error
 * or the instrument is refused even when there is nothing to report.
 */
#include "api/SharedModels/VoiceInstrumentMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(VoiceInstrumentMessages, FetchReadsAndWritesEveryKey) {
    // This text and the next are in the encoder's own key order and number format, so each serves
    // as both input and expected output.
    const std::string empty = R"({"isSuccessful":false,"concreteInstrumentSpec":null,"error":"VOICE_EMPTY"})";
    const std::string oneShot =
        R"({"isSuccessful":true,"concreteInstrumentSpec":{"type":"OneShot","sampleMap":{"60":[0.5],"64":[]}},"error":null})";
    // The sampler row shuffles keys and sends whole numbers: "type" need not come first, and 220
    // returns as 220.0. Any voiceIndex decodes, even -1, so the range has to be checked by whoever
    // handles the request. An instrument fails in different ways depending on the cause: an
    // unknown "type", a key missing for the chosen type, or a note key such as 6x that is not an
    // integer. The path shows which object was being read.
    const testsupport::ReencodeCase cases[] = {
        {"request", reencode<FetchInstrumentAtVoiceRequest>, R"({"voiceIndex":9})", R"({"voiceIndex":9})"},
        {"request of any index", reencode<FetchInstrumentAtVoiceRequest>, R"({"voiceIndex":-1,"x":{}})",
         R"({"voiceIndex":-1})"},
        {"request without voice", reencode<FetchInstrumentAtVoiceRequest>, "{}",
         "Fields [voiceIndex] are required for type with serial name 'api.FetchInstrumentAtVoiceRequest', but they "
         "were missing at path: $"},
        {"empty voice", reencode<FetchInstrumentAtVoiceResponse>, empty, empty},
        {"one-shot, note keys kept in order", reencode<FetchInstrumentAtVoiceResponse>, oneShot, oneShot},
        {"sampler with sustain end null", reencode<FetchInstrumentAtVoiceResponse>,
         R"({"isSuccessful":true,"error":null,"concreteInstrumentSpec":{"sustainEnd":null,"type":"Sampler","table":[1],"fundamentalHz":220,"sustainStart":0}})",
         R"({"isSuccessful":true,"concreteInstrumentSpec":{"type":"Sampler","table":[1.0],"fundamentalHz":220.0,"sustainStart":0,"sustainEnd":null},"error":null})"},
        {"no instrument key", reencode<FetchInstrumentAtVoiceResponse>,
         R"({"isSuccessful":false,"error":"VOICE_EMPTY"})",
         "Fields [concreteInstrumentSpec] are required for type with serial name "
         "'api.FetchInstrumentAtVoiceResponse', but they were missing at path: $"},
        {"sampler without sustainEnd", reencode<FetchInstrumentAtVoiceResponse>,
         R"({"isSuccessful":true,"concreteInstrumentSpec":{"type":"Sampler","table":[],"fundamentalHz":1,"sustainStart":0},"error":null})",
         "Fields [sustainEnd] are required for type with serial name 'api.SamplerInstrumentSpec', but they were "
         "missing at path: $.concreteInstrumentSpec"},
        {"instrument of no kind", reencode<FetchInstrumentAtVoiceResponse>,
         R"({"isSuccessful":true,"concreteInstrumentSpec":{"type":"Mix"},"error":null})",
         "Unknown type 'Mix' for api.ConcreteInstrumentSpec at path: $.concreteInstrumentSpec"},
        {"note key no integer", reencode<FetchInstrumentAtVoiceResponse>,
         R"({"isSuccessful":true,"concreteInstrumentSpec":{"type":"OneShot","sampleMap":{"6x":[]}},"error":null})",
         R"(Map key "6x" is not an integer in range at path: $.concreteInstrumentSpec.sampleMap.6x)"},
    };
    // Comparing the full message, not just the fact of failure, also fixes the type name and path
    // in it.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

// Swap and stop messages are small enough to share one table, requests first and answers after
// them.
TEST(VoiceInstrumentMessages, SwapAndStopRequestsAndAnswers) {
    const std::string success = R"({"isSuccessful":true,"error":null})";
    // The interval is carried as sent, so -5 decodes without complaint and limits belong to the
    // code that uses it. In the same way stop may be false; only leaving it out is an error.
    // Unknown keys are skipped whatever their value, a nested list or a null alike.
    const testsupport::ReencodeCase cases[] = {
        {"swap interval", reencode<SwapInstrumentRequest>, R"({"intervalDurationSeconds":30})",
         R"({"intervalDurationSeconds":30})"},
        {"negative interval, unknown keys", reencode<SwapInstrumentRequest>,
         R"({"x":[1,{"y":2}],"intervalDurationSeconds":-5})", R"({"intervalDurationSeconds":-5})"},
        {"swap without interval", reencode<SwapInstrumentRequest>, "{}",
         "Fields [intervalDurationSeconds] are required for type with serial name 'api.SwapInstrumentRequest', but "
         "they were missing at path: $"},
        {"stop false", reencode<StopSwapRequest>, R"({"stop":false,"why":null})", R"({"stop":false})"},
        {"stop without key", reencode<StopSwapRequest>, "{}",
         "Fields [stop] are required for type with serial name 'api.StopSwapRequest', but they were missing at "
         "path: $"},
        {"swap answer", reencode<SwapInstrumentResponse>, success, success},
        {"stop answer", reencode<StopSwapResponse>, R"({"error":"SWAP_NOT_IN_PROGRESS","isSuccessful":false})",
         R"({"isSuccessful":false,"error":"SWAP_NOT_IN_PROGRESS"})"},
        {"stop answer without error", reencode<StopSwapResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.StopSwapResponse', but they were missing at "
         "path: $"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

// Rendered once without an instrument and once with one, so both the null and the nested form are
// covered.
TEST(VoiceInstrumentMessages, TextForm) {
    EXPECT_EQ(codec::json::textForm(
                  FetchInstrumentAtVoiceResponse{false, std::nullopt, FetchInstrumentAtVoiceError::VOICE_EMPTY}),
              "FetchInstrumentAtVoiceResponse(isSuccessful=false, concreteInstrumentSpec=null, error=VOICE_EMPTY)");
    // Naming the variant type first converts the standard spec to it before it goes into the
    // response. The node is built from empty braces, leaving its four fields at their defaults.
    const model::ConcreteInstrumentSpec standard =
        model::StandardInstrumentSpec{model::DiagramDescription{"d", "N", {}}};
    // Nested records print in full, one inside another: the defaulted node shows two empty lists
    // and two nulls, and strings such as d and N appear without quotes.
    EXPECT_EQ(codec::json::textForm(FetchInstrumentAtVoiceResponse{true, standard, std::nullopt}),
              "FetchInstrumentAtVoiceResponse(isSuccessful=true, concreteInstrumentSpec=StandardInstrumentSpec("
              "diagram=DiagramDescription(id=d, name=N, node=NodeDescription(children=[], transformation=null, "
              "primitive=null, effects=[]))), error=null)");
}

}  // namespace
}  // namespace api
