#include "engine/Instrument/StandardInstrument.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PlaybackTestUtil.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {
namespace {

using testing_util::constantFrame;
using testing_util::markedFrames;
using testing_util::repeated;

constexpr float NEAR = 1e-5f;

TEST(StandardInstrumentTest, KeepsTheThreeImagesWithoutCopying) {
    const auto frame = silentFrame();
    const auto onset = std::make_shared<const FrameImage>(FrameImage{frame, frame, frame});
    const auto hold = std::make_shared<const FrameImage>(FrameImage{frame});
    const auto exit = std::make_shared<const FrameImage>(FrameImage{});
    const StandardInstrument instrument(onset, hold, exit);
    EXPECT_EQ(instrument.onsetFrames, onset);
    EXPECT_EQ(instrument.holdFrames, hold);
    EXPECT_EQ(instrument.exitFrames, exit);
    EXPECT_EQ(instrument.onsetFrameCount, 3);
    EXPECT_EQ(instrument.exitFrameCount, 0);
    EXPECT_EQ(instrument.noteState(), NoteState::OFF);

    const StandardInstrument copy = instrument;  // copies share the images
    EXPECT_EQ(copy.holdFrames, hold);
}

TEST(StandardInstrumentTest, MissingImagesAreEmpty) {
    const StandardInstrument instrument(nullptr, nullptr, nullptr);
    ASSERT_TRUE(instrument.onsetFrames && instrument.holdFrames && instrument.exitFrames);
    EXPECT_TRUE(instrument.holdFrames->empty());
    const StandardInstrument fromValues(FrameImage{silentFrame()}, FrameImage{}, FrameImage{});
    EXPECT_EQ(fromValues.onsetFrameCount, 1);
}

TEST(StandardInstrumentTest, CloneSharesTheImagesAndStartsOff) {
    const auto templ = testing_util::constantInstrument(0.5f, 2, 3, 4);
    templ->initializeInNote(60, nullptr);
    const auto clone = templ->clone();
    const auto& standard = dynamic_cast<const StandardInstrument&>(*clone);
    EXPECT_EQ(standard.onsetFrames, templ->onsetFrames);
    EXPECT_EQ(standard.holdFrames, templ->holdFrames);
    EXPECT_EQ(standard.exitFrames, templ->exitFrames);
    EXPECT_EQ(clone->noteState(), NoteState::OFF);
    EXPECT_EQ(clone->getMonoBuffer(), Block{});
}

TEST(StandardInstrumentTest, AnInstrumentWithAnEmptyImageNeverSounds) {
    StandardInstrument instrument(repeated(1, 1.0f), FrameImage{}, repeated(1, 1.0f));
    EXPECT_FALSE(instrument.isPlayable());
    instrument.initializeInNote(69, nullptr);
    EXPECT_EQ(instrument.noteState(), NoteState::OFF);
    EXPECT_EQ(instrument.getMonoBuffer(), Block{});
    EXPECT_TRUE(StandardInstrument(repeated(1, 1.0f), repeated(1, 1.0f), repeated(1, 1.0f)).isPlayable());
    EXPECT_FALSE(StandardInstrument(repeated(1, 1.0f), FrameImage{nullptr}, repeated(1, 1.0f)).isPlayable());
}

TEST(StandardInstrumentTest, PitchFollowsTheMidiNote) {
    StandardInstrument a4 = *testing_util::sineInstrument();
    a4.initializeInNote(69, nullptr);
    EXPECT_NEAR(a4.phaseIncrement(), 37.546667f, 1e-5f);
    StandardInstrument a5 = a4;
    a5.initializeInNote(81, nullptr);
    EXPECT_EQ(a5.phaseIncrement(), 2.0f * a4.phaseIncrement());
    StandardInstrument a3 = a4;
    a3.initializeInNote(57, nullptr);
    EXPECT_EQ(a3.phaseIncrement(), 0.5f * a4.phaseIncrement());
}

// One second of note 69 on a sine frame holds 440 periods.
TEST(StandardInstrumentTest, Note69SoundsAt440Hz) {
    StandardInstrument note = *testing_util::sineInstrument();
    note.initializeInNote(69, nullptr);
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(SAMPLE_RATE) + 1) {
        const Block& block = note.getMonoBuffer();
        out.insert(out.end(), block.begin(), block.end());
    }
    int rising = 0;
    for (int k = 1; k <= SAMPLE_RATE; ++k)
        if (out[static_cast<std::size_t>(k - 1)] < 0.0f && out[static_cast<std::size_t>(k)] >= 0.0f) ++rising;
    EXPECT_NEAR(rising, 440, 1);
}

