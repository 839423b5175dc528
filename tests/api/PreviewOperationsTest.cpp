// The preview operations through the real server on a loopback port, on a
// storage root of their own, with the preview tasks on a manual clock: the
// preview voice and its notes are looked at directly as the clock moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "api/SharedModels/PreviewMessages.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/LiveVoicesServer.hpp"

namespace {

using testsupport::sine;

using namespace std::chrono_literals;
using engine::NoteState;
using engine::VoiceState;
using engine::Instrument::StandardInstrument;
using reporters::VoiceOverseer;

// A complete request body, used both for rendering a table and for playing a single note.
const std::string SAW = R"({"nodeDescription":{"primitive":{"key":"Saw"}}})";

// A note counts as sounding until it is released. Its exit phase does not count, although the
// voice stays ACTIVE for a while after that.
bool sounding(NoteState state) { return state == NoteState::ONSET || state == NoteState::HOLD; }

// Reads the preview voice directly, so a test can tell a released note from a muted voice.
class Preview : public testsupport::LiveVoicesServer {
protected:
    // The preview voice's slots whose note `note` has not been released.
    std::vector<int> soundingSlots(int note) {
        // A list, because the same MIDI note can occupy more than one slot when previews overlap.
        std::vector<int> slots;
        for (int slot = 0; slot < engine::Voice::NOTE_SLOTS; ++slot) {
            const auto info = preview().noteInfo(slot);
            if (info.midiNote == note && sounding(info.state)) slots.push_back(slot);
        }
        return slots;
    }
    bool isSounding(int slot) { return sounding(preview().noteInfo(slot).state); }
};

TEST_F(Preview, MakeWaveTableAnswersTheFramesAndLoadsThePreviewVoiceAndABadDiagramChangesNothing) {
    EXPECT_EQ(post("/makeWaveTable", "{}").status, 400);

    const std::size_t framesBefore = frames().size();
    const auto reply = post("/makeWaveTable", SAW);
    ASSERT_EQ(reply.status, 200);
    const auto answer = codec::json::decode<api::MakeWaveTableResponse>(reply.body);
    EXPECT_TRUE(answer.isSuccessful);
    EXPECT_FALSE(answer.error);
    ASSERT_TRUE(answer.waveTable);
    const auto& table = *answer.waveTable;
    // The instrument loaded into the voice is the yardstick for the answer's frames. Holding the
    // pointer also lets the end of the test check by identity that a failed request did not
    // replace it.
    const auto shown = std::dynamic_pointer_cast<const StandardInstrument>(preview().instrument());
    ASSERT_TRUE(shown);
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    // Loading activates the voice but starts no note; that is left to the play requests.
    EXPECT_TRUE(soundingSlots(60).empty());
    const std::size_t onset = shown->onsetFrames()->size(), hold = shown->holdFrames()->size();
    ASSERT_EQ(table.onset, static_cast<int>(onset));
    ASSERT_EQ(table.hold, static_cast<int>(hold));
    ASSERT_EQ(table.waveTable.size(), onset + hold + shown->exitFrames()->size());
    // Onset, hold and exit, in that order.
    const auto same = [](const std::vector<float>& shownFrame, const engine::Instrument::FramePtr& frame) {
        // The form of equal with both ends also fails when the lengths differ.
        return std::equal(shownFrame.begin(), shownFrame.end(), frame->begin(), frame->end());
    };
    EXPECT_TRUE(same(table.waveTable.front(), shown->onsetFrames()->front()));
    EXPECT_TRUE(same(table.waveTable[onset], shown->holdFrames()->front()));
    EXPECT_TRUE(same(table.waveTable.back(), shown->exitFrames()->back()));
    // Frames play at 64 per second, and the exit is left out of the life. 64 frames give 1000 ms;
    // 65 would give 1015.625, cut to 1015.
    const auto lifeMs = static_cast<std::int64_t>(static_cast<float>(onset + hold) * 1000.0f / 64.0f);
    EXPECT_EQ(engine.stores().voices.previewDurationMs.load(), lifeMs);
    EXPECT_EQ(frames().size(), framesBefore);  // nothing pushed

    // A node with neither a primitive nor a transformation does not render.
    preview().setState(VoiceState::MUTED);
    // The voice was muted just before, so a failing request that still activated it would be seen.
    EXPECT_EQ(post("/makeWaveTable", R"({"nodeDescription":{}})").status, 500);
    EXPECT_EQ(preview().instrument(), shown);
    EXPECT_EQ(preview().state(), VoiceState::MUTED);
    EXPECT_EQ(engine.stores().voices.previewDurationMs.load(), lifeMs);
}

TEST_F(Preview, ASingleNoteLifeOfTenOnsetAndFiftyFourHoldFramesIsReleasedAtOneSecondAndMutedAtOneAndAHalf) {
    const engine::Instrument::FramePtr frame = engine::StandardInstrumentConstruction::Sine().generateFrame();
    // Ten onset and 54 hold frames make 64, which is exactly one second. The single exit frame
    // does not lengthen it.
    const auto instrument = std::make_shared<const StandardInstrument>(
        engine::StandardInstrumentConstruction::InstrumentMaker::makeFromTables(
            engine::Instrument::FrameImage(10, frame), engine::Instrument::FrameImage(54, frame),
            engine::Instrument::FrameImage(1, frame), {}));
    engine.stores().voices.playSingleNoteLife(instrument);
    EXPECT_EQ(preview().instrument(), instrument);
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    // Runs what is already due without moving time on, before the note's slot is looked up.
    clock.advance(0ms);
    const auto slots = soundingSlots(60);
    ASSERT_EQ(slots.size(), 1u);

    // The steps are relative and add up to 999, 1000, 1499 and 1500 ms. Each deadline is checked
    // one millisecond early and again on time, with the mute 500 ms after the release.
    const struct {
        std::chrono::milliseconds step;
        bool sounding;
        VoiceState state;
    } timeline[] = {
        {999ms, true, VoiceState::ACTIVE},  // 999 ms
        {1ms, false, VoiceState::ACTIVE},   // 1,000 ms: released
        {499ms, false, VoiceState::ACTIVE},
        {1ms, false, VoiceState::MUTED},  // 1,500 ms
    };
    for (const auto& t : timeline) {
        clock.advance(t.step);
        SCOPED_TRACE(clock.now().count());
        EXPECT_EQ(isSounding(slots[0]), t.sounding);
        EXPECT_EQ(preview().state(), t.state);
    }
    // No task is left behind that could touch a later preview.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(Preview, ASecondSingleNoteLifeCancelsTheFirstWhoseNoteSoundsUntilTheSecondReleasesEveryNote) {
    ASSERT_EQ(post("/makeWaveTable", SAW).status, 200);
    const std::int64_t lifeMs = engine.stores().voices.previewDurationMs.load();
    // The second note starts 10 ms after the first and must do so while the first is still within
    // its life.
    ASSERT_GT(lifeMs, 10);

    expectSuccess("/singleNoteLife", "{}");  // the wave table's instrument for its note length
    clock.advance(0ms);
    const auto first = soundingSlots(60);
    ASSERT_EQ(first.size(), 1u);
    clock.advance(10ms);
    expectSuccess("/singleNoteLife", SAW);  // a new rendering of the same diagram
    clock.advance(0ms);
    ASSERT_EQ(soundingSlots(60).size(), 2u);

    // With a life of L, the first would have been released at L, and this is L + 9. Both notes
    // still sound because the second request cancelled that release; its own comes at L + 10 and
    // ends both.
    clock.advance(std::chrono::milliseconds(lifeMs - 1));  // past the first's own release
    EXPECT_TRUE(isSounding(first[0]));
    EXPECT_EQ(soundingSlots(60).size(), 2u);
    clock.advance(1ms);
    EXPECT_TRUE(soundingSlots(60).empty());
    clock.advance(499ms);
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    // Completes the 500 ms after the release, at L + 510.
    clock.advance(1ms);
    EXPECT_EQ(preview().state(), VoiceState::MUTED);
}

TEST_F(Preview, TwoStopsTwoHundredMsApartMuteHalfASecondAfterTheSecond) {
    engine.stores().voices.playPreviewNote(engine::defaultSawInstrument(), 60);
    ASSERT_EQ(soundingSlots(60).size(), 1u);
    expectSuccess("/stopPreview", "{}");
    EXPECT_TRUE(soundingSlots(60).empty());
    clock.advance(200ms);
    expectSuccess("/stopPreview", "{}");
    // The clock stands at 699 ms. The mute of the first stop was due at 500, so an ACTIVE voice
    // shows that the second stop replaced it with one at 700.
    clock.advance(499ms);
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    clock.advance(1ms);
    EXPECT_EQ(preview().state(), VoiceState::MUTED);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(Preview, PlayPreviewSoundsACachedInstrumentUntilAStopAndAPreviewAfterAStopIsNotCut) {
    // The returned id is what the requests below pass as cacheId.
    const std::string id = engine.stores().collection.addSampler(
        "S", std::make_shared<const engine::Instrument::SampleTable>(sine(48000)), 440.0f, 0, std::nullopt);

    // Not cached, at a fresh start: answered with success, and the muted voice ignores the note.
    expectSuccess("/playPreview", R"({"cacheId":"nothing","instrumentType":"SAMPLER"})");
    EXPECT_EQ(preview().state(), VoiceState::MUTED);
    EXPECT_TRUE(soundingSlots(60).empty());
    // Cached, but not of the kind asked for: the same.
    expectSuccess("/playPreview", R"({"cacheId":")" + id + R"(","instrumentType":"ONE_SHOT"})");
    EXPECT_EQ(preview().state(), VoiceState::MUTED);

    // Names the note explicitly. The request near the end leaves it out and gets note 60.
    expectSuccess("/playPreview", R"({"cacheId":")" + id + R"(","instrumentType":"SAMPLER","midiNote":81})");
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    const auto sampler = std::dynamic_pointer_cast<const engine::Instrument::SamplerInstrument>(preview().instrument());
    ASSERT_TRUE(sampler);
    EXPECT_EQ(sampler->fundamentalHz(), 440.0f);
    EXPECT_EQ(soundingSlots(81).size(), 1u);
    clock.advance(5000ms);  // nothing ends it but a stop
    EXPECT_EQ(soundingSlots(81).size(), 1u);

    expectSuccess("/stopPreview", "{}");
    EXPECT_TRUE(soundingSlots(81).empty());
    // The mute from the stop is still 300 ms away when the next preview begins.
    clock.advance(200ms);
    expectSuccess("/playPreview", R"({"cacheId":")" + id + R"(","instrumentType":"SAMPLER"})");
    clock.advance(1000ms);
    // At 1,200 ms after the stop, a mute that had not been cancelled would long since have
    // silenced the new preview.
    EXPECT_EQ(preview().state(), VoiceState::ACTIVE);
    EXPECT_EQ(soundingSlots(60).size(), 1u);
    // The cancelled mute is gone, and playing a cached instrument has scheduled no end of its own.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

}  // namespace
