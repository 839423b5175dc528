#include "api/SideEffectCreator.hpp"

#include <gtest/gtest.h>

#include "Module.hpp"
#include "engine/Mixer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

bool anyVoiceSounds(engine::Mixer& mixer) {
    // A block lets the voices take up what was published to them.
    std::vector<float> out(engine::Mixer::INTERLEAVED_SIZE);
    mixer.renderBlock(out.data());
    return mixer.voice(0).hasSoundingNote();
}

}  // namespace

TEST(NoteOperations, StartAndReleaseOnTheVoicesAndAnswerTheDeviceError) {
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};  // its mixer from the voice store
    auto& creator = engine.operations();
    auto& mixer = engine.mixer();
    const auto on = creator.causeMidiNoteOnSideEffect({69});
    EXPECT_EQ(codec::json::encode(on), R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})");
    EXPECT_TRUE(anyVoiceSounds(mixer));

    // A note that no voice plays changes nothing and answers the same.
    EXPECT_EQ(codec::json::encode(creator.causeMidiNoteOffSideEffect({12})),
              R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})");
    creator.causeMidiNoteOffSideEffect({69});
    // The release plays out, then the voice is silent.
    for (int block = 0; block < 400 && anyVoiceSounds(mixer); ++block) {}
    EXPECT_FALSE(anyVoiceSounds(mixer));

    // Out-of-range notes are ignored by the voices, never read out of bounds.
    for (int note : {-1, 128, 300, INT32_MIN, INT32_MAX}) creator.causeMidiNoteOnSideEffect({note});
    EXPECT_FALSE(anyVoiceSounds(mixer));
}

TEST(NoteOperations, OnlyTheFirstNoteOfARecordingMarksIt) {
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    auto& creator = engine.operations();
    auto& tap = engine.mixer().tap();
    tap.startRecording();  // a recording that has ended
    tap.stopRecording();
    creator.causeMidiNoteOnSideEffect({50});
    EXPECT_EQ(tap.firstNote(), -1);  // not recording
    tap.startRecording();
    creator.causeMidiNoteOnSideEffect({60});
    creator.causeMidiNoteOnSideEffect({64});
    EXPECT_EQ(tap.firstNote(), 60);
    tap.stopRecording();
    for (int note : {50, 60, 64}) creator.causeMidiNoteOffSideEffect({note});
}

TEST(NoteRoutes, DecodeTheirOwnRequestType) {
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    engine.start();
    platform::http::Server& server = engine.server();
    const auto on = testsupport::postJson(server.port(), "/midiNoteOn", R"({"note":60,"velocity":3})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.body, R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})");
    EXPECT_EQ(testsupport::postJson(server.port(), "/midiNoteOff", R"({"note":60})").status, 200);
    for (const char* bad : {"{}", R"({"note":null})", R"({"note":60.5})", R"({"note":2147483648})"})
        EXPECT_EQ(testsupport::postJson(server.port(), "/midiNoteOn", bad).status, 400) << bad;
}
