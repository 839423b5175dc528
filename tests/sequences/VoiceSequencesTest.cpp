// Sequences and recording on voices, wired as the process wires them: the
// voice store of a process's stores and its mixer, a sequence player, the
// recorder and the sequences, on a storage root of their own. The players
// wait on a manual clock and the mixer voices are looked at directly as it
// moves; what the stores push is read from their publishers.
#include "sequences/VoiceSequences.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/NotesOf.hpp"
#include "support/StoresWithMixer.hpp"

namespace {

using namespace std::chrono_literals;
using engine::VoiceState;

const std::string CHORD_THEN_NOTE =
    R"({"clockTime":0,"steps":[)"
    R"({"startTime":0,"children":[{"midiNote":60,"durationMs":500},{"midiNote":64,"durationMs":500}],"restMs":0},)"
    R"({"startTime":1000,"children":[{"midiNote":67,"durationMs":250}],"restMs":0}]})";

model::InMemorySequence tune(const std::string& id, const std::string& sequence) {
    return codec::json::decode<model::InMemorySequence>(R"({"name":"Tune","id":")" + id + R"(","sequence":)" +
                                                        sequence + "}");
}

using testsupport::notesOf;

class VoiceSequences : public testsupport::StoresWithMixer {
protected:
    testsupport::ManualScheduler clock;  // the players'; the stores' saves have their own
    sequences::SequenceManager manager{stores->sequences};
    sequences::Recorder recorder;
    sequences::SequencePlayer player{manager, {}};
    sequences::VoiceSequences voiceSequences{voices, player, recorder, manager};
    std::atomic<std::size_t> sequencePushes{0};

    void SetUp() override {
        // Voices in RECORDING hand their notes to the recorder; the player plays on the voices.
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) voice(i).setNoteRecorder(recorder.noteRecorder());
        player.setVoices(voiceSequences.playerVoices());
        player.setScheduler(&clock);
        stores->sequences.setPublisher([this](auto) { ++sequencePushes; });
    }
    void TearDown() override {
        player.cancelAll();
        player.setScheduler(nullptr);
        stores->sequences.setPublisher({});
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) voice(i).setNoteRecorder({});
    }

    bool hasActiveSequence(int voiceIndex) { return voices.activeSequences()->contains(voiceIndex); }
    void noteOn(int note) { engine::AmpInterface(mixer()).midiNoteOn(note); }
    void noteOff(int note) { engine::AmpInterface(mixer()).midiNoteOff(note); }
    // How many pushes of the voices and the sequences `act` makes.
    std::size_t pushesOf(const std::function<void()>& act) {
        const std::size_t before = voicePushes() + sequencePushes;
        act();
        return voicePushes() + sequencePushes - before;
    }
};

TEST_F(VoiceSequences, AVoicePlaysItsSequenceAloneShowsItsIdAndIsActiveAgainWhenThePlayerEnds) {
    voices.toggleMuteOnVoice(2);  // stored, so its snapshot shows the sequence
    stores->sequences.add(tune("tune", CHORD_THEN_NOTE));
    ASSERT_TRUE(voiceSequences.startSequenceOnVoice(2, "tune"));
    EXPECT_EQ(voice(2).state(), VoiceState::PLAYING_SEQUENCE);
    ASSERT_EQ(pushedSnapshots().at(2).activeSequenceId, "tune");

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
            noteOn(62);
            EXPECT_EQ(soundingNotes(2), moment.sounding);
            noteOff(62);
        }
    }
    EXPECT_FALSE(hasActiveSequence(2));
    EXPECT_FALSE(player.isPlaying(2));
    EXPECT_FALSE(pushedSnapshots().at(2).activeSequenceId);
}

TEST_F(VoiceSequences, StoppingReleasesEveryNoteAndTheStepsToComeNeverSoundAndAnIdleVoicePushesNothing) {
    stores->sequences.add(tune("tune", CHORD_THEN_NOTE));
    ASSERT_TRUE(voiceSequences.startSequenceOnVoice(2, "tune"));
    clock.advance(200ms);
    ASSERT_EQ(soundingNotes(2), (std::vector<int>{60, 64}));

    EXPECT_EQ(pushesOf([&] { voiceSequences.stopSequenceOnVoice(2); }), 1u);
    EXPECT_EQ(soundingNotes(2), std::vector<int>{});
    EXPECT_EQ(voice(2).state(), VoiceState::ACTIVE);
    EXPECT_FALSE(hasActiveSequence(2));
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(3000ms);
    EXPECT_EQ(soundingNotes(2), std::vector<int>{});

    // Nothing plays: nothing to push.
    EXPECT_EQ(pushesOf([&] { voiceSequences.stopSequenceOnVoice(2); }), 0u);
}

