/*
 * Runs JSON texts for the voice pan, gain and effect messages through `reencode`, which answers
 * either the message written out again or the text of the decoding error, and compares that answer
 * with an expected string. Two tests are tables of labelled cases, each walked by one loop; the
 * last test looks at the plain text form instead. The cases pin down which keys are required,
 * which have defaults and which may be null.
 */
#include "api/SharedModels/VoiceMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// Error texts are compared whole, path and serial type name included, so rewording a codec error
// or renaming a message type breaks these cases. An answer must carry its `error` key even when it
// reports success.
TEST(VoiceMessages, PanAndGainReadAndWriteEveryKey) {
    // A gain of 1 comes back as 1.0 because the field is a float, and 1e39 is refused because a
    // float ends near 3.4e38. Voice 8 and pan 1.5 come back unchanged: decoding checks presence
    // and type, not whether the value makes sense for a voice.
    const testsupport::ReencodeCase cases[] = {
        {"gain, keys in any order", reencode<VoiceGainRequest>, R"({"gain":0.8,"voiceIndex":2})",
         R"({"voiceIndex":2,"gain":0.8})"},
        {"gain as an integer, unknown key", reencode<VoiceGainRequest>, R"({"voiceIndex":0,"gain":1,"fade":3})",
         R"({"voiceIndex":0,"gain":1.0})"},
        {"gain unbounded", reencode<VoiceGainRequest>, R"({"voiceIndex":1,"gain":2.5})",
         R"({"voiceIndex":1,"gain":2.5})"},
        {"gain beyond a float", reencode<VoiceGainRequest>, R"({"voiceIndex":1,"gain":1e39})",
         "Number 1e39 is out of range for a float at path: $.gain"},
        {"gain missing", reencode<VoiceGainRequest>, R"({"voiceIndex":2})",
         "Fields [gain] are required for type with serial name 'api.VoiceGainRequest', but they were missing at path: "
         "$"},
        {"gain null", reencode<VoiceGainRequest>, R"({"voiceIndex":2,"gain":null})",
         "Expected a float number but found null at path: $.gain"},
        {"pan past full right, voice past 7", reencode<VoicePanRequest>, R"({"voiceIndex":8,"pan":1.5})",
         R"({"voiceIndex":8,"pan":1.5})"},
        {"pan missing", reencode<VoicePanRequest>, R"({"voiceIndex":2})",
         "Fields [pan] are required for type with serial name 'api.VoicePanRequest', but they were missing at path: $"},
        {"pan of no voice", reencode<VoicePanRequest>, R"({"voiceIndex":null,"pan":0})",
         "Expected an integer but found null at path: $.voiceIndex"},
        {"pan answered", reencode<VoicePanResponse>, R"({"isSuccessful":false,"error":"VOICE_NOT_FOUND"})",
         R"({"isSuccessful":false,"error":"VOICE_NOT_FOUND"})"},
        {"gain answer without error", reencode<VoiceGainResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.VoiceGainResponse', but they were missing at "
         "path: $"},
    };
    // All cases share this one line, so the label is what tells which of them failed; EXPECT lets
    // the rest still run.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

// Sampler effects spelled exactly as the encoder writes them: keys in output order, floats with a
// decimal point, the null written out. It is used as expected text, so its spelling counts as well
// as its values.
constexpr const char* EFFECTS =
    R"({"envelope":{"attack":0.0,"decay":0.0,"sustain":1.0,"release":100.0},"sustainStart":10,"sustainEnd":null,)"
    R"("loopInRelease":true,"chipmunk":false,"passDirectlyToHold":false})";

// A flange of null is accepted but a missing one is not. For unison it is the other way round:
// left out it becomes false, while null is an error.
TEST(VoiceMessages, VoiceEffectReadsAndWritesEveryKey) {
    const std::string effects = EFFECTS;
    // Cuts at the comma before the key and closes the object again, which works only while
    // passDirectlyToHold is the last key of EFFECTS.
    const std::string effectsWithoutHold = effects.substr(0, effects.find(R"(,"passDirectlyToHold")")) + "}";
    // Lacks passDirectlyToHold as well, yet the expected error names only sustainEnd: that key is
    // required although it may be null, the other has a default.
    const std::string effectsWithoutEnd = R"({"envelope":{"attack":0,"decay":0,"sustain":1,"release":100},)"
                                          R"("sustainStart":10,"loopInRelease":true,"chipmunk":false})";
    // A missing key is reported at the object that lacks it, as $.samplerEffects.envelope for
    // release, while a wrong value is reported at the key itself, as $.unison.
    const testsupport::ReencodeCase cases[] = {
        {"flange null, the rest by default", reencode<VoiceEffectRequest>, R"({"voiceIndex":2,"flange":null})",
         R"({"voiceIndex":2,"flange":null,"unison":false,"samplerEffects":null})"},
        {"flange missing", reencode<VoiceEffectRequest>, R"({"voiceIndex":2})",
         "Fields [flange] are required for type with serial name 'api.VoiceEffectRequest', but they were missing at "
         "path: $"},
        {"voice missing", reencode<VoiceEffectRequest>, R"({"flange":0.5})",
         "Fields [voiceIndex] are required for type with serial name 'api.VoiceEffectRequest', but they were missing "
         "at path: $"},
        {"unison null", reencode<VoiceEffectRequest>, R"({"voiceIndex":2,"flange":0,"unison":null})",
         "Expected a boolean but found null at path: $.unison"},
        {"flange out of the usual range, as an integer", reencode<VoiceEffectRequest>,
         R"({"voiceIndex":-1,"flange":-2,"unison":true})",
         R"({"voiceIndex":-1,"flange":-2.0,"unison":true,"samplerEffects":null})"},
        {"sampler effects without passDirectlyToHold", reencode<VoiceEffectRequest>,
         R"({"voiceIndex":0,"flange":1.5,"samplerEffects":)" + effectsWithoutHold + "}",
         R"({"voiceIndex":0,"flange":1.5,"unison":false,"samplerEffects":)" + effects + "}"},
        {"sampler effects without sustainEnd", reencode<VoiceEffectRequest>,
         R"({"voiceIndex":0,"flange":1,"samplerEffects":)" + effectsWithoutEnd + "}",
         "Fields [sustainEnd] are required for type with serial name 'api.SamplerEffects', but they were missing at "
         "path: $.samplerEffects"},
        {"envelope lacking release, unknown keys", reencode<VoiceEffectRequest>,
         R"({"voiceIndex":0,"flange":1,"samplerEffects":{"envelope":{"attack":0,"decay":0,"sustain":1,"x":1},)"
         R"("sustainStart":0,"sustainEnd":null,"loopInRelease":false,"chipmunk":false,"y":2},"z":3})",
         "Fields [release] are required for type with serial name "
         "'engine.StandardInstrumentConstruction.Envelope', but they were missing at path: $.samplerEffects.envelope"},
        {"effect answered", reencode<VoiceEffectResponse>, R"({"isSuccessful":true,"error":null})",
         R"({"isSuccessful":true,"error":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

TEST(VoiceMessages, TextForm) {
    // The float prints in short form, 0.8, not with the digits of its nearest binary value.
    EXPECT_EQ(codec::json::textForm(VoiceGainRequest{2, 0.8f}), "VoiceGainRequest(voiceIndex=2, gain=0.8)");
    EXPECT_EQ(codec::json::textForm(VoicePanResponse{false, VoicePanError::VOICE_NOT_FOUND}),
              "VoicePanResponse(isSuccessful=false, error=VOICE_NOT_FOUND)");
}

}  // namespace
}  // namespace api
