#include "sequences/SequencePlayer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Mixer.hpp"
#include "reporters/SequencesReporter.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace sequences {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto MIN = std::numeric_limits<std::int64_t>::min();

struct StepRow {
    std::int64_t start;
    std::int32_t rest;
    model::Step::Children children;
};

std::shared_ptr<model::Sequence> sequenceOf(const std::vector<StepRow>& rows) {
    model::Sequence::Steps steps;
    for (const StepRow& row : rows) steps.push_back(std::make_shared<model::Step>(row.start, row.children, row.rest));
    return std::make_shared<model::Sequence>(0, std::move(steps));
}

// A chord at 0 ms and one note at 1,000 ms.
const std::vector<StepRow> CHORD_THEN_NOTE{{0, 0, {{60, 500}, {64, 500}}}, {1000, 0, {{67, 250}}}};

// A player on a manual clock whose voices only write down what they are
// asked, as "<ms> on <note>", "<ms> off <note>" and "<ms> end".
class SequencePlayerTest : public ::testing::Test {
protected:
    static constexpr std::int32_t VOICE = 2;

    testsupport::TempStorage storage;
    reporters::SequencesReporter store{storage.root(), 1h};
    SequenceManager manager{store};
    testsupport::ManualScheduler clock;
    Millis origin{};
    std::mutex logMutex;
    std::condition_variable logged;
    std::vector<std::string> log;
    SequencePlayer player{
        manager,
        {[this](std::int32_t voice, std::int32_t note) { write(voice, "on " + std::to_string(note)); },
         [this](std::int32_t voice, std::int32_t note) { write(voice, "off " + std::to_string(note)); },
         [this](std::int32_t voice) { write(voice, "end"); }}};

    void SetUp() override { player.setScheduler(&clock); }

    void write(std::int32_t voice, const std::string& what) {
        EXPECT_EQ(voice, VOICE);
        std::lock_guard lock(logMutex);
        log.push_back(std::to_string((clock.now() - origin).count()) + " " + what);
        logged.notify_all();
    }
    // What was written since the last call, and the clock's origin moved to now.
    std::string take() {
        std::lock_guard lock(logMutex);
        std::string text;
        for (const std::string& entry : log) text += (text.empty() ? "" : ", ") + entry;
        log.clear();
        origin = clock.now();
        return text;
    }
    std::string stored(const std::vector<StepRow>& steps, std::string id = "s") {
        store.add({"Name", id, sequenceOf(steps)});
        return id;
    }
};

