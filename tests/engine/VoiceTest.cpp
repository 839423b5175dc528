/*
 * Drives a Voice through note-ons, note-offs, state changes and block rendering, and checks it
 * through the info of its note slots and the rendered samples. startNote() picks a slot and starts
 * a note with the current instrument and voice effect, releaseNote() and releaseAll() move notes
 * to EXIT, and getNextBuffer() advances and mixes them until they turn OFF. Instrument and effect
 * therefore have to be set before the notes meant to use them. The bool given to getNextBuffer()
 * chooses the vector or the plain path, and several tests demand identical bits from both.
 */
#include "engine/Voice.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/PlaybackTestUtil.hpp"

namespace engine {
namespace {

using testing_util::constantInstrument;
using testing_util::ScriptedInstrument;

// A voice playing a constant-level instrument with a long exit, so released
// notes stay in EXIT while a test looks at them.
struct VoiceFixture {
    // Declared before the voice, which is built on it: members are destroyed in reverse order, so
    // the reclaimer outlives the voice.
    Reclaimer reclaimer;
    Voice voice{reclaimer};

    explicit VoiceFixture(VoiceState state = VoiceState::ACTIVE, float level = 1.0f) {
        voice.setState(state);
        voice.setInstrument(constantInstrument(level, 1, 1, 100));
    }

