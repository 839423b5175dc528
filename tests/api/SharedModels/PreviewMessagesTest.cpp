/*
 * Sends JSON texts for wave tables, single notes, previews and voice toggles through decode and
 * encode and compares the outcome as text. A row expects either the rewritten JSON or the complete
 * decode error, since the reencode function returns the message in place of JSON when decoding
 * fails. Error wording and paths are therefore fixed by these rows too, and rephrasing a message
 * in the codec breaks them.
 */
#include "api/SharedModels/PreviewMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/SharedModels/VoiceMessages.hpp"
#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(PreviewMessages, ReadAndWriteEveryKey) {
    // The two node requests differ on purpose in the table: the wave table needs a node object,
    // while the single note accepts a missing or null node and writes null for both. Counts are
    // not held against the frames, so onset 2 and hold 3 pass with only two frames. Floats are
    // written with a fraction, turning -1 into -1.0. A preview without midiNote gets 60.
    const testsupport::ReencodeCase cases[] = {
        {"wave table of an empty node", reencode<MakeWaveTableRequest>, R"({"nodeDescription":{}})",
         R"({"nodeDescription":{"children":[],"transformation":null,"primitive":null,"effects":[]}})"},
        {"wave table without a node", reencode<MakeWaveTableRequest>, "{}",
         "Fields [nodeDescription] are required for type with serial name 'api.MakeWaveTableRequest', but they "
         "were missing at path: $"},
        {"wave table of a null node", reencode<MakeWaveTableRequest>, R"({"nodeDescription":null})",
         "Expected an object but found null at path: $.nodeDescription"},
        {"single note without a node", reencode<SingleNoteLifeRequest>, "{}", R"({"nodeDescription":null})"},
        {"single note of a null node", reencode<SingleNoteLifeRequest>, R"({"nodeDescription":null})",
         R"({"nodeDescription":null})"},
        {"display with counts past its frames", reencode<DisplayWaveTable>,
         R"({"waveTable":[[0.5,-1],[]],"onset":2,"hold":3})", R"({"waveTable":[[0.5,-1.0],[]],"onset":2,"hold":3})"},
        {"display without hold", reencode<DisplayWaveTable>, R"({"waveTable":[],"onset":0})",
         "Fields [hold] are required for type with serial name 'api.DisplayWaveTable', but they were missing at "
         "path: $"},
        {"wave table answer without its table", reencode<MakeWaveTableResponse>,
         R"({"isSuccessful":true,"error":null})",
         "Fields [waveTable] are required for type with serial name 'api.MakeWaveTableResponse', but they were "
         "missing at path: $"},
        {"wave table answer", reencode<MakeWaveTableResponse>,
         R"({"error":null,"waveTable":{"waveTable":[[1]],"onset":1,"hold":0},"isSuccessful":true})",
         R"({"isSuccessful":true,"waveTable":{"waveTable":[[1.0]],"onset":1,"hold":0},"error":null})"},
        {"preview of note 60 by default", reencode<PlayPreviewRequest>, R"({"cacheId":"c","instrumentType":"SAMPLER"})",
         R"({"cacheId":"c","instrumentType":"SAMPLER","midiNote":60})"},
        {"preview of no kind", reencode<PlayPreviewRequest>, R"({"cacheId":"c","instrumentType":"DRUM"})",
         "'DRUM' is not one of [STANDARD, ONE_SHOT, SAMPLER] at path: $.instrumentType"},
        {"stop from any object", reencode<StopPreviewRequest>, R"({"now":true})", "{}"},
        {"stop answered", reencode<StopPreviewResponse>, R"({"isSuccessful":true,"error":"IO_FAULT_CLIENT"})",
         R"({"isSuccessful":true,"error":"IO_FAULT_CLIENT"})"},
        {"mute", reencode<ToggleMuteRequest>, R"({"voiceIndex":9})", R"({"voiceIndex":9})"},
        {"gate lock of no voice", reencode<ToggleGateLockRequest>, "{}",
         "Fields [voiceIndex] are required for type with serial name 'api.ToggleGateLockRequest', but they were "
         "missing at path: $"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

}  // namespace
}  // namespace api
