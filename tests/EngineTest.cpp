// The engine object: what it owns is its own, beside another engine in the
// same process, and the stores act on its mixer only while it lives.
#include "Module.hpp"
#include "reporters/Stores.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/Mixer.hpp"
#include "reporters/ProcessMixer.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LibraryStores.hpp"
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
        if (info.midiNote == note &&
            (info.state == engine::NoteState::ONSET || info.state == engine::NoteState::HOLD))
            return true;
    }
    return false;
}

TEST(Engine, TwoEnginesInOneProcessServeOnTheirOwnPortsWithTheirOwnHubsAndMixers) {
    testsupport::TempLibrary library;
    Engine first{reporters::processStores(), library.root().string(), "127.0.0.1", 0};
    Engine second{reporters::processStores(), library.root().string(), "127.0.0.1", 0};
    first.start();
    second.start();
    ASSERT_NE(first.port(), second.port());

    testsupport::ChannelReader firstNotes(first.port(), "/ws/midi");
    testsupport::ChannelReader secondNotes(second.port(), "/ws/midi");
    ASSERT_TRUE(firstNotes.waitOpen() && secondNotes.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return first.hub().midiListeners.size() == 1 && second.hub().midiListeners.size() == 1;
    }));

    // A note sent to one engine sounds on its mixer and reaches its sessions
    // only: each session has its own note's start and then its release, in
    // the order sent, and no frame of the other's between them.
    struct Row {
        Engine& to;
        Engine& other;
        testsupport::ChannelReader& notes;
        int note;
    };
    const std::vector<Row> rows{{first, second, firstNotes, 60}, {second, first, secondNotes, 64}};
    for (const Row& row : rows) {
        const std::string body = "{\"note\":" + std::to_string(row.note) + "}";
        const auto on = testsupport::postJson(row.to.port(), "/midiNoteOn", body);
        EXPECT_EQ(on.status, 200);
        EXPECT_TRUE(voiceZeroSounds(row.to.mixer(), row.note)) << row.note;
        EXPECT_FALSE(voiceZeroSounds(row.other.mixer(), row.note)) << row.note;
    }
    for (const Row& row : rows) {
        const std::string note = std::to_string(row.note);
        EXPECT_EQ(testsupport::postJson(row.to.port(), "/midiNoteOff", "{\"note\":" + note + "}").status, 200);
        ASSERT_TRUE(testsupport::waitUntil([&] { return row.notes.frames().size() >= 2; })) << note;
        EXPECT_EQ(row.notes.frames(), (std::vector<std::string>{R"({"on":true,"note":)" + note + "}",
                                                                R"({"on":false,"note":)" + note + "}"}));
    }
}

// Where the engine's stores act: the voice store plays on the mixer of the
// engine made last while it lives, also when an earlier one goes first;
// before and after, on one of the process's own, made once and kept.
TEST(Engine, TheStoresActOnTheMixerOfTheNewestEngineWhileItLives) {
    engine::Mixer* const spare = &reporters::processMixer();
    EXPECT_EQ(&reporters::processMixer(), spare);
    {
        testsupport::TempLibrary library;
        std::optional<Engine> first(std::in_place, reporters::processStores(), library.root().string(), "127.0.0.1", 0);
        EXPECT_EQ(&reporters::processMixer(), &first->mixer());
        EXPECT_EQ(&reporters::VoiceOverseer::shared().mixer(), &first->mixer());
        Engine second{reporters::processStores(), library.root().string(), "127.0.0.1", 0};
        EXPECT_EQ(&reporters::VoiceOverseer::shared().mixer(), &second.mixer());
        first.reset();
        EXPECT_EQ(&reporters::VoiceOverseer::shared().mixer(), &second.mixer());
    }
    EXPECT_EQ(&reporters::processMixer(), spare);
    EXPECT_EQ(&reporters::VoiceOverseer::shared().mixer(), spare);
}

// A start after the stop, as when a signal comes during start-up, sets
// nothing up and serves nothing; stopping again changes nothing.
TEST(Engine, AStartAfterTheStopSetsNothingUp) {
    testsupport::TempLibrary library;
    Engine engine{reporters::processStores(), library.root().string(), "127.0.0.1", 0};
    engine.stop();
    engine.start();
    engine.stop();
    EXPECT_TRUE(engine.server().registrations().empty());
    EXPECT_EQ(engine.port(), 0);
}

}  // namespace