    std::vector<NoteState> states() const {
        std::vector<NoteState> out;
        for (std::int32_t i = 0; i < Voice::NOTE_SLOTS; ++i) out.push_back(voice.noteInfo(i).state);
        return out;
    }
    int sounding() const {
        int n = 0;
        // A releasing note still counts as sounding; only OFF does not.
        for (NoteState s : states()) n += s != NoteState::OFF;
        return n;
    }
};

// One call of the note recorder, with its arguments in their order.
struct Recorded {
    std::int32_t note;
    bool on;
    std::int64_t ms;
};

TEST(VoiceTest, StartsMutedAtTheDefaults) {
    Reclaimer reclaimer;
    const Voice voice(reclaimer);
    EXPECT_EQ(voice.state(), VoiceState::MUTED);
    EXPECT_EQ(voice.polyphonyCutoff(), 16);
    EXPECT_EQ(voice.pan(), 0.0f);
    EXPECT_EQ(voice.gain(), 1.0f);
    EXPECT_EQ(voice.chosenSlot(), 0);
    EXPECT_FALSE(voice.hasSoundingNote());
    EXPECT_EQ(voice.instrument(), nullptr);
    EXPECT_EQ(voice.voiceEffect(), std::nullopt);
}

TEST(VoiceTest, WhichStatesAcceptNotes) {
    struct Case {
        VoiceState state;
        bool fromSequence;
        bool starts;
        bool releases;
    };
    // Sequence playback refuses live notes but takes sequenced ones, and live releases still work
    // in it. MUTED refuses starts yet lets releases through, and GATE blocks both.
    for (const Case c :
         {Case{VoiceState::ACTIVE, false, true, true}, Case{VoiceState::RECORDING, false, true, true},
          Case{VoiceState::PLAYING_SEQUENCE, false, false, true}, Case{VoiceState::PLAYING_SEQUENCE, true, true, true},
          Case{VoiceState::MUTED, false, false, true}, Case{VoiceState::GATE, false, false, false}}) {
        VoiceFixture f(VoiceState::ACTIVE);
        // Started while ACTIVE, so it holds slot 0 whatever state is tested; note 62 can then show
        // up only in slot 1.
        f.voice.startNote(60, false);  // a note sounding from before
        f.voice.setState(c.state);
        f.voice.startNote(62, c.fromSequence);
        EXPECT_EQ(f.voice.noteInfo(1).state != NoteState::OFF, c.starts) << static_cast<int>(c.state);
        f.voice.releaseNote(60);
        EXPECT_EQ(f.voice.noteInfo(0).state == NoteState::EXIT, c.releases) << static_cast<int>(c.state);
        f.voice.releaseAll();  // no state test
        EXPECT_EQ(f.voice.noteInfo(0).state, NoteState::EXIT);
    }
}

TEST(VoiceTest, NotesOutsideTheMidiRangeAreIgnored) {
    VoiceFixture f(VoiceState::RECORDING);
    std::vector<Recorded> recorded;
    f.voice.setNoteRecorder([&](std::int32_t n, bool on, std::int64_t ms) { recorded.push_back({n, on, ms}); });
    // The one valid note comes first, so the checks at the end show that the rejected ones change
    // neither the chosen slot nor the recording.
    f.voice.startNote(3, false);
    for (const std::int32_t note :
         {-1, 128, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        f.voice.startNote(note, false);
        f.voice.releaseNote(note);
    }
    EXPECT_EQ(f.voice.chosenSlot(), 0);
    EXPECT_EQ(f.sounding(), 1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].note, 3);
}

TEST(VoiceTest, RecordingHandsNotesOnWithTheirTime) {
    VoiceFixture f(VoiceState::RECORDING);
    std::vector<Recorded> recorded;
    f.voice.setNoteRecorder([&](std::int32_t n, bool on, std::int64_t ms) { recorded.push_back({n, on, ms}); });
    // Milliseconds since the epoch of the system clock, the same scale as the recorded times,
    // which makes this a lower bound for them.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    f.voice.startNote(64, false);
    f.voice.releaseNote(64);
    // From here on notes no longer reach the recorder, which leaves two entries: note 64 on and
    // note 64 off.
    f.voice.setState(VoiceState::ACTIVE);
    f.voice.startNote(65, false);
    f.voice.releaseNote(65);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(std::tie(recorded[0].note, recorded[0].on), std::make_tuple(64, true));
    EXPECT_EQ(std::tie(recorded[1].note, recorded[1].on), std::make_tuple(64, false));
    EXPECT_GE(recorded[0].ms, before);
    EXPECT_GE(recorded[1].ms, recorded[0].ms);
}

TEST(VoiceTest, AVoiceWithoutInstrumentOnlyChoosesASlot) {
    VoiceFixture f;
    f.voice.startNote(60, false);
    // Taking the instrument away leaves the note in slot 0 sounding. The next note-on still picks
    // slot 1 but starts nothing there, so that slot reads slotIndex -1.
    f.voice.setInstrument(nullptr);
    f.voice.startNote(61, false);
    EXPECT_EQ(f.voice.chosenSlot(), 1);
    EXPECT_EQ(f.sounding(), 1);
    EXPECT_EQ(f.voice.noteInfo(1).slotIndex, -1);
}

TEST(VoiceTest, TheSameNoteTwiceTakesTwoSlotsAndOneReleaseEndsBoth) {
    VoiceFixture f;
    f.voice.startNote(60, false);
    f.voice.startNote(60, false);
    // A second pitch as the control: a release goes by MIDI note, not by slot, so slots 0 and 1
    // end while slot 2 stays in ONSET.
    f.voice.startNote(61, false);
    EXPECT_EQ(f.voice.noteInfo(1).midiNote, 60);
    EXPECT_EQ(f.voice.noteInfo(1).slotIndex, 1);
    f.voice.releaseNote(60);
    EXPECT_EQ(f.states()[0], NoteState::EXIT);
    EXPECT_EQ(f.states()[1], NoteState::EXIT);
    EXPECT_EQ(f.states()[2], NoteState::ONSET);
}

TEST(VoiceTest, FullVoicesDropNotesOrTakeOverTheLowestReleasingSlot) {
    VoiceFixture f;
    // Fills the slots in order, note n in slot n. Nothing is releasing yet, so the next note finds
    // no place and chosenSlot() reports -1.
    for (std::int32_t n = 0; n < Voice::NOTE_SLOTS; ++n) f.voice.startNote(n, false);
    f.voice.startNote(100, false);
    EXPECT_EQ(f.voice.chosenSlot(), -1);
    EXPECT_EQ(f.sounding(), 32);

    // Slot 9 is released before slot 5, so the choice of 5 shows that slot order decides, not
    // release order.
    f.voice.releaseNote(9);
    f.voice.releaseNote(5);
    f.voice.startNote(101, false);
    EXPECT_EQ(f.voice.chosenSlot(), 5);
    EXPECT_EQ(f.voice.noteInfo(5).midiNote, 101);
    EXPECT_EQ(f.voice.noteInfo(5).state, NoteState::ONSET);  // the old tail is gone
    EXPECT_EQ(f.voice.noteInfo(9).state, NoteState::EXIT);
}

// Speeds of the releasing notes in slots 0 and 1 after each further note-on
// with cutoff 1 (each lands in slot 2 or higher and starts the walk): the
// walk doubles notes already accelerating and stops after the first one
// that was not.
TEST(VoiceTest, ReleaseWalkDoublesAndStopsAtTheFirstNewlyAcceleratedNote) {
    VoiceFixture f;
    f.voice.setPolyphonyCutoff(1);
    f.voice.startNote(40, false);
    f.voice.startNote(41, false);
    f.voice.releaseNote(40);
    f.voice.releaseNote(41);
    // At step 0 slot 0 is not yet accelerating: it goes to 2 and ends the walk, so slot 1 stays at
    // 1. At step 1 slot 0 doubles to 4 and the walk goes on to slot 1, which goes to 2 and ends
    // it. At step 3 slot 1 reaches 8 while slot 0 stays there, since the speed does not grow
    // beyond 8.
    const std::vector<std::pair<float, float>> expected{{2, 1}, {4, 2}, {8, 4}, {8, 8}, {8, 8}};
    for (std::size_t step = 0; step < expected.size(); ++step) {
        f.voice.startNote(60 + static_cast<std::int32_t>(step), false);
        // Free slots are preferred to releasing ones, so the two tails in slots 0 and 1 are not
        // taken over.
        EXPECT_EQ(f.voice.chosenSlot(), 2 + static_cast<std::int32_t>(step));
        EXPECT_EQ(f.voice.noteInfo(0).releaseSpeed, expected[step].first) << step;
        EXPECT_EQ(f.voice.noteInfo(1).releaseSpeed, expected[step].second) << step;
        EXPECT_TRUE(f.voice.noteInfo(0).isAccelerating);
        EXPECT_EQ(f.voice.noteInfo(2 + step).releaseSpeed, 1.0f);  // the new note is never affected
    }
}

// With the default cutoff 16 the walk runs for a note landing in slot 17 or
// higher, not for slot 16.
TEST(VoiceTest, TheWalkStartsAboveThePolyphonyCutoff) {
    struct Case {
        std::int32_t cutoff;
        std::int32_t landing;
        float speed;
    };
    // The fields are the cutoff, the slot where the last note lands, and the speed expected of the
    // note in slot 0 afterwards. Cutoffs 16 and 1 are tried at the limit and one slot above it.
    for (const Case c :
         {Case{16, 16, 1.0f}, Case{16, 17, 2.0f}, Case{1, 1, 1.0f}, Case{1, 2, 2.0f}, Case{4, 5, 2.0f}}) {
        VoiceFixture f;
        f.voice.setPolyphonyCutoff(c.cutoff);
        // These notes take slots 0 to landing - 1, so note 100 lands exactly in slot landing and
        // leaves the releasing slot 0 in place.
        for (std::int32_t n = 0; n < c.landing; ++n) f.voice.startNote(n, false);
        f.voice.releaseNote(0);
        f.voice.startNote(100, false);
        ASSERT_EQ(f.voice.chosenSlot(), c.landing);
        EXPECT_EQ(f.voice.noteInfo(0).releaseSpeed, c.speed) << c.cutoff << " / " << c.landing;
    }
}

// A releasing note of another kind ends the walk without being sped up.
TEST(VoiceTest, OtherKindsStopTheWalkUnaccelerated) {
    VoiceFixture f;
    f.voice.setPolyphonyCutoff(1);
    f.voice.setInstrument(std::make_shared<ScriptedInstrument>(1.0f, 0.0f));
    // A sounding note keeps the instrument it started on. After the swap below, slot 0 still holds
    // the scripted kind and slot 1 gets the constant one, in the order the walk visits them.
    f.voice.startNote(40, false);
    f.voice.setInstrument(constantInstrument(1.0f, 1, 1, 100));
    f.voice.startNote(41, false);
    f.voice.releaseAll();
    // Each of these lands in slot 2 or higher and starts a walk. The walks end at slot 0, so slot
    // 1, which could be sped up, is not reached even after four notes.
    for (std::int32_t n = 60; n < 64; ++n) f.voice.startNote(n, false);
    EXPECT_FALSE(f.voice.noteInfo(0).isAccelerating);
    EXPECT_EQ(f.voice.noteInfo(1).releaseSpeed, 1.0f);
    EXPECT_FALSE(f.voice.noteInfo(1).isAccelerating);
}

TEST(VoiceTest, RendersTheSumOfItsNotesAndTracksSoundingNotes) {
    VoiceFixture f(VoiceState::ACTIVE, 0.25f);
    // A voice without notes still delivers a block, filled with zeros.
    const StereoBlock& silent = f.voice.getNextBuffer(true);
    EXPECT_EQ(silent[0], Block{});
    EXPECT_FALSE(f.voice.hasSoundingNote());

    f.voice.startNote(60, false);
    // True straight after the note-on, before a block with the note was rendered.
    EXPECT_TRUE(f.voice.hasSoundingNote());
    f.voice.startNote(67, false);
    const StereoBlock& two = f.voice.getNextBuffer(true);
    // Two notes at 0.25 add up without being scaled down; the tolerance allows for rounding.
    EXPECT_NEAR(two[0][100], 0.5f, 1e-6f);
    EXPECT_EQ(two[0], two[1]);

    // A voice whose notes end in a block still reports them for that block.
    Reclaimer reclaimer;
    Voice shortExit(reclaimer);
    shortExit.setState(VoiceState::ACTIVE);
    // The last argument is 1 here instead of the fixture's 100, so the exit is over by the next
    // block.
    shortExit.setInstrument(constantInstrument(0.25f, 1, 1, 1));
    shortExit.startNote(60, false);
    shortExit.getNextBuffer(false);
    shortExit.releaseNote(60);
    EXPECT_EQ(shortExit.getNextBuffer(false)[0], Block{});  // ends at the block start
    EXPECT_TRUE(shortExit.hasSoundingNote());
    shortExit.getNextBuffer(false);
    EXPECT_FALSE(shortExit.hasSoundingNote());
}

// Scripted copies u0..u3 = 1, 2, 3, 4 and mono 5.
TEST(VoiceTest, UnisonNotesSpreadTheirCopiesOverBothChannels) {
    for (const bool vectorPath : {false, true}) {
        VoiceFixture f;
        f.voice.setInstrument(std::make_shared<ScriptedInstrument>(5.0f, 1.0f));
        f.voice.setVoiceEffect(VoiceEffect{0.5f, true, std::nullopt});
        f.voice.startNote(60, false);
        EXPECT_TRUE(f.voice.noteInfo(0).unison);
        const StereoBlock& out = f.voice.getNextBuffer(vectorPath);
        // Left is u0 + 0.85 u1 + 0.71 mono + 0.52 u2 = 1 + 1.7 + 3.55 + 1.56 = 7.81. Right mirrors
        // it from the other end: 4 + 2.55 + 3.55 + 1.04 = 11.14. The terms are written out because
        // the comparison is exact and float rounding can depend on their order.
        EXPECT_EQ(out[0][3], 1.0f + 0.85f * 2.0f + 0.71f * 5.0f + 0.52f * 3.0f);
        EXPECT_EQ(out[1][3], 4.0f + 0.85f * 3.0f + 0.71f * 5.0f + 0.52f * 2.0f);
    }
}

TEST(VoiceTest, UnisonMixingPathsAgreeBitForBit) {
    std::array<StereoBlock, 2> outputs;
    for (const bool vectorPath : {false, true}) {
        VoiceFixture f;
        f.voice.setInstrument(testing_util::sineInstrument());
        f.voice.setVoiceEffect(VoiceEffect{0.3f, true, std::nullopt});
        for (std::int32_t n : {48, 55, 60, 64, 71}) f.voice.startNote(n, false);
        // The bool serves as the index, 0 for plain and 1 for vector. Each pass overwrites the
        // entry, so the fifth block is compared, by which time a drift between the paths has had
        // room to build up.
        for (int b = 0; b < 5; ++b) outputs[vectorPath] = f.voice.getNextBuffer(vectorPath);
    }
    // Bytes are compared rather than floats, so even 0.0 against -0.0 counts as a difference.
    EXPECT_EQ(std::memcmp(&outputs[0], &outputs[1], sizeof(StereoBlock)), 0);
}

// Many notes in every state at once, some with unison, some sped up while
// releasing: the vector path, which steps several notes' chains together,
// gives the plain path's bits block for block.
TEST(VoiceTest, PathsAgreeBitForBitWithNotesInEveryState) {
    using testing_util::frameOf;
    using testing_util::harmonic;
    // Each frame has its own harmonic on top of half of harmonic 1, so neighbouring frames differ
    // and reading the wrong one would show in the output.
    const auto frames = [](std::size_t count, std::size_t first) {
        Instrument::FrameImage image;
        for (std::size_t f = 0; f < count; ++f)
            image.push_back(frameOf([&](std::size_t i) { return harmonic(first + f, i) + 0.5f * harmonic(1, i); }));
        return image;
    };
    const auto instrument = std::make_shared<Instrument::StandardInstrument>(frames(3, 2), frames(4, 3), frames(6, 1));
    std::array<VoiceFixture, 2> f;
    for (VoiceFixture& fixture : f) {
        fixture.voice.setInstrument(instrument);
        fixture.voice.setPolyphonyCutoff(4);  // releasing notes get sped up
    }
    for (int b = 0; b < 40; ++b) {
        for (VoiceFixture& fixture : f) {
            Voice& voice = fixture.voice;
            if (b < 20) {
                // Flange cycles through 0, 0.25, 0.5, 0.75 and 1, and every third note starts
                // without unison, so both kinds sound side by side. The twenty notes run from 24
                // to 119.
                voice.setVoiceEffect(VoiceEffect{0.25f * static_cast<float>(b % 5), b % 3 != 0, std::nullopt});
                voice.startNote(24 + 5 * b, false);
            }
            // Releases the note started three blocks earlier: block 3 releases 24, block 7
            // releases 44. From block 23 on the number matches no started note, so the remaining
            // ones go on until block 30 releases them together.
            if (b % 4 == 3) voice.releaseNote(24 + 5 * (b - 3));
            if (b == 30) voice.releaseAll();
        }
        const StereoBlock plain = f[0].voice.getNextBuffer(false);
        const StereoBlock& vector = f[1].voice.getNextBuffer(true);
        // Stops at the first differing block, because later blocks build on the same note state
        // and would add nothing.
        ASSERT_EQ(std::memcmp(&plain, &vector, sizeof(StereoBlock)), 0) << "block " << b;
    }
}

// The plain path is plain throughout: the instruments render without their
// four-wide reads too.
TEST(VoiceTest, TheVectorSwitchReachesTheInstruments) {
    for (const bool vectorPath : {false, true}) {
        VoiceFixture f;
        // Shared with the instrument, which adds the path flag of each render call to it.
        const auto paths = std::make_shared<std::vector<bool>>();
        f.voice.setInstrument(std::make_shared<ScriptedInstrument>(5.0f, 1.0f, false, paths));
        f.voice.setVoiceEffect(VoiceEffect{0.5f, true, std::nullopt});
        f.voice.startNote(60, false);
        f.voice.getNextBuffer(vectorPath);
        EXPECT_EQ(*paths, (std::vector<bool>{vectorPath, vectorPath}));  // mono, then the copies
    }
}

TEST(VoiceTest, AUnisonNoteEndingInItsBlockIsMixedWithoutCopies) {
    VoiceFixture f;
    // The last argument makes the note end within its block. The copies are scripted from 9, so a
    // trace of them would stand out, and the mono signal must come through at 0.5 instead of 0.71
    // × 0.5 = 0.355.
    f.voice.setInstrument(std::make_shared<ScriptedInstrument>(0.5f, 9.0f, true));
    f.voice.setVoiceEffect(VoiceEffect{0.0f, true, std::nullopt});
    f.voice.startNote(60, false);
    const StereoBlock& out = f.voice.getNextBuffer(true);
    EXPECT_EQ(out[0][0], 0.5f);
    EXPECT_EQ(out[1][1023], 0.5f);
}

TEST(VoiceTest, ChangingTheVoiceEffectLeavesSoundingNotesAlone) {
    VoiceFixture f;
    f.voice.startNote(60, false);
    // The effect is taken at note-on and kept per note, so this reaches note 61 but not note 60.
    f.voice.setVoiceEffect(VoiceEffect{1.0f, true, std::nullopt});
    f.voice.startNote(61, false);
    EXPECT_FALSE(f.voice.noteInfo(0).unison);
    EXPECT_TRUE(f.voice.noteInfo(1).unison);
}

// The mixer skips muted voices, so their notes freeze; note-offs still land.
TEST(VoiceTest, AMutedVoiceStillTakesNoteOffs) {
    VoiceFixture f;
    f.voice.startNote(60, false);
    f.voice.setState(VoiceState::MUTED);
    // Refused while muted, so slot 1 stays OFF.
    f.voice.startNote(61, false);
    f.voice.releaseNote(60);
    EXPECT_EQ(f.states()[0], NoteState::EXIT);
    EXPECT_EQ(f.states()[1], NoteState::OFF);
}

// Swaps that each play a chord one note smaller than the last: every slot's
// last note ends on an instrument replaced since. The ended notes keep none of
// them alive; only the voice's current instrument stays.
TEST(VoiceTest, EndedNotesKeepNoReplacedInstrumentAlive) {
    VoiceFixture f;
    constexpr std::int32_t SWAPS = 16;
    std::vector<std::weak_ptr<const Instrument::FrameImage>> frames;
    for (std::int32_t k = 0; k < SWAPS; ++k) {
        auto instrument = constantInstrument(0.5f, 1, 1, 1);
        // Weak pointers watch the frame images without keeping them alive, and the instrument
        // itself is moved into the voice below, so the test owns none of them.
        frames.push_back(instrument->holdFrames());
        f.voice.setInstrument(std::move(instrument));
        // Swap k plays 16 - k notes in slots 0 to 15 - k. Slot 15 is therefore last used in swap
        // 0, and slot 0 in swap 15.
        for (std::int32_t n = 0; n < SWAPS - k; ++n) f.voice.startNote(40 + n, false);
        f.voice.releaseAll();
        // The block limit keeps a note that does not end from hanging the test; the assertion
        // below then reports the swap.
        for (int block = 0; block < 1000 && f.sounding() > 0; ++block) f.voice.getNextBuffer(false);
        ASSERT_EQ(f.sounding(), 0) << "swap " << k;
    }
    // Replaced instruments are let go through the reclaimer, so it has to collect before the test
    // counts what is still alive.
    f.reclaimer.collect();
    std::int32_t alive = 0;
    for (const auto& image : frames) alive += image.expired() ? 0 : 1;
    EXPECT_EQ(alive, 1);
    EXPECT_FALSE(frames.back().expired());
    EXPECT_EQ(f.reclaimer.pending(), 0u);
}

}  // namespace
}  // namespace engine
