// Mute, gate lock and the sampler's start at its sustain loop, through the
// real server on a loopback port and an engine's own voice store and mixer, on
// a storage root of their own; pushes are read from a real "/ws" client.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/LiveVoicesServer.hpp"

namespace {

using testsupport::sine;

using engine::NoteState;
using engine::VoiceState;
using reporters::VoiceOverseer;

std::string voiceIndexBody(int voice) { return R"({"voiceIndex":)" + std::to_string(voice) + "}"; }

bool released(NoteState state) { return state == NoteState::EXIT || state == NoteState::OFF; }

using VoiceModes = testsupport::LiveVoicesServer;

TEST_F(VoiceModes, MutingVoiceOneAtAFreshStartSpreadsThePansAndStoresOnlyItsSnapshot) {
    const std::size_t before = frames().size();
    expectSuccess("/toggleMute", voiceIndexBody(1));
    EXPECT_EQ(voice(1).state(), VoiceState::ACTIVE);
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() > before; }));
    const auto shown = pushedSnapshots();
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown[1].voiceState, VoiceState::ACTIVE);
    EXPECT_NEAR(shown[1].panBias, 1.0f / 6.0f, 1e-6f);
    // Voice 0 has no stored snapshot: it is shown by its default one.
    EXPECT_EQ(shown[0].voiceState, VoiceState::ACTIVE);
    EXPECT_EQ(shown[0].panBias, 0.0f);
    EXPECT_NEAR(voice(0).pan(), -1.0f / 6.0f, 1e-6f);

    engine.stores().voices.flush();
    const auto stored = codec::json::decode<VoiceOverseer::SnapshotMap>(testsupport::readFile(library.file("voices")));
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored.contains("1"));
    EXPECT_EQ(stored.at("1").voiceState, VoiceState::ACTIVE);
}

TEST_F(VoiceModes, MuteAndGateLockMoveTheVoiceAndItsSnapshotAndAVoiceOutsideZeroToSevenFails) {
    // Voice 2 starts MUTED; each toggle takes the state in the next row.
    const struct {
        const char* path;
        VoiceState after;
    } steps[] = {
        {"/toggleGateLock", VoiceState::GATE},  // a muted voice is gate-locked and mixed again
        {"/toggleMute", VoiceState::MUTED},     // a gate-locked voice is muted...
        {"/toggleMute", VoiceState::ACTIVE},    // ...and then active, not locked
        {"/toggleGateLock", VoiceState::GATE}, {"/toggleGateLock", VoiceState::ACTIVE},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        expectSuccess(step.path, voiceIndexBody(2));
        EXPECT_EQ(voice(2).state(), step.after);
        ASSERT_TRUE(snapshot(2));
        EXPECT_EQ(snapshot(2)->voiceState, step.after);
    }

    const auto stored = engine.stores().voices.snapshots();
    for (const char* path : {"/toggleMute", "/toggleGateLock"})
        for (const int index : {8, -1}) {
            EXPECT_EQ(post(path, voiceIndexBody(index)).status, 500) << path << " " << index;
            EXPECT_EQ(engine.stores().voices.snapshots(), stored) << path << " " << index;
        }
}

TEST_F(VoiceModes, ALockedVoiceIgnoresNoteOffsAndUnlockingReleasesStandardAndSamplerNotesOnly) {
    auto oneShotSamples = std::make_shared<engine::Instrument::SampleMap>();
    oneShotSamples->insertOrAssign(64, sine(48000));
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
    expectSuccess("/toggleMute", voiceIndexBody(3));
    ASSERT_EQ(v.state(), VoiceState::ACTIVE);
    std::vector<int> slots;
    for (const auto& n : notes) {
        v.setInstrument(n.instrument);
        v.startNote(n.note, false);
        slots.push_back(v.chosenSlot());
    }

    expectSuccess("/toggleGateLock", voiceIndexBody(3));
    for (const auto& n : notes) post("/midiNoteOff", R"({"note":)" + std::to_string(n.note) + "}");
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const auto info = v.noteInfo(slots[k]);
        EXPECT_EQ(info.midiNote, notes[k].note);
        EXPECT_FALSE(released(info.state)) << "note " << notes[k].note << " released while locked";
    }

    expectSuccess("/toggleGateLock", voiceIndexBody(3));
    EXPECT_EQ(v.state(), VoiceState::ACTIVE);
    for (std::size_t k = 0; k < slots.size(); ++k)
        EXPECT_EQ(released(v.noteInfo(slots[k]).state), notes[k].releasedByUnlock) << "note " << notes[k].note;
}

TEST_F(VoiceModes, PassDirectlyToHoldGivesAStoredSamplerEffectsInMillisecondsThenFlipsOnlyTheFlag) {
    VoiceOverseer& voices = engine.stores().voices;
    voices.assignSamplerInstrumentToVoice(2, model::SamplerInstrumentSpec{sine(96000), 440.0f, 24000, 72000});
    ASSERT_FALSE(voice(2).voiceEffect());
    // The assignment's own push has arrived: the frames counted below follow it.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return pushedSnapshots()[2].instrumentType == model::InstrumentType::SAMPLER; }));

    engine::SamplerEffects effects{{0.0f, 0.0f, 1.0f, 100.0f}, 500, 1500, false, false, true};
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        effects.passDirectlyToHold = flag;
        voices.togglePassDirectlyToHold(2);
        const engine::VoiceEffect expected{0.0f, false, effects};
        EXPECT_EQ(voice(2).voiceEffect(), expected);
        EXPECT_EQ(snapshot(2)->voiceEffect, expected);
        // The assignment's own push may still be on its way: wait for this one.
        EXPECT_TRUE(testsupport::waitUntil([&] { return pushedSnapshots()[2].voiceEffect == expected; }));
    }

    // Neither sampler effects nor a stored sampler: nothing changes.
    const auto stored = voices.snapshots();
    voices.togglePassDirectlyToHold(5);
    EXPECT_FALSE(voice(5).voiceEffect());
    EXPECT_EQ(voices.snapshots(), stored);
}

}  // namespace