TEST_F(VoiceSequences, NoRecordingIsLostOrWrittenOverStaleAndEveryVoiceFeedsTheOneRecording) {
    stores->sequences.add(tune("kept", CHORD_THEN_NOTE));
    const std::string kept = codec::json::encode(*stores->sequences.fetchById("kept"));
    voiceSequences.startRecordingOnVoice(0);
    // A second start starts over, and both voices feed it.
    voiceSequences.startRecordingOnVoice(1);
    noteOn(60);
    noteOff(60);

    // A voice that does not exist: nothing is closed or stored.
    EXPECT_THROW(voiceSequences.stopRecordingOnVoice(8, std::nullopt), std::out_of_range);
    EXPECT_EQ(stores->sequences.sequences()->size(), 1u);

    // An id that is not stored: the recording becomes a new sequence.
    testing::internal::CaptureStdout();
    voiceSequences.stopRecordingOnVoice(0, "unknown");
    const std::string printedNew = testing::internal::GetCapturedStdout();
    EXPECT_NE(printedNew.find("Step at 0 ms"), std::string::npos) << printedNew;
    const auto stored = stores->sequences.sequences();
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
    EXPECT_EQ(pushesOf([&] { voiceSequences.stopRecordingOnVoice(1, "kept"); }), 1u);
    const std::string printedNone = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printedNone.find("Step at"), std::string::npos) << printedNone;
    EXPECT_EQ(codec::json::encode(*stores->sequences.fetchById("kept")), kept);
    EXPECT_EQ(stores->sequences.sequences()->size(), 2u);
    EXPECT_EQ(voice(1).state(), VoiceState::ACTIVE);
}

// A chord struck at once on all eight recording voices lands in one step,
// even with more notes than one voice's 128. The voices hand their notes on
// stamped with the test's clock rather than the wall clock, so that a busy
// machine never spreads the chord past the 50 ms chord window.
TEST_F(VoiceSequences, AChordOnEveryRecordingVoiceIsOneStep) {
    constexpr int NOTES = 17;                     // 8 x 17 = 136 notes
    constexpr std::int64_t BASE = 1700000000000;  // a wall-clock stamp, ms
    const engine::Voice::NoteRecorder record = recorder.noteRecorder();
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
        voice(i).setNoteRecorder(
            [this, record](std::int32_t note, bool on, std::int64_t) { record(note, on, BASE + clock.now().count()); });
    stores->sequences.add(tune("take", R"({"clockTime":0,"steps":[]})"));
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) voiceSequences.startRecordingOnVoice(i);
    for (int k = 0; k < NOTES; ++k) noteOn(40 + k);
    clock.advance(300ms);
    for (int k = 0; k < NOTES; ++k) noteOff(40 + k);
    testing::internal::CaptureStdout();
    voiceSequences.stopRecordingOnVoice(0, "take");
    testing::internal::GetCapturedStdout();
    const auto steps = stores->sequences.fetchById("take")->sequence->steps();
    ASSERT_EQ(steps->size(), 1u);
    const auto chord = steps->front()->children();
    EXPECT_EQ(chord->size(), std::size_t{engine::Mixer::VOICE_COUNT * NOTES});
    for (const auto& note : *chord) EXPECT_EQ(note.durationMs, 300);
}

// Notes past the last step a sequence holds are left out with one console
// line per recording, and the stop stores what was kept as usual.
TEST_F(VoiceSequences, ARecordingPastItsLastStepSaysSoOnceAndStillStops) {
    constexpr std::int64_t BASE = 1700000000000;  // a wall-clock stamp, ms
    const std::int64_t steps = static_cast<std::int64_t>(model::MAX_SEQUENCE_STEPS) + 5;
    stores->sequences.add(tune("take", R"({"clockTime":0,"steps":[]})"));
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        voiceSequences.startRecordingOnVoice(0);
        testing::internal::CaptureStdout();
        for (std::int64_t k = 0; k < steps; ++k) {
            recorder.recordNoteOn(BASE + 100 * k, 60);
            recorder.recordNoteOff(BASE + 100 * k + 10, 60);
        }
        voiceSequences.stopRecordingOnVoice(0, "take");
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string line =
            "[Recorder] the recording reached 10000 steps, the most a sequence holds: notes "
            "past them are not recorded\n";
        const std::size_t at = printed.find(line);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(printed.find("[Recorder]", at + 1), std::string::npos);
        EXPECT_EQ(stores->sequences.fetchById("take")->sequence->steps()->size(), model::MAX_SEQUENCE_STEPS);
        EXPECT_EQ(voice(0).state(), VoiceState::ACTIVE);
    }
}

}  // namespace
