/*
 * Feeds a Recorder note-ons, note-offs and closes with explicit millisecond stamps, and checks the
 * chord steps it builds from them. A recording is opened by reset(), filled by note events and
 * ended by closeOpenNotes(), whose result is waited for. Where no close was waited for, sync()
 * comes before sequence() is read, so that the events handed in earlier are in it. describe()
 * turns a sequence into one line of text, which lets a whole recording be compared with a literal.
 * The last test takes its notes from a real voice on several threads instead of from written
 * stamps.
 */
#include "sequences/Recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/PlaybackTestUtil.hpp"
#include "engine/Reclaimer.hpp"
#include "engine/Voice.hpp"

namespace sequences {
namespace {

// Far from zero on purpose: a step shown at 0 proves that step times are counted from the first
// note, not taken from the wall clock.
constexpr std::int64_t BASE = 1700000000000;  // a wall-clock stamp, ms

// "start[note/duration ...]" per step, in step order; a rest shows as "+rest".
std::string describe(const model::Sequence& sequence) {
    std::string text;
    for (const auto& step : *sequence.steps()) {
        if (!text.empty()) text += ' ';
        text += std::to_string(step->startTime());
        // A step at 0 with a rest of 5 and note 60 held 100 ms reads "0+5[60/100]". A recorded
        // step that had gained a rest would therefore fail the comparison.
        if (step->restMs() != 0) text.append("+").append(std::to_string(step->restMs()));
        text += '[';
        bool first = true;
        for (const model::StepChild& child : *step->children()) {
            text.append(first ? "" : " ").append(std::to_string(child.midiNote));
            text.append("/").append(std::to_string(child.durationMs));
            first = false;
        }
        text += ']';
    }
    return text;
}

// One line of a test script. Which fields count depends on the kind: notes use ms and note, a
// close uses ms alone, and an expectation uses only steps, which points at a string literal and
// owns nothing.
struct Act {
    enum Kind { On, Off, Close, Expect } kind;
    std::int64_t ms = 0;  // after BASE
    std::int32_t note = 0;
    const char* steps = "";
};
Act on(std::int64_t ms, std::int32_t note) { return {Act::On, ms, note}; }
Act off(std::int64_t ms, std::int32_t note) { return {Act::Off, ms, note}; }
Act closeAt(std::int64_t ms) { return {Act::Close, ms}; }
Act expect(const char* steps) { return {Act::Expect, 0, 0, steps}; }

// Explicit stamps: what is resolved after each event, and what a close leaves.
TEST(Recorder, ResolvesEndedNotesIntoChordStepsInOrderOfStart) {
    // In the first case 67 ends at 510 but stays out of the text, because 64 started before it and
    // is still held. Once 64 ends at 520 both appear, as 520 - 30 = 490 and 510 - 45 = 465. In the
    // window case 64 comes only 40 ms after 62 but 80 ms after 60, so it opens a new step.
    const struct {
        const char* label;
        std::vector<Act> acts;
    } cases[] = {
        {"chord, resolved as its earliest notes end",
         {on(0, 60), on(30, 64), on(45, 67), off(500, 60), expect("0[60/500]"), off(510, 67), expect("0[60/500]"),
          off(520, 64), expect("0[60/500 64/490 67/465]")}},
        {"50 ms apart: one step", {on(0, 60), on(50, 64), off(100, 60), off(100, 64), expect("0[60/100 64/50]")}},
        {"51 ms apart: two steps", {on(0, 60), on(51, 64), off(100, 60), off(100, 64), expect("0[60/100] 51[64/49]")}},
        {"the window is measured from the chord's first note",
         {on(0, 60), on(40, 62), on(80, 64), closeAt(200), expect("0[60/200 62/160] 80[64/120]")}},
        {"a held note holds back the notes after it",
         {on(0, 60), on(200, 64), off(300, 64), expect(""), off(1000, 60), expect("0[60/1000] 200[64/100]")}},
        {"a note held at the close ends there, stamps counted from the first note",
         {on(100, 60), closeAt(2600), expect("0[60/2500]")}},
        {"one note twice: the first off ends the earlier one; a stray off changes nothing",
         {on(0, 60), on(10, 60), off(15, 61), off(20, 60), expect("0[60/20]"), closeAt(30), expect("0[60/20 60/20]")}},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.reset();
        // -1 means no note-on yet. The case whose first note comes at 100 shows why this is
        // tracked: its step starts at 0 while its clock time is BASE + 100.
        std::int64_t firstOn = -1;
        for (const Act& act : c.acts) {
            switch (act.kind) {
                case Act::On:
                    if (firstOn < 0) firstOn = act.ms;
                    recorder.recordNoteOn(BASE + act.ms, act.note);
                    break;
                case Act::Off: recorder.recordNoteOff(BASE + act.ms, act.note); break;
                case Act::Close: {
                    // get() waits for the close to be carried out, so the recorder's own sequence
                    // can be compared on the next lines without a sync(). The sequence handed back
                    // and the one kept must read the same.
                    const Recorder::Closed closed = recorder.closeOpenNotes(BASE + act.ms).get();
                    EXPECT_TRUE(closed.wasOpen) << c.label;
                    EXPECT_EQ(describe(*closed.sequence), describe(*recorder.sequence())) << c.label;
                    break;
                }
                case Act::Expect:
                    // Without this wait the read could come before the events above have been
                    // worked through.
                    recorder.sync();
                    EXPECT_EQ(describe(*recorder.sequence()), act.steps) << c.label;
                    break;
            }
        }
        // The stamp of the first note-on is kept as the clock time, so clock time plus step start
        // gives back the real time of a note.
        EXPECT_EQ(recorder.sequence()->clockTime(), BASE + firstOn) << c.label;
    }
}

// Only a reset opens a recording; each close ends it. The stored sequence is
// a copy: later notes and resets do not reach it.
TEST(Recorder, AClosedRecordingIsACopyAndACloseWithoutOneIsTold) {
    Recorder recorder;
    // A new recorder has no open recording until reset() is called, so this close reports that
    // there was nothing to end.
    EXPECT_FALSE(recorder.closeOpenNotes(BASE).get().wasOpen);
    recorder.reset();
    recorder.recordNoteOn(BASE, 60);
    const Recorder::Closed closed = recorder.closeOpenNotes(BASE + 300).get();
    EXPECT_TRUE(closed.wasOpen);
    EXPECT_EQ(closed.sequence->clockTime(), BASE);
    EXPECT_EQ(describe(*closed.sequence), "0[60/300]");
    EXPECT_FALSE(recorder.closeOpenNotes(BASE + 400).get().wasOpen);

    recorder.recordNoteOn(BASE + 500, 62);
    recorder.recordNoteOff(BASE + 600, 62);
    recorder.sync();
    // Notes that arrive after the close still join the recorder's own sequence, with 500 counted
    // from the same first note. The copy in closed is compared again at the end and must not show
    // them.
    EXPECT_EQ(describe(*recorder.sequence()), "0[60/300] 500[62/100]");
    recorder.reset();
    recorder.sync();
    EXPECT_EQ(describe(*recorder.sequence()), "");
    // A reset also clears the clock time, which stays 0 until the next first note sets it.
    EXPECT_EQ(recorder.sequence()->clockTime(), 0);
    EXPECT_EQ(describe(*closed.sequence), "0[60/300]");
}

// A recording keeps within what a stored sequence may hold: a full chord goes
// on in a step of its own, notes past the last step are left out, and the
// recording goes on and closes as usual.
TEST(Recorder, NotesPastTheBoundsAreLeftOut) {
    Recorder recorder;
    recorder.reset();
    // All these notes start at one instant and are never released. k % 50 keeps them within 0 to
    // 49, so the releases of 60 below cannot end them, and everything after them stays held back
    // until the close resolves it all.
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(model::MAX_STEP_NOTES) + 2; ++k)
        recorder.recordNoteOn(BASE, k % 50);
    // The loop below plays MAX_SEQUENCE_STEPS + 4 notes, each 100 ms from the last and so outside
    // the 50 ms window. With the two steps of the opening chord that makes six steps more than may
    // be kept.
    const std::int64_t steps = static_cast<std::int64_t>(model::MAX_SEQUENCE_STEPS) + 5;
    for (std::int64_t k = 1; k < steps; ++k) {
        recorder.recordNoteOn(BASE + 100 * k, 60);
        recorder.recordNoteOff(BASE + 100 * k + 10, 60);
    }
    const Recorder::Closed closed = recorder.closeOpenNotes(BASE + 100 * steps).get();
    ASSERT_TRUE(closed.wasOpen);
    const auto kept = closed.sequence->steps();
    ASSERT_EQ(kept->size(), model::MAX_SEQUENCE_STEPS);
    EXPECT_EQ((*kept)[0]->children()->size(), model::MAX_STEP_NOTES);
    EXPECT_EQ((*kept)[1]->children()->size(), 2u);
    EXPECT_EQ((*kept)[1]->startTime(), 0);
    // The chord takes indexes 0 and 1, so note k lands at index k + 1. The last index,
    // MAX_SEQUENCE_STEPS - 1, therefore holds note MAX_SEQUENCE_STEPS - 2, which started at 100
    // times that number.
    EXPECT_EQ(kept->back()->startTime(), 100 * static_cast<std::int64_t>(model::MAX_SEQUENCE_STEPS - 2));
}

// A real voice's hook: each note's off reaches the recorder after its on,
// also while other threads play on the same voice, so every note resolves.
TEST(Recorder, AVoiceHandsOverItsNotesInTheOrderItHandledThem) {
    engine::Reclaimer reclaimer;
    engine::Voice voice(reclaimer);
    voice.setInstrument(engine::testing_util::constantInstrument(0.5f, 1, 1, 100));
    voice.setState(engine::VoiceState::RECORDING);
    Recorder recorder;
    voice.setNoteRecorder(recorder.noteRecorder());
    // The recording is opened after the hook is in place and before a player thread exists, so no
    // note falls outside it.
    recorder.reset();
    {
        // Leaving this block destroys the threads, which joins them, so every note has been played
        // before sync() is called.
        std::vector<std::jthread> players;
        // Each thread has a note of its own, so a release can only end a note of the same thread.
        for (std::int32_t note : {60, 61, 62})
            players.emplace_back([&voice, note] {
                for (int k = 0; k < 200; ++k) {
                    voice.startNote(note, false);
                    voice.releaseNote(note);
                }
            });
    }
    recorder.sync();
    // Notes are summed over the steps because their grouping into chords depends on thread timing.
    // The total does not: 3 threads with 200 notes each give 600. A release handed over before its
    // note-on would leave that note open, and the notes behind it unresolved.
    std::size_t resolved = 0;
    for (const auto& step : *recorder.sequence()->steps()) resolved += step->children()->size();
    EXPECT_EQ(resolved, 600u);
}

}  // namespace
}  // namespace sequences
