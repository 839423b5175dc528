// Mute, gate lock and the sampler's start at its sustain loop on the voice
// store of a process's stores and its mixer, on a storage root of their own;
// what the store pushes is read from its publisher.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/Json.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/SineSamples.hpp"
#include "support/StoresWithMixer.hpp"

namespace reporters {
namespace {

using testsupport::sine;

using engine::NoteState;
using engine::VoiceState;

// Both states count, so the checks do not depend on how far a released note has got.
bool released(NoteState state) { return state == NoteState::EXIT || state == NoteState::OFF; }

using VoiceModes = testsupport::StoresWithMixer;

// Voice 1 starts muted, so the first toggle makes it sound beside voice 0. The two are then panned
// evenly, voice 0 to -1/6 and voice 1 to +1/6.
TEST_F(VoiceModes, MutingVoiceOneAtAFreshStartSpreadsThePansAndStoresOnlyItsSnapshot) {
    // Pushes may have happened before the toggle, so the test looks for an increase, not a fixed
    // count.
    const std::size_t before = voicePushes();
    voices.toggleMuteOnVoice(1);
    EXPECT_EQ(voice(1).state(), VoiceState::ACTIVE);
    ASSERT_GT(voicePushes(), before);
    // All eight voices are pushed, even though only one of them has a stored snapshot.
    const auto shown = pushedSnapshots();
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown[1].voiceState, VoiceState::ACTIVE);
    EXPECT_NEAR(shown[1].panBias, 1.0f / 6.0f, 1e-6f);
    // Voice 0 has no stored snapshot: it is shown by its default one.
    EXPECT_EQ(shown[0].voiceState, VoiceState::ACTIVE);
    // The mixer's voice 0 has moved to -1/6, but its default snapshot still shows 0: spreading the
    // pans does not create a snapshot for it.
    EXPECT_EQ(shown[0].panBias, 0.0f);
    EXPECT_NEAR(voice(0).pan(), -1.0f / 6.0f, 1e-6f);

    // Writes the pending save now, so that the file can be read at once.
    voices.flush();
    const auto stored = codec::json::decode<VoiceOverseer::SnapshotMap>(testsupport::readFile(stores.file("voices")));
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored.contains("1"));
    EXPECT_EQ(stored.at("1").voiceState, VoiceState::ACTIVE);
}

TEST_F(VoiceModes, MuteAndGateLockMoveTheVoiceAndItsSnapshotAndAVoiceOutsideZeroToSevenFails) {
    const auto mute = &VoiceOverseer::toggleMuteOnVoice;
    const auto gateLock = &VoiceOverseer::toggleGateLockOnVoice;
    // Voice 2 starts MUTED; each toggle takes the state in the next row.
    const struct {
        const char* toggle;
        void (VoiceOverseer::*operation)(std::int32_t);
        VoiceState after;
    } steps[] = {
        {"gate lock", gateLock, VoiceState::GATE},  // a muted voice is gate-locked and mixed again
        {"mute", mute, VoiceState::MUTED},          // a gate-locked voice is muted...
        {"mute", mute, VoiceState::ACTIVE},         // ...and then active, not locked
        {"gate lock", gateLock, VoiceState::GATE}, {"gate lock", gateLock, VoiceState::ACTIVE},
    };
    // The rows build on one another, so their order is part of the test: MUTED, GATE, MUTED,
    // ACTIVE, GATE, ACTIVE.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.toggle);
        (voices.*step.operation)(2);
        EXPECT_EQ(voice(2).state(), step.after);
        ASSERT_TRUE(snapshot(2));
        EXPECT_EQ(snapshot(2)->voiceState, step.after);
    }

    // Compared after each failing call to show that a bad index throws before any snapshot is
    // touched; 8 and -1 lie just past either end.
    const auto stored = voices.snapshots();
    for (const auto operation : {mute, gateLock})
        for (const int index : {8, -1}) {
            EXPECT_THROW((voices.*operation)(index), std::out_of_range) << index;
            EXPECT_EQ(voices.snapshots(), stored) << index;
        }
}

