// Sequences and recording on voices through the real server on a loopback
// port and the process's voice store, mixer, player and recorder, on a
// storage root of their own; the players wait on a manual clock and the
// mixer voices are looked at directly as it moves.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/LiveSequencesServer.hpp"

namespace {

using namespace std::chrono_literals;
using engine::NoteState;
using engine::VoiceState;

const std::string CHORD_THEN_NOTE =
    R"({"clockTime":0,"steps":[)"
    R"({"startTime":0,"children":[{"midiNote":60,"durationMs":500},{"midiNote":64,"durationMs":500}],"restMs":0},)"
    R"({"startTime":1000,"children":[{"midiNote":67,"durationMs":250}],"restMs":0}]})";

std::string addSequenceBody(const std::string& id, const std::string& sequence) {
    return R"({"sequence":{"name":"Tune","id":")" + id + R"(","sequence":)" + sequence + "}}";
}
std::string voiceBody(int voice) { return R"({"voiceIndex":)" + std::to_string(voice) + "}"; }
std::string recordingBody(bool start, int voice, const std::string& sequenceId = "null") {
    return std::string(R"({"start":)") + (start ? "true" : "false") + R"(,"voiceIndex":)" + std::to_string(voice) +
           R"(,"sequenceId":)" + sequenceId + "}";
}

// "start[note note ...]" per step; durations left out.
std::string notesOf(const model::Sequence& sequence) {
    std::string text;
    for (const auto& step : *sequence.steps()) {
        text += (text.empty() ? "" : " ") + std::to_string(step->startTime()) + "[";
        for (const auto& child : *step->children())
            text += (text.back() == '[' ? "" : " ") + std::to_string(child.midiNote);
        text += "]";
    }
    return text;
}

class VoiceSequences : public testsupport::LiveSequencesServer {
protected:
    bool hasActiveSequence(int voiceIndex) { return engine.stores().voices.activeSequences()->contains(voiceIndex); }
};

TEST_F(VoiceSequences, AVoicePlaysItsSequenceAloneShowsItsIdAndIsActiveAgainWhenThePlayerEnds) {
    expectSuccess("/toggleMute", voiceBody(2));  // stored, so its snapshot shows the sequence
    expectSuccess("/addSequence", addSequenceBody("tune", CHORD_THEN_NOTE));
    expectSuccess("/playSequence", R"({"sequenceId":"tune","voiceIndex":2})");
    EXPECT_EQ(voice(2).state(), VoiceState::PLAYING_SEQUENCE);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushedSnapshots()[2].activeSequenceId == "tune"; }));

    const struct {
        std::chrono::milliseconds advance;
        std::vector<int> sounding;
        VoiceState state;
    } timeline[] = {
        {0ms, {60, 64}, VoiceState::PLAYING_SEQUENCE}, {499ms, {60, 64}, VoiceState::PLAYING_SEQUENCE},
        {1ms, {}, VoiceState::PLAYING_SEQUENCE},       {500ms, {67}, VoiceState::PLAYING_SEQUENCE},
        {249ms, {67}, VoiceState::PLAYING_SEQUENCE},   {1ms, {}, VoiceState::ACTIVE},
    };
    for (const auto& moment : timeline) {
        clock.advance(moment.advance);
        SCOPED_TRACE(clock.now().count());
        EXPECT_EQ(soundingNotes(2), moment.sounding);
        EXPECT_EQ(voice(2).state(), moment.state);
        if (clock.now() == 0ms) {
            // A live note is not let in while the voice plays its sequence.
            post("/midiNoteOn", R"({"note":62})");
            EXPECT_EQ(soundingNotes(2), moment.sounding);
            post("/midiNoteOff", R"({"note":62})");
        }
    }
    EXPECT_FALSE(hasActiveSequence(2));
    EXPECT_FALSE(player().isPlaying(2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !pushedSnapshots()[2].activeSequenceId; }));
}

TEST_F(VoiceSequences, StoppingReleasesEveryNoteAndTheStepsToComeNeverSoundAndAnIdleVoicePushesNothing) {
    expectSuccess("/addSequence", addSequenceBody("tune", CHORD_THEN_NOTE));
    expectSuccess("/playSequence", R"({"sequenceId":"tune","voiceIndex":2})");
    clock.advance(200ms);
    ASSERT_EQ(soundingNotes(2), (std::vector<int>{60, 64}));

    EXPECT_EQ(pushesOf([&] { expectSuccess("/stopPlayback", voiceBody(2)); }), 1u);
    EXPECT_EQ(soundingNotes(2), std::vector<int>{});
    EXPECT_EQ(voice(2).state(), VoiceState::ACTIVE);
    EXPECT_FALSE(hasActiveSequence(2));
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(3000ms);
    EXPECT_EQ(soundingNotes(2), std::vector<int>{});

    // Nothing plays: success, and nothing to push.
    EXPECT_EQ(pushesOf([&] { expectSuccess("/stopPlayback", voiceBody(2)); }), 0u);
}

