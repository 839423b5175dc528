// The engine object: what it owns is its own, beside another engine in the
// same process: its port, hub, mixer and the stores over its storage root.
#include "Module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/Mixer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

// Whether the mixer's voice 0 sounds the note, once a block has let the voices
// take up what was published to them.
bool voiceZeroSounds(engine::Mixer& mixer, int note) {
    std::vector<float> out(engine::Mixer::INTERLEAVED_SIZE);
    mixer.renderBlock(out.data());
    for (int slot = 0; slot < engine::Voice::NOTE_SLOTS; ++slot) {
        const auto info = mixer.voice(0).noteInfo(slot);
        if (info.midiNote == note && (info.state == engine::NoteState::ONSET || info.state == engine::NoteState::HOLD))
            return true;
    }
    return false;
}

TEST(Engine, TwoEnginesInOneProcessServeOnTheirOwnPortsWithTheirOwnHubsMixersAndStores) {
    testsupport::TempStorage storage;
    const std::filesystem::path firstRoot = storage.base().path() / "first";
    const std::filesystem::path secondRoot = storage.base().path() / "second";
    for (const auto& root : {firstRoot, secondRoot}) std::filesystem::create_directories(root);
    Engine first{firstRoot.string(), "127.0.0.1", 0};
    Engine second{secondRoot.string(), "127.0.0.1", 0};
    first.start();
    second.start();
    ASSERT_NE(first.port(), second.port());

    testsupport::ChannelReader firstNotes(first.port(), "/ws/midi");
    testsupport::ChannelReader secondNotes(second.port(), "/ws/midi");
    ASSERT_TRUE(firstNotes.waitOpen() && secondNotes.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return first.hub().midiListeners.size() == 1 && second.hub().midiListeners.size() == 1; }));

    // A note sent to one engine sounds on its mixer and reaches its sessions
    // only: each session has its own note's start and then its release, in
    // the order sent, and no frame of the other's between them. A mute
    // toggled through one engine's voice store changes its own mixer only.
    struct Row {
        Engine& to;
        Engine& other;
        testsupport::ChannelReader& notes;
        int note;
        int mutedVoice;
    };
    const std::vector<Row> rows{{first, second, firstNotes, 60, 1}, {second, first, secondNotes, 64, 2}};
    for (const Row& row : rows) {
        const std::string body = "{\"note\":" + std::to_string(row.note) + "}";
        const auto on = testsupport::postJson(row.to.port(), "/midiNoteOn", body);
        EXPECT_EQ(on.status, 200);
        EXPECT_TRUE(voiceZeroSounds(row.to.mixer(), row.note)) << row.note;
        EXPECT_FALSE(voiceZeroSounds(row.other.mixer(), row.note)) << row.note;

        const engine::VoiceState was = row.other.mixer().voice(row.mutedVoice).state();
        const std::string voice = "{\"voiceIndex\":" + std::to_string(row.mutedVoice) + "}";
        EXPECT_EQ(testsupport::postJson(row.to.port(), "/toggleMute", voice).status, 200);
        EXPECT_NE(row.to.mixer().voice(row.mutedVoice).state(), was) << row.mutedVoice;
        EXPECT_EQ(row.other.mixer().voice(row.mutedVoice).state(), was) << row.mutedVoice;
    }
    for (const Row& row : rows) {
        const std::string note = std::to_string(row.note);
        EXPECT_EQ(testsupport::postJson(row.to.port(), "/midiNoteOff", "{\"note\":" + note + "}").status, 200);
        ASSERT_TRUE(testsupport::waitUntil([&] { return row.notes.frames().size() >= 2; })) << note;
        EXPECT_EQ(row.notes.frames(), (std::vector<std::string>{R"({"on":true,"note":)" + note + "}",
                                                                R"({"on":false,"note":)" + note + "}"}));
    }

    // A macro added through the first engine is written under its root only,
    // by its stop at the latest.
    const auto added = testsupport::postJson(first.port(), "/addTreeBuilderMacro",
                                             R"({"macro":{"id":"","name":"First's","node":{}}})");
    EXPECT_EQ(added.status, 200);
    first.stop();
    second.stop();
    EXPECT_NE(testsupport::readFile(firstRoot / "tree_builder_macros").find(R"("name":"First's")"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(secondRoot / "tree_builder_macros"));
}

// A start after the stop, as when a signal comes during start-up, sets
// nothing up and serves nothing; stopping again changes nothing.
TEST(Engine, AStartAfterTheStopSetsNothingUp) {
    testsupport::TempStorage storage;
    std::filesystem::create_directories(storage.root());
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    engine.stop();
    engine.start();
    engine.stop();
    EXPECT_TRUE(engine.server().registrations().empty());
    EXPECT_EQ(engine.port(), 0);
}

}  // namespace