// Onset frames hold 1, hold frames 2: the first block tells which image plays.
TEST(StandardInstrumentTest, ShortOnsetsAreSkippedOnBlockBoundaries) {
    struct Case {
        std::size_t onsetFrames;
        int onsetBlocks;
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{5, 2}}) {
        StandardInstrument note(repeated(c.onsetFrames, 1.0f), repeated(4, 2.0f), repeated(4, 3.0f));
        note.initializeInNote(60, nullptr);
        for (int b = 0; b < c.onsetBlocks; ++b) {
            EXPECT_NEAR(note.getMonoBuffer()[0], 1.0f, NEAR) << c.onsetFrames << " block " << b;
            EXPECT_EQ(note.noteState(), NoteState::ONSET);
        }
        EXPECT_NEAR(note.getMonoBuffer()[0], 2.0f, NEAR) << c.onsetFrames;
        EXPECT_EQ(note.noteState(), NoteState::HOLD) << c.onsetFrames;
    }
}

TEST(StandardInstrumentTest, ShortExitsFallSilentOnBlockBoundaries) {
    struct Case {
        std::size_t exitFrames;
        int soundingBlocks;
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 1}}) {
        StandardInstrument note(repeated(1, 1.0f), repeated(1, 2.0f), repeated(c.exitFrames, 3.0f));
        note.initializeInNote(60, nullptr);
        note.getMonoBuffer();
        note.release();
        EXPECT_EQ(note.noteState(), NoteState::EXIT);
        for (int b = 0; b < c.soundingBlocks; ++b) {
            EXPECT_NE(note.getMonoBuffer()[0], 0.0f);
            EXPECT_EQ(note.noteState(), NoteState::EXIT);
        }
        EXPECT_EQ(note.getMonoBuffer(), Block{}) << c.exitFrames;
        EXPECT_EQ(note.noteState(), NoteState::OFF) << c.exitFrames;
    }
}

// Hold frame k holds 10 + k: the snapshot's level tells which frames it
// blended and with which weights; the first exit sample is the snapshot alone.
TEST(StandardInstrumentTest, ReleaseSnapshotsTheFramesAtTheReleasePosition) {
    struct Case {
        std::size_t holdFrames;
        float first;
        float second;
    };
    // Two blocks into the hold image the position is about 2.73.
    for (const Case c : {Case{5, 12.0f, 13.0f}, Case{3, 12.0f, 10.0f}}) {
        StandardInstrument note(repeated(1, 1.0f), markedFrames(c.holdFrames, 10.0f), repeated(30, 50.0f));
        note.initializeInNote(60, nullptr);
        note.getMonoBuffer();
        note.getMonoBuffer();
        const float position = note.imagePosition();
        ASSERT_GT(position, 2.0f);
        ASSERT_LT(position, 3.0f);
        const float t = position - 2.0f;
        note.release();
        const Block& block = note.getMonoBuffer();
        EXPECT_NEAR(block[0], t * c.second + (1.0f - t) * c.first, 1e-4f) << c.holdFrames;
    }
}

TEST(StandardInstrumentTest, ReleaseDuringOnsetSnapshotsTheOnset) {
    StandardInstrument note(markedFrames(10, 0.0f), repeated(2, 100.0f), repeated(30, 50.0f));
    note.initializeInNote(60, nullptr);
    note.getMonoBuffer();  // position ~1.37: between onset frames 1 and 2
    const float t = note.imagePosition() - 1.0f;
    note.release();
    EXPECT_NEAR(note.getMonoBuffer()[0], t * 2.0f + (1.0f - t) * 1.0f, 1e-4f);
}

// The crossfade from the snapshot (level 10) into the exit image (level 50)
// lasts 16 image frames: 12,000 samples at speed 1, 1,500 at speed 8.
TEST(StandardInstrumentTest, ReleaseSpeedShortensTheCrossfade) {
    struct Case {
        int accelerations;
        float speed;
        std::size_t fadeSamples;
    };
    for (const Case c : {Case{0, 1.0f, 12000}, Case{1, 2.0f, 6000}, Case{3, 8.0f, 1500}, Case{5, 8.0f, 1500}}) {
        StandardInstrument note(repeated(1, 10.0f), repeated(1, 10.0f), repeated(100, 50.0f));
        note.initializeInNote(60, nullptr);
        note.getMonoBuffer();
        note.release();
        for (int a = 0; a < c.accelerations; ++a) note.accelerateRelease();
        EXPECT_EQ(note.releaseSpeed(), c.speed);
        EXPECT_EQ(note.isAccelerating(), c.accelerations > 0);
        std::vector<float> out;
        while (out.size() < c.fadeSamples + 2048) {
            const Block& block = note.getMonoBuffer();
            out.insert(out.end(), block.begin(), block.end());
        }
        EXPECT_NEAR(out[0], 10.0f, NEAR);
        EXPECT_LT(out[c.fadeSamples - 100], 49.8f) << c.speed;
        EXPECT_NEAR(out[c.fadeSamples + 20], 50.0f, NEAR) << c.speed;
        EXPECT_NEAR(out[c.fadeSamples / 2], 30.0f, 0.1f) << c.speed;  // halfway, half each
    }
}

