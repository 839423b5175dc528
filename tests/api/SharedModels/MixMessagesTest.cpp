/*
 * Runs JSON texts of the mix messages through a decode followed by an encode and compares the text
 * that comes out with the text a row expects. Rows sit in one table, and reencode instantiated
 * with a message type ties a row to the record it exercises. Because the check is on text, it
 * covers key order, filled-in defaults and number formatting as well as the values. The table is
 * plain data, so a new message is covered by adding rows.
 */
#include "api/SharedModels/MixMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// How each record reads and what it writes: required and nullable keys, the
// defaults of the two responses that differ from the usual shape.
TEST(MixMessages, ReadAndWriteEveryKey) {
    // Output keys come in a fixed order whatever order they arrive in: the first mix is sent right
    // then left and written left then right. Keys a record does not have are dropped, as with
    // "active" on the slot. Indexes and positions are not range-checked here, so sustainStart -5
    // is written back as -5. A position answer carrying only isSuccessful gains positionFrames 0
    // and active false.
    const testsupport::ReencodeCase cases[] = {
        {"a mix of zero frames", reencode<model::ConcreteMixSpec>, R"({"right":[],"left":[]})",
         R"({"left":[],"right":[]})"},
        {"a mix without right", reencode<model::ConcreteMixSpec>, R"({"left":[0.5]})", ""},
        {"a mix with a null left", reencode<model::ConcreteMixSpec>, R"({"left":null,"right":[]})", ""},
        {"a description without name", reencode<model::MixDescription>, R"({"id":"x","lengthInFrames":10})",
         R"({"id":"x","lengthInFrames":10,"name":""})"},
        {"a length of 2.5", reencode<model::MixDescription>, R"({"id":"x","lengthInFrames":2.5})", ""},
        {"an empty slot", reencode<model::MixVoiceSnapshot>, R"({"mixId":null,"slotIndex":3,"active":true})",
         R"({"slotIndex":3,"mixId":null})"},
        {"a slot without mixId", reencode<model::MixVoiceSnapshot>, R"({"slotIndex":3})", ""},
        {"recording control without stereo", reencode<MixerRecordingControlRequest>, R"({"start":true})", ""},
        {"convert with a null end", reencode<ConvertMixerRecordingToSampleRequest>,
         R"({"sustainEnd":null,"sustainStart":-5,"voiceIndex":9})",
         R"({"voiceIndex":9,"sustainStart":-5,"sustainEnd":null})"},
        {"finalize as a mix, any object", reencode<FinalizeMixerRecordingAsMixRequest>, R"({"x":[1,{"y":2}]})", "{}"},
        {"no mix stored", reencode<FinalizeMixerRecordingAsMixResponse>,
         R"({"isSuccessful":false,"mixId":null,"error":"NO_RECORDING_AVAILABLE"})",
         R"({"isSuccessful":false,"mixId":null,"error":"NO_RECORDING_AVAILABLE"})"},
        {"send naming both", reencode<SendMixToMixVoiceRequest>,
         R"({"slotIndex":1,"concreteMixSpec":{"left":[0.0,0.5,-0.25],"right":[0.0,0.25,-0.5]},"mixId":"m"})",
         R"({"mixId":"m","concreteMixSpec":{"left":[0.0,0.5,-0.25],"right":[0.0,0.25,-0.5]},"slotIndex":1})"},
        {"an outline answer of one key", reencode<GetMixAmplitudesResponse>, R"({"isSuccessful":true})",
         R"({"isSuccessful":true,"amplitudes":[],"lengthInFrames":0,"error":null})"},
        {"an outline answer with the client entry", reencode<GetMixAmplitudesResponse>,
         R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})", ""},
        {"a position answer of one key, its error ignored", reencode<GetMixPlaybackPositionResponse>,
         R"({"isSuccessful":true,"error":"NOT_FOUND"})", R"({"isSuccessful":true,"positionFrames":0,"active":false})"},
        {"start or stop", reencode<ControlPlayOfMixRequest>, R"({"start":false,"slotIndex":7})",
         R"({"slotIndex":7,"start":false})"},
    };
    // The shared helper takes the whole table; a row holds label, function, input and expected
    // text, in that order.
    testsupport::expectReencodes(cases);
}

}  // namespace
}  // namespace api