TEST_F(VoiceSequences, ARecordingOverHttpIsPrintedStoredAsANewSequenceAndThereAfterARestart) {
    expectSuccess("/recordingControl", recordingBody(true, 0));
    EXPECT_EQ(voice(0).state(), VoiceState::RECORDING);
    post("/midiNoteOn", R"({"note":60})");
    // Recording takes the wall clock: the note is held for real.
    std::this_thread::sleep_for(300ms);
    post("/midiNoteOff", R"({"note":60})");

    testing::internal::CaptureStdout();
    const std::size_t pushes = pushesOf([&] { expectSuccess("/recordingControl", recordingBody(false, 0)); });
    const std::string printed = testing::internal::GetCapturedStdout();
    std::smatch lines;
    ASSERT_TRUE(std::regex_search(printed, lines, std::regex("Step at 0 ms, rest 0 ms:\n  Note 60 for (\\d+) ms\n")))
        << printed;
    EXPECT_GE(std::stoi(lines[1]), 300);
    EXPECT_EQ(voice(0).state(), VoiceState::ACTIVE);

    // The sequences twice (a new empty one, then the recording in it), the voices once.
    ASSERT_EQ(pushes, 3u);
    const std::vector<std::string> all = frames();
    const auto sequencesIn = [&](std::size_t fromEnd) {
        struct Probe {
            api::tree::Sequences sequences;
            static constexpr auto fields() { return std::tuple{codec::json::field("sequences", &Probe::sequences)}; }
        };
        return codec::json::decode<Probe>(all[all.size() - 1 - fromEnd]).sequences;
    };
    const auto created = sequencesIn(3), recorded = sequencesIn(2), voices = sequencesIn(1);
    ASSERT_EQ(created.size(), 1u);
    const auto& [id, empty] = *created.begin();
    EXPECT_EQ(notesOf(*empty.sequence), "");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.begin()->second.name, empty.name);
    EXPECT_EQ(notesOf(*recorded.at(id).sequence), "0[60]");
    EXPECT_EQ(codec::json::encode(voices), codec::json::encode(recorded));

    restartEngine();
    const auto reloaded = engine.stores().sequences.fetchById(id);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(codec::json::encode(*reloaded), codec::json::encode(recorded.at(id)));
}

TEST_F(VoiceSequences, NoRecordingIsLostOrWrittenOverStaleAndEveryVoiceFeedsTheOneRecording) {
    expectSuccess("/addSequence", addSequenceBody("kept", CHORD_THEN_NOTE));
    const std::string kept = codec::json::encode(*engine.stores().sequences.fetchById("kept"));
    expectSuccess("/recordingControl", recordingBody(true, 0));
    // A second start starts over, and both voices feed it.
    expectSuccess("/recordingControl", recordingBody(true, 1));
    post("/midiNoteOn", R"({"note":60})");
    post("/midiNoteOff", R"({"note":60})");

    // A voice that does not exist: nothing is closed or stored.
    EXPECT_EQ(post("/recordingControl", recordingBody(false, 8)).status, 500);
    EXPECT_EQ(engine.stores().sequences.sequences()->size(), 1u);

    // An id that is not stored: the recording becomes a new sequence.
    testing::internal::CaptureStdout();
    expectSuccess("/recordingControl", recordingBody(false, 0, R"("unknown")"));
    const std::string printedNew = testing::internal::GetCapturedStdout();
    EXPECT_NE(printedNew.find("Step at 0 ms"), std::string::npos) << printedNew;
    const auto stored = engine.stores().sequences.sequences();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_FALSE(stored->contains("unknown"));
    const auto& [newId, recording] = *std::next(stored->begin());
    EXPECT_NE(newId, "kept");
    EXPECT_EQ(notesOf(*recording.sequence), "0[60 60]");
    EXPECT_EQ(voice(0).state(), VoiceState::ACTIVE);
    EXPECT_EQ(voice(1).state(), VoiceState::RECORDING);

    // Voice 1 still records, but the recording was closed: nothing is
    // printed or stored, and the voice is active again.
    testing::internal::CaptureStdout();
    EXPECT_EQ(pushesOf([&] { expectSuccess("/recordingControl", recordingBody(false, 1, R"("kept")")); }), 1u);
    const std::string printedNone = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printedNone.find("Step at"), std::string::npos) << printedNone;
    EXPECT_EQ(codec::json::encode(*engine.stores().sequences.fetchById("kept")), kept);
    EXPECT_EQ(engine.stores().sequences.sequences()->size(), 2u);
    EXPECT_EQ(voice(1).state(), VoiceState::ACTIVE);
}

}  // namespace