TEST(StandardInstrumentTest, ReleaseNeverRevivesAnEndedOrReleasingNote) {
    StandardInstrument note(repeated(1, 1.0f), repeated(1, 2.0f), repeated(40, 3.0f));
    note.release();  // never started
    EXPECT_EQ(note.noteState(), NoteState::OFF);

    note.initializeInNote(60, nullptr);
    note.getMonoBuffer();
    note.release();
    note.getMonoBuffer();
    const float position = note.imagePosition();
    note.release();  // ignored in EXIT: no new snapshot, the exit runs on
    note.getMonoBuffer();
    EXPECT_GT(note.imagePosition(), position);
    while (note.noteState() != NoteState::OFF) note.getMonoBuffer();
    note.release();
    EXPECT_EQ(note.noteState(), NoteState::OFF);
    EXPECT_EQ(note.getMonoBuffer(), Block{});
}

TEST(StandardInstrumentTest, FlangeSetsWhereTheUnisonCopiesStart) {
    StandardInstrument note = *testing_util::sineInstrument();
    VoiceEffect effect;
    effect.flange = 1.0f;
    note.initializeInNote(69, &effect);
    EXPECT_EQ(note.unisonPositions(), (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));

    effect.flange = 0.0f;
    note.initializeInNote(69, &effect);
    const float period = 4096.0f / note.phaseIncrement();
    EXPECT_NEAR(note.unisonPositions()[1], period / 4.0f, 1e-3f);
    EXPECT_NEAR(note.unisonPositions()[3], 3.0f * period / 4.0f, 1e-3f);

    note.initializeInNote(69, nullptr);  // without an effect the offsets stay
    EXPECT_NEAR(note.unisonPositions()[3], 3.0f * period / 4.0f, 1e-3f);
}

// Over 60 blocks every unison copy drifts by more than a period and wraps;
// reading the tape before and after the block, and the wrap itself, must
// keep each copy a continuous sine (neighbouring samples of a unit sine at
// about 440 Hz differ by less than 0.065).
TEST(StandardInstrumentTest, UnisonCopiesRunContinuouslyAcrossBlocksAndWraps) {
    for (const float flange : {0.0f, 0.6f, 1.0f}) {
        StandardInstrument note = *testing_util::sineInstrument();
        VoiceEffect effect;
        effect.flange = flange;
        note.initializeInNote(69, &effect);
        const float period = 4096.0f / note.phaseIncrement();
        std::array<float, 4> last{};
        std::array<int, 4> wraps{};
        float worstStep = 0.0f;
        for (int b = 0; b < 60; ++b) {
            note.getMonoBuffer();
            const std::array<float, 4> before = note.unisonPositions();
            const UnisonBlocks& copies = note.getUnisonBuffers();
            for (std::size_t c = 0; c < 4; ++c) {
                const float drift = (StandardInstrument::UNISON_DETUNE[c] - 1.0f) * 1024.0f;
                if (std::fabs(note.unisonPositions()[c] - (before[c] + drift)) > 1.0f) ++wraps[c];
                EXPECT_LT(std::fabs(note.unisonPositions()[c]), period);
                for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
                    if (b > 0 || j > 0)
                        worstStep = std::max(worstStep, std::fabs(copies[c][j] - (j == 0 ? last[c] : copies[c][j - 1])));
                }
                last[c] = copies[c][BLOCK_SIZE - 1];
            }
        }
        EXPECT_LT(worstStep, 0.065f) << "flange " << flange;
        for (std::size_t c = 0; c < 4; ++c) EXPECT_GE(wraps[c], 1) << "copy " << c;
    }
}

// Pitches far outside the MIDI range (which voices never start) still read
// only inside the images.
TEST(StandardInstrumentTest, ExtremePitchesStayInsideTheImages) {
    for (const std::int32_t note : {std::numeric_limits<std::int32_t>::min(), -100000, 1000,
                                    std::numeric_limits<std::int32_t>::max()}) {
        StandardInstrument instrument(markedFrames(3, 0.0f), markedFrames(2, 5.0f), markedFrames(3, 9.0f));
        VoiceEffect effect;
        instrument.initializeInNote(note, &effect);
        for (int b = 0; b < 3; ++b) {
            instrument.getMonoBuffer();
            instrument.getUnisonBuffers();
        }
        instrument.release();
        instrument.getMonoBuffer();
        SUCCEED() << note;
    }
}

}  // namespace
}  // namespace engine::Instrument