TEST_F(SequencePlayerTest, EveryStepSoundsAtItsTimeCountedFromTheLaunchAndTheLastReleaseEndsThePlayer) {
    const struct {
        const char* label;
        std::vector<StepRow> steps;
        std::optional<std::int32_t> fromStep;  // none: the whole sequence
        const char* heard;                     // over the first 3,000 ms
    } cases[] = {
        {"the whole sequence", CHORD_THEN_NOTE, std::nullopt,
         "0 on 60, 0 on 64, 500 off 60, 500 off 64, 1000 on 67, 1250 off 67, 1250 end"},
        {"a rest moves its own step only",
         {{0, 300, {{60, 500}, {64, 500}}}, {1000, 0, {{67, 250}}}},
         std::nullopt,
         "300 on 60, 300 on 64, 800 off 60, 800 off 64, 1000 on 67, 1250 off 67, 1250 end"},
        {"from step 1 its notes sound at once", CHORD_THEN_NOTE, 1, "0 on 67, 250 off 67, 250 end"},
        {"from step 0 the step's own time is the origin",
         {{100, 0, {{60, 50}}}, {300, 0, {{62, 50}}}},
         0,
         "0 on 60, 50 off 60, 200 on 62, 250 off 62, 250 end"},
        {"a later step that is earlier sounds at once",
         {{1000, 0, {{60, 100}}}, {200, 0, {{64, 100}}}},
         0,
         "0 on 60, 0 on 64, 100 off 60, 100 off 64, 100 end"},
        {"one note twice: both releases come",
         {{0, 0, {{60, 100}, {60, 400}}}},
         std::nullopt,
         "0 on 60, 0 on 60, 100 off 60, 400 off 60, 400 end"},
        {"durations of zero or less release at once",
         {{0, 0, {{60, 0}, {62, -5}}}},
         std::nullopt,
         "0 on 60, 0 on 62, 0 off 60, 0 off 62, 0 end"},
        {"no steps: the player ends at once", {}, std::nullopt, "0 end"},
        {"a step without notes ends the player at its time", {{700, 0, {}}}, std::nullopt, "700 end"},
        {"a start at the end of time never comes, rest or not", {{MAX, 5, {{60, 1}}}}, std::nullopt, ""},
        {"a difference beyond the range never comes either",
         {{MIN, 0, {{60, 1}}}, {MAX, 0, {{62, 1}}}},
         0,
         "0 on 60, 1 off 60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = stored(c.steps);
        take();
        if (c.fromStep) {
            EXPECT_EQ(player.playSequenceFromStepById(VOICE, id, *c.fromStep), StepEditOutcome::DONE);
        } else {
            EXPECT_TRUE(player.playSequenceById(VOICE, id));
        }
        clock.advance(3000ms);
        EXPECT_EQ(take(), c.heard);
        player.cancel(VOICE);
    }
    EXPECT_EQ(SequencePlayer::absoluteStartFor(model::Step(MAX, {}, 5)), MAX);
    EXPECT_EQ(SequencePlayer::absoluteStartFor(model::Step(1000, {}, -300)), 700);
}

TEST_F(SequencePlayerTest, NotesChangedBeforeTheirStepAreHeardWhileItsTimeStaysAsTheLaunchFoundIt) {
    const std::string id = stored(CHORD_THEN_NOTE);
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    clock.advance(600ms);
    take();
    ASSERT_EQ(manager.replaceStepChild(id, 1, 0, 69, 100), StepEditOutcome::DONE);
    ASSERT_EQ(manager.setRest(id, 1, 300), StepEditOutcome::DONE);
    clock.advance(1000ms);
    EXPECT_EQ(take(), "400 on 69, 500 off 69, 500 end");
}

// The owner hands the voices in (the engine does after making the player): a
// running player uses the ones of the moment from its next note on, and
// empty ones reach no voice.
TEST_F(SequencePlayerTest, VoicesHandedInLaterServeTheRunningPlayerAndEmptyOnesReachNoVoice) {
    const std::string id = stored(CHORD_THEN_NOTE);
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    clock.advance(600ms);
    EXPECT_EQ(take(), "0 on 60, 0 on 64, 500 off 60, 500 off 64");
    player.setVoices(
        {[this](std::int32_t voice, std::int32_t note) { write(voice, "new on " + std::to_string(note)); },
         [this](std::int32_t voice, std::int32_t note) { write(voice, "new off " + std::to_string(note)); },
         [this](std::int32_t voice) { write(voice, "new end"); }});
    clock.advance(1000ms);
    EXPECT_EQ(take(), "400 new on 67, 650 new off 67, 650 new end");

    player.setVoices({});
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    clock.advance(3000ms);
    EXPECT_EQ(take(), "");
}

TEST_F(SequencePlayerTest, ACancelledPlayerNeverSoundsAgainAndASecondPlayerReplacesTheFirst) {
    const std::string id = stored(CHORD_THEN_NOTE);
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    clock.advance(600ms);
    EXPECT_EQ(take(), "0 on 60, 0 on 64, 500 off 60, 500 off 64");
    EXPECT_TRUE(player.isPlaying(VOICE));
    EXPECT_TRUE(player.cancel(VOICE));
    EXPECT_FALSE(player.isPlaying(VOICE));
    EXPECT_EQ(clock.pendingCount(), 0u);  // its step and its releases are gone with it
    clock.advance(3000ms);
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(player.cancel(VOICE));

    // Replaced mid-play: the first one's pending note never sounds, nor is its
    // sounding one released by it; the second plays from its start.
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    clock.advance(200ms);
    ASSERT_TRUE(player.playSequenceById(VOICE, stored({{0, 0, {{72, 100}}}}, "other")));
    clock.advance(3000ms);
    EXPECT_EQ(take(), "0 on 60, 0 on 64, 200 on 72, 300 off 72, 300 end");

    // An id that is not stored plays nothing, but the running player is cancelled.
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    EXPECT_FALSE(player.playSequenceById(VOICE, "missing"));
    clock.advance(3000ms);
    EXPECT_EQ(take(), "");
}

TEST_F(SequencePlayerTest, IndexesAreCheckedBeforeAnythingChangesAndAOneShotStepPlaysOnceOnItsOwn) {
    const std::string id = stored(CHORD_THEN_NOTE);
    ASSERT_TRUE(player.playSequenceById(VOICE, id));
    EXPECT_THROW(player.playSequenceFromStepById(VOICE, id, -1), std::out_of_range);
    EXPECT_THROW(player.playSequenceFromStepById(8, id, 0), std::out_of_range);
    EXPECT_THROW(player.playStepOneShot(id, 0, 9), std::out_of_range);
    EXPECT_THROW(player.playStepOneShot(id, -1, VOICE), std::out_of_range);
    EXPECT_TRUE(player.isPlaying(VOICE));
    EXPECT_EQ(player.playSequenceFromStepById(VOICE, "missing", 0), StepEditOutcome::SEQUENCE_NOT_FOUND);
    EXPECT_FALSE(player.isPlaying(VOICE));  // cancelled all the same
    EXPECT_EQ(player.playSequenceFromStepById(VOICE, id, 2), StepEditOutcome::STEP_NOT_FOUND);
    EXPECT_EQ(player.playStepOneShot("missing", 0, VOICE), StepEditOutcome::SEQUENCE_NOT_FOUND);
    EXPECT_EQ(player.playStepOneShot(id, 2, VOICE), StepEditOutcome::STEP_NOT_FOUND);
    EXPECT_EQ(clock.pendingCount(), 0u);

    // The step at once, whatever its time; nothing cancels it and it ends no playback.
    ASSERT_EQ(player.playStepOneShot(id, 1, VOICE), StepEditOutcome::DONE);
    EXPECT_FALSE(player.cancel(VOICE));
    clock.advance(3000ms);
    EXPECT_EQ(take(), "0 on 67, 250 off 67");
}

// The old player's last release has run, and its end waits for the voice
// while a new player is put in place: the end must not stop the new one.
TEST_F(SequencePlayerTest, APlayerEndingAsANewOneStartsNeverStopsTheNewOne) {
    const std::string first = stored({{0, 0, {{60, 500}}}}, "first");
    const std::string second = stored({{0, 0, {{72, 100}}}}, "second");
    ASSERT_TRUE(player.playSequenceById(VOICE, first));
    clock.advance(0ms);
    std::jthread ending;
    player.withVoice(VOICE, [&] {
        ending = std::jthread([&] { clock.advance(500ms); });
        {
            std::unique_lock lock(logMutex);
            logged.wait(lock, [&] { return !log.empty() && log.back() == "500 off 60"; });
        }
        EXPECT_TRUE(player.playSequenceById(VOICE, second));
    });
    ending.join();
    EXPECT_TRUE(player.isPlaying(VOICE));
    EXPECT_EQ(take(), "0 on 60, 500 off 60, 500 on 72");
    clock.advance(100ms);
    EXPECT_EQ(take(), "100 off 72, 100 end");
}

// A real mixer played block by block, the clock moved to each block's start
// before it is rendered: step k of 50, 100 ms apart, starts in the first block
// that begins at or after k x 4,800 samples, never before, with no drift.
TEST(SequenceAudioOffline, FiftyStepsEachSoundFromTheFirstBlockAtOrAfterTheirTime) {
    constexpr std::int32_t VOICE = 3;
    constexpr int STEPS = 50;
    testsupport::TempStorage storage;
    reporters::SequencesReporter store{storage.root(), 1h};
    SequenceManager manager{store};
    testsupport::ManualScheduler clock;
    engine::Mixer mixer(std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT>{});
    // A one-shot of 1,000 samples: each note sounds from the start of its block, then silence.
    auto samples = std::make_shared<engine::Instrument::SampleMap>();
    samples->insertOrAssign(60, std::vector<float>(1000, 0.5f));
    mixer.voice(VOICE).setInstrument(std::make_shared<engine::Instrument::OneShotInstrument>(samples));
    mixer.voice(VOICE).setState(engine::VoiceState::PLAYING_SEQUENCE);
    SequencePlayer player(manager, {[&](std::int32_t v, std::int32_t note) { mixer.voice(v).startNote(note, true); },
                                    [&](std::int32_t v, std::int32_t note) { mixer.voice(v).releaseNote(note); },
                                    {}});
    player.setScheduler(&clock);

    std::vector<StepRow> steps;
    for (int k = 0; k < STEPS; ++k) steps.push_back({k * 100, 0, {{60, 50}}});
    player.play(VOICE, sequenceOf(steps));

    std::vector<float> left;
    std::array<float, engine::Mixer::INTERLEAVED_SIZE> out{};
    for (std::int64_t block = 0; block * 1024 < (STEPS * 100 + 200) * 48; ++block) {
        clock.advance(Millis(block * 1024 / 48) - clock.now());
        mixer.renderBlock(out.data());
        for (std::size_t i = 0; i < engine::BLOCK_SIZE; ++i) left.push_back(out[2 * i]);
    }
    std::vector<std::int64_t> onsets;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i] != 0.0f && (i == 0 || left[i - 1] == 0.0f)) onsets.push_back(static_cast<std::int64_t>(i));

    ASSERT_EQ(onsets.size(), static_cast<std::size_t>(STEPS));
    for (int k = 0; k < STEPS; ++k) {
        SCOPED_TRACE(k);
        const std::int64_t fromFirst = onsets[static_cast<std::size_t>(k)] - onsets[0];
        EXPECT_GE(fromFirst, k * 4800);
        EXPECT_LT(fromFirst, k * 4800 + 1024);
    }
    EXPECT_EQ(onsets[0], 0);
}

}  // namespace
}  // namespace sequences