TEST_F(VoiceModes, ALockedVoiceIgnoresNoteOffsAndUnlockingReleasesStandardAndSamplerNotesOnly) {
    auto oneShotSamples = std::make_shared<engine::Instrument::SampleMap>();
    oneShotSamples->insertOrAssign(64, sine(48000));
    // One note for each kind of instrument, with what unlocking should do to it: the one-shot's
    // note plays on, the other two are released.
    const struct {
        std::shared_ptr<const engine::Instrument::Instrument> instrument;
        int note;
        bool releasedByUnlock;
    } notes[] = {
        {engine::defaultSawInstrument(), 60, true},
        {std::make_shared<engine::Instrument::SamplerInstrument>(
             std::make_shared<const engine::Instrument::SampleTable>(sine(48000)), 440.0f, 0, std::nullopt),
         62, true},
        {std::make_shared<engine::Instrument::OneShotInstrument>(oneShotSamples), 64, false},
    };
    engine::Voice& v = voice(3);
    voices.toggleMuteOnVoice(3);
    ASSERT_EQ(v.state(), VoiceState::ACTIVE);
    std::vector<int> slots;
    for (const auto& n : notes) {
        // A sounding note keeps the instrument it started with, so one voice can hold all three
        // kinds at once.
        v.setInstrument(n.instrument);
        v.startNote(n.note, false);
        // Has to be read right after startNote(), before the next note chooses its own slot.
        slots.push_back(v.chosenSlot());
    }

    voices.toggleGateLockOnVoice(3);
    for (const auto& n : notes) engine::AmpInterface(mixer()).midiNoteOff(n.note);
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const auto info = v.noteInfo(slots[k]);
        // Makes sure the slot still holds the same note, since a reused slot would make the state
        // check meaningless.
        EXPECT_EQ(info.midiNote, notes[k].note);
        EXPECT_FALSE(released(info.state)) << "note " << notes[k].note << " released while locked";
    }

    // The note-offs ignored during the lock are not sent again; unlocking itself releases the
    // notes.
    voices.toggleGateLockOnVoice(3);
    EXPECT_EQ(v.state(), VoiceState::ACTIVE);
    for (std::size_t k = 0; k < slots.size(); ++k)
        EXPECT_EQ(released(v.noteInfo(slots[k]).state), notes[k].releasedByUnlock) << "note " << notes[k].note;
}

TEST_F(VoiceModes, PassDirectlyToHoldGivesAStoredSamplerEffectsInMillisecondsThenFlipsOnlyTheFlag) {
    // The loop points are given in samples and become milliseconds at 48 samples each: 24000 gives
    // 500 and 72000 gives 1500, the numbers expected below.
    voices.assignSamplerInstrumentToVoice(2, model::SamplerInstrumentSpec{sine(96000), 440.0f, 24000, 72000});
    // The voice has no effect yet, so the first toggle has to build one from the stored sampler;
    // the second finds it and changes only the flag.
    ASSERT_FALSE(voice(2).voiceEffect());
    ASSERT_EQ(pushedSnapshots().at(2).instrumentType, model::InstrumentType::SAMPLER);

    engine::SamplerEffects effects{{0.0f, 0.0f, 1.0f, 100.0f}, 500, 1500, false, false, true};
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        effects.passDirectlyToHold = flag;
        voices.togglePassDirectlyToHold(2);
        // The same effect is expected in three places: on the mixer's voice, in the stored
        // snapshot and in the pushed one.
        const engine::VoiceEffect expected{0.0f, false, effects};
        EXPECT_EQ(voice(2).voiceEffect(), expected);
        EXPECT_EQ(snapshot(2)->voiceEffect, expected);
        EXPECT_EQ(pushedSnapshots().at(2).voiceEffect, expected);
    }

    // Neither sampler effects nor a stored sampler: nothing changes.
    const auto stored = voices.snapshots();
    voices.togglePassDirectlyToHold(5);
    EXPECT_FALSE(voice(5).voiceEffect());
    EXPECT_EQ(voices.snapshots(), stored);
}

}  // namespace
}  // namespace reporters
