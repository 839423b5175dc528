/*
 * Plays small made-up instruments block by block and checks their sound, state and positions
 * through onset, hold, exit and silence. The early tests use frames with constant or numbered
 * levels, so that a sample's value shows which image and frames it came from. The later ones
 * compare the output bit for bit, first with ReferenceNote, a plain model that repeats the
 * arithmetic sample by sample, then between the wide and plain code paths. A note runs in a fixed
 * order: initializeInNote, then per block getMonoBuffer followed by getUnisonBuffers, with release
 * between blocks. The switches for wide copies are static, so tests that change them set them on
 * again.
 */
#include "engine/Instrument/StandardInstrument.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PlaybackTestUtil.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {
namespace {

using testing_util::constantFrame;
using testing_util::markedFrames;
using testing_util::repeated;

// Tolerance for levels that should be exact but pass through interpolation weights, which may
// round in the last digits.
constexpr float NEAR = 1e-5f;

TEST(StandardInstrumentTest, KeepsTheThreeImagesWithoutCopying) {
    const auto frame = silentFrame();
    const auto onset = std::make_shared<const FrameImage>(FrameImage{frame, frame, frame});
    const auto hold = std::make_shared<const FrameImage>(FrameImage{frame});
    const auto exit = std::make_shared<const FrameImage>(FrameImage{});
    const StandardInstrument instrument(onset, hold, exit);
    // Comparing shared pointers compares addresses, so a deep copy with equal frames would fail
    // here.
    EXPECT_EQ(instrument.onsetFrames(), onset);
    EXPECT_EQ(instrument.holdFrames(), hold);
    EXPECT_EQ(instrument.exitFrames(), exit);
    EXPECT_EQ(instrument.onsetFrames()->size(), 3u);
    EXPECT_EQ(instrument.exitFrames()->size(), 0u);
    EXPECT_EQ(instrument.noteState(), NoteState::OFF);

    const StandardInstrument copy = instrument;  // copies share the images
    EXPECT_EQ(copy.holdFrames(), hold);
}

TEST(StandardInstrumentTest, MissingImagesAreEmpty) {
    const StandardInstrument instrument(nullptr, nullptr, nullptr);
    // A null image must come back as a valid pointer to an empty image, so callers can dereference
    // it without a check.
    ASSERT_TRUE(instrument.onsetFrames() && instrument.holdFrames() && instrument.exitFrames());
    EXPECT_TRUE(instrument.holdFrames()->empty());
    const StandardInstrument fromValues(FrameImage{silentFrame()}, FrameImage{}, FrameImage{});
    EXPECT_EQ(fromValues.onsetFrames()->size(), 1u);
}

TEST(StandardInstrumentTest, CloneSharesTheImagesAndStartsOff) {
    const auto templ = testing_util::constantInstrument(0.5f, 2, 3, 4);
    // The template is put into a note first, so that the clone has a running state it could
    // wrongly inherit.
    templ->initializeInNote(60, nullptr);
    const auto clone = templ->clone();
    const auto& standard = dynamic_cast<const StandardInstrument&>(*clone);
    EXPECT_EQ(standard.onsetFrames(), templ->onsetFrames());
    EXPECT_EQ(standard.holdFrames(), templ->holdFrames());
    EXPECT_EQ(standard.exitFrames(), templ->exitFrames());
    EXPECT_EQ(clone->noteState(), NoteState::OFF);
    // Block{} is zero-filled, so this asks for exact silence and not just a low level.
    EXPECT_EQ(clone->getMonoBuffer(), Block{});
}

TEST(StandardInstrumentTest, AnInstrumentWithAnEmptyImageNeverSounds) {
    // Just the hold image is empty here: one missing image is enough to keep the note from
    // starting, even though onset and exit have frames.
    StandardInstrument instrument(repeated(1, 1.0f), FrameImage{}, repeated(1, 1.0f));
    EXPECT_FALSE(instrument.isPlayable());
    instrument.initializeInNote(69, nullptr);
    EXPECT_EQ(instrument.noteState(), NoteState::OFF);
    EXPECT_EQ(instrument.getMonoBuffer(), Block{});
    EXPECT_TRUE(StandardInstrument(repeated(1, 1.0f), repeated(1, 1.0f), repeated(1, 1.0f)).isPlayable());
    // This image has one entry, but the entry is a null frame. A check of the image size alone
    // would accept it.
    EXPECT_FALSE(StandardInstrument(repeated(1, 1.0f), FrameImage{nullptr}, repeated(1, 1.0f)).isPlayable());
}

TEST(StandardInstrumentTest, PitchFollowsTheMidiNote) {
    StandardInstrument a4 = *testing_util::sineInstrument();
    a4.initializeInNote(69, nullptr);
    // Samples of a 4096-sample frame passed per output sample: 440 * 4096 / 48000 = 37.546667.
    EXPECT_NEAR(a4.phaseIncrement(), 37.546667f, 1e-5f);
    StandardInstrument a5 = a4;
    a5.initializeInNote(81, nullptr);
    // Exact equality is meant: twelve notes up give an exponent of exactly 1, and multiplying a
    // float by 2 loses no bits. The same holds for the half below.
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
    // One sample more than a second, because the loop below compares sample k with k - 1 and runs
    // up to k = SAMPLE_RATE.
    while (out.size() < static_cast<std::size_t>(SAMPLE_RATE) + 1) {
        const Block& block = note.getMonoBuffer();
        out.insert(out.end(), block.begin(), block.end());
    }
    int rising = 0;
    for (int k = 1; k <= SAMPLE_RATE; ++k)
        if (out[static_cast<std::size_t>(k - 1)] < 0.0f && out[static_cast<std::size_t>(k)] >= 0.0f) ++rising;
    // One period lasts about 109.09 samples, so the count may be off by one depending on where the
    // window cuts the first and last period.
    EXPECT_NEAR(rising, 440, 1);
}

// Onset frames hold 1, hold frames 2: the first block tells which image plays.
TEST(StandardInstrumentTest, ShortOnsetsAreSkippedOnBlockBoundaries) {
    struct Case {
        std::size_t onsetFrames;
        int onsetBlocks;
    };
    // A block advances 1024 / 750, about 1.37 frames, and the onset ends once the position is
    // within that distance of its last frame. With 3 frames the limit is 2 - 1.37 = 0.63: position
    // 0 plays, 1.37 does not. With 5 frames it is 2.63, so 0 and 1.37 play and 2.73 does not. With
    // 1 or 2 frames the limit is below 0 and no block plays.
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
        // With a one-frame onset this first block already plays the hold image, so the release
        // below starts from HOLD.
        note.getMonoBuffer();
        note.release();
        // Release itself does not end the note, even when the exit is too short to play. The step
        // to OFF comes with the next getMonoBuffer.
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
        // Must be read before release(), which sets the position back to the start of the exit
        // image.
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
    // Onset frame k holds k, while hold and exit lie far away at 100 and 50, so a snapshot taken
    // from the wrong image cannot pass for the expected 1.37.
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
    // Each call doubles the speed up to a limit of 8, so three and five calls give the same fade.
    // The samples follow from 16 frames * 750 / speed, for example 12000 / 2 = 6000.
    for (const Case c : {Case{0, 1.0f, 12000}, Case{1, 2.0f, 6000}, Case{3, 8.0f, 1500}, Case{5, 8.0f, 1500}}) {
        // A hundred exit frames keep the note sounding past the end of the fade at the highest
        // speed: four blocks at speed 8 cover about 44 frames.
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
        // A hundred samples before the end the fade must still be incomplete. At speed 1 the exit
        // weight is 11900 / 12000, which gives about 49.67. A fade that ended early would already
        // read 50.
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
    // One block into the exit the position is about 1.37. Had the second release started the exit
    // again, the next block would end at 1.37 once more and the strict comparison below would
    // fail.
    const float position = note.imagePosition();
    note.release();  // ignored in EXIT: no new snapshot, the exit runs on
    note.getMonoBuffer();
    EXPECT_GT(note.imagePosition(), position);
    while (note.noteState() != NoteState::OFF) note.getMonoBuffer();
    // Release after the natural end must not bring back EXIT, or a finished note would sound
    // again.
    note.release();
    EXPECT_EQ(note.noteState(), NoteState::OFF);
    EXPECT_EQ(note.getMonoBuffer(), Block{});
}

TEST(StandardInstrumentTest, FlangeSetsWhereTheUnisonCopiesStart) {
    StandardInstrument note = *testing_util::sineInstrument();
    VoiceEffect effect;
    effect.flange = 1.0f;
    note.initializeInNote(69, &effect);
    // Copy k starts at (1 - flange) * k / 4 of a period. At flange 1 the factor is exactly 0, so
    // the zeros can be compared without a tolerance.
    EXPECT_EQ(note.unisonPositions(), (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));

    effect.flange = 0.0f;
    note.initializeInNote(69, &effect);
    // Period of the note in output samples, about 109.09 here, so copies 1 and 3 start near 27.27
    // and 81.82.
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
            // The mono block has to come first, because the unison copies are read from the block
            // just made.
            note.getMonoBuffer();
            const std::array<float, 4> before = note.unisonPositions();
            const UnisonBlocks& copies = note.getUnisonBuffers();
            for (std::size_t c = 0; c < 4; ++c) {
                // A copy read at UNISON_DETUNE times the normal speed gains or loses this many
                // samples against the mono block in 1024 steps.
                const float drift = (StandardInstrument::UNISON_DETUNE[c] - 1.0f) * 1024.0f;
                // A position away from the expected drift by more than one sample means a wrap,
                // which moves it by a whole period of about 109 samples. The margin of 1 absorbs
                // the rounding of 1024 small additions.
                if (std::fabs(note.unisonPositions()[c] - (before[c] + drift)) > 1.0f) ++wraps[c];
                EXPECT_LT(std::fabs(note.unisonPositions()[c]), period);
                for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
                    // The very first sample has no predecessor. Later blocks compare their first
                    // sample with the last one of the block before, which is where a fault in the
                    // block change would show.
                    if (b > 0 || j > 0)
                        worstStep =
                            std::max(worstStep, std::fabs(copies[c][j] - (j == 0 ? last[c] : copies[c][j - 1])));
                }
                last[c] = copies[c][BLOCK_SIZE - 1];
            }
        }
        EXPECT_LT(worstStep, 0.065f) << "flange " << flange;
        // Makes sure the wrap was really exercised, since a run without wraps would pass the step
        // check without testing it.
        for (std::size_t c = 0; c < 4; ++c) EXPECT_GE(wraps[c], 1) << "copy " << c;
    }
}

// Every read of the images, the unison copies' reads before and after the
// block included, is a blend of image samples (and of the release snapshot,
// itself a blend of them). Constant frames holding 100 to 111 so bound every
// output sample: a read outside the images would show as a value outside
// 100..111. Checked through onset, hold, release and exit at the ends of the
// MIDI range, where the copies read furthest, and at pitches far outside it
// (which voices never start); at the farthest the phase step is 0 or
// infinite and the samples NaN, but the reads stay inside all the same.
TEST(StandardInstrumentTest, ExtremePitchesStayInsideTheImages) {
    constexpr float LOWEST = 100.0f, HIGHEST = 111.0f;
    struct Case {
        std::int32_t note;
        bool finite;
    };
    for (const Case c : {Case{0, true}, Case{127, true}, Case{1000, true}, Case{-100000, false},
                         Case{std::numeric_limits<std::int32_t>::min(), false},
                         Case{std::numeric_limits<std::int32_t>::max(), false}}) {
        const auto inside = [&](const Block& block, const std::string& where) {
            std::size_t outside = 0;
            // For finite pitches the test is negated on purpose: comparisons with NaN are false,
            // so !(in range) counts a NaN as outside.
            for (const float x : block)
                outside += c.finite ? !(x >= LOWEST && x <= HIGHEST) : (x < LOWEST || x > HIGHEST);
            EXPECT_EQ(outside, 0u) << where << ", first sample " << block[0];
        };
        for (const auto& [flange, vectorPath] : {std::pair{0.0f, true}, std::pair{0.5f, true}, std::pair{1.0f, true},
                                                 std::pair{0.0f, false}, std::pair{0.5f, false}}) {
            // Onset holds 100 to 102, hold 105 and 106, exit 109 to 111, so the images together
            // span exactly LOWEST to HIGHEST.
            StandardInstrument instrument(markedFrames(3, 100.0f), markedFrames(2, 105.0f), markedFrames(3, 109.0f));
            VoiceEffect effect;
            effect.flange = flange;
            instrument.initializeInNote(c.note, &effect);
            if (!c.finite) {  // no usable pitch step: silent, and over at once
                EXPECT_EQ(instrument.noteState(), NoteState::OFF) << c.note;
                EXPECT_EQ(instrument.getMonoBuffer(vectorPath), Block{}) << c.note;
                continue;
            }
            int blocks = 0;
            // The limit of 200 keeps a note that never ends from hanging the test. The state check
            // after the loop then reports it.
            for (; blocks < 200 && instrument.noteState() != NoteState::OFF; ++blocks) {
                if (blocks == 6) instrument.release();
                const std::string where = "note " + std::to_string(c.note) + ", flange " + std::to_string(flange) +
                                          ", vector path " + std::to_string(vectorPath) + ", block " +
                                          std::to_string(blocks);
                const Block& mono = instrument.getMonoBuffer(vectorPath);
                // Checked before the range test, because the note can end inside getMonoBuffer and
                // its zeros would count as outside 100 to 111.
                if (instrument.noteState() == NoteState::OFF) {  // ended at this block: silence
                    EXPECT_EQ(mono, Block{}) << where;
                    break;
                }
                inside(mono, where);
                const UnisonBlocks& copies = instrument.getUnisonBuffers(vectorPath);
                for (std::size_t k = 0; k < copies.size(); ++k)
                    inside(copies[k], where + ", copy " + std::to_string(k));
            }
            EXPECT_EQ(instrument.noteState(), NoteState::OFF) << c.note;  // it went through the exit
            // Block 0 is onset, 1 to 5 are hold and block 6 plays the exit. Block 7 finds position
            // 1.37 past the limit of 0.63 and turns the note off, so the count stands at 7.
            EXPECT_GE(blocks, 7) << c.note;
        }
    }
}

}  // namespace
}  // namespace engine::Instrument

namespace engine::Instrument {
namespace {

// A plain model of playback, one sample at a time, wrapping the phase with
// std::fmod. The instrument must match it bit for bit, block by block.
class ReferenceNote {
public:
    // Keeps references to the instrument's images and copies nothing, so those images must live as
    // long as this object. Rounding matters from here on: the exponent is a float, the power is
    // computed in double and rounded to float, and the final product is rounded once more. Another
    // order could change the last bit and break the comparison.
    ReferenceNote(const StandardInstrument& instrument, std::int32_t note, const VoiceEffect* effect)
        : onset_(*instrument.onsetFrames()), hold_(*instrument.holdFrames()), exit_(*instrument.exitFrames()) {
        const float exponent = static_cast<float>(note - 69) / 12.0f;
        const auto power = static_cast<float>(std::pow(2.0, static_cast<double>(exponent)));
        increment_ = static_cast<float>(440.0 * static_cast<double>(power) * 4096.0 / 48000.0);
        // Start offsets in output samples. For note 69 and flange 0 they are 0, 27.27, 54.55 and
        // 81.82; with no effect they stay 0.
        if (effect != nullptr)
            for (int k = 0; k < 4; ++k)
                unison_[static_cast<std::size_t>(k)] =
                    (1.0f - effect->flange) * static_cast<float>(k) * 0.25f * 4096.0f / increment_;
    }

    void release() {
        // Snapshot and position belong to the exit already running, so a second release leaves
        // both alone.
        if (state_ == NoteState::EXIT) return;
        const auto f = static_cast<int>(position_);
        const float t = std::fmod(position_, 1.0f);
        const Frame* first;
        const Frame* second;
        if (state_ == NoteState::HOLD) {
            first = hold_[static_cast<std::size_t>(f) % hold_.size()].get();
            // The hold image is a loop, so its last frame is followed by its first. The onset
            // below has no successor to its last frame and repeats it.
            second = hold_[static_cast<std::size_t>(f + 1) % hold_.size()].get();
        } else {
            first = onset_[static_cast<std::size_t>(f)].get();
            second = onset_[std::min(static_cast<std::size_t>(f + 1), onset_.size() - 1)].get();
        }
        // Blends whole frames once, at the position of release. From then on the snapshot is a
        // fixed waveform that sample() reads at the running phase.
        for (std::size_t s = 0; s < FRAME_SIZE; ++s) snapshot_[s] = t * (*second)[s] + (1.0f - t) * (*first)[s];
        state_ = NoteState::EXIT;
        position_ = 0.0f;
    }

    void accelerate() { speed_ = std::min(speed_ * 2.0f, 8.0f); }

    // State changes happen only here, at the start of a block, so a block never mixes two images
    // apart from the release snapshot. The model's unison() and state() refer to the block made by
    // the latest call.
    const Block& mono() {
        const float perBlock = 1024.0f / 750.0f;
        if (state_ == NoteState::ONSET && position_ >= static_cast<float>(onset_.size() - 1) - perBlock) {
            state_ = NoteState::HOLD;
            position_ = 0.0f;
        }
        // The limit uses the distance covered at speed 1. At higher speeds the position can reach
        // the end inside a block, where the clamp below holds it on the last frame until the next
        // call ends the note.
        if (state_ == NoteState::EXIT && position_ >= static_cast<float>(exit_.size() - 1) - perBlock) {
            state_ = NoteState::OFF;
            mono_.fill(0.0f);
            return mono_;
        }
        for (float& out : mono_) {
            // Sample first, then advance. After the loop phase_ and position_ therefore belong to
            // the sample after the block, index 1024, and tape() counts from there in both
            // directions.
            out = sample(position_, phase_);
            phase_ = std::fmod(phase_ + increment_, 4096.0f);
            position_ = position_ + (1.0f / 750.0f) * speed_;
            if (state_ == NoteState::HOLD) position_ = std::fmod(position_, static_cast<float>(hold_.size()));
            if (state_ == NoteState::EXIT)
                position_ = std::min(std::max(static_cast<float>(exit_.size()) - 1.0f, 0.0f), position_);
        }
        return mono_;
    }

    // Reads the block left by mono() as a tape at a slightly different speed per copy. Needs
    // mono() to have run for this block and the note not to be OFF.
    const UnisonBlocks& unison() {
        const float period = 4096.0f / increment_;
        for (std::size_t c = 0; c < 4; ++c) {
            float r = unison_[c];
            for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
                // The offset r moves with each sample, so the read point gains or loses on j. For
                // x = 30.25 the result is 0.25 of tape(31) plus 0.75 of tape(30).
                const float x = static_cast<float>(j) + r;
                const auto e = static_cast<long>(x);
                const float g = x - static_cast<float>(e);
                copies_[c][j] = tape(e + 1) * g + tape(e) * (1.0f - g);
                r = r + (StandardInstrument::UNISON_DETUNE[c] - 1.0f);
            }
            // One period more or less meets the same phase of the tone, so the jump keeps the
            // waveform in step. It is made at most once, after the block, and never in the middle
            // of it.
            if (r >= period)
                r = r - period;
            else if (r <= -period)
                r = r + period;
            unison_[c] = r;
        }
        return copies_;
    }

    NoteState state() const { return state_; }

private:
    const FrameImage& image() const {
        return state_ == NoteState::ONSET ? onset_ : state_ == NoteState::HOLD ? hold_ : exit_;
    }

    // Reads image position x, in frames, at phase y, in samples of a frame. It blends two
    // neighbouring samples inside both frames, then the two frames. y indexes the frame directly,
    // so it must be at least 0 and below 4096.
    float sample(float x, float y) const {
        const FrameImage& image = this->image();
        const auto n = static_cast<int>(image.size());
        const int i = std::clamp(static_cast<int>(x), 0, n - 1);
        const int j = state_ == NoteState::HOLD ? (i + 1) % n : std::min(i + 1, n - 1);
        const auto p = static_cast<std::size_t>(y);
        // A frame is one closed period, so sample 4095 is followed by sample 0.
        const std::size_t p1 = (p + 1) % 4096;
        const float fp = std::fmod(y, 1.0f);
        const float fi = std::fmod(x, 1.0f);
        const Frame& fa = *image[static_cast<std::size_t>(i)];
        const Frame& fb = *image[static_cast<std::size_t>(j)];
        const float a = (1.0f - fp) * fa[p] + fp * fa[p1];
        const float b = (1.0f - fp) * fb[p] + fp * fb[p1];
        float v = (1.0f - fi) * a + fi * b;
        // During the first 16 exit frames the snapshot fades out linearly. At x = 4 the weight w
        // is 0.25: a quarter exit image, three quarters snapshot.
        if (state_ == NoteState::EXIT && x < 16.0f) {
            const float w = x * 0.0625f;
            v = w * v + (1.0f - w) * ((1.0f - fp) * snapshot_[p] + fp * snapshot_[p1]);
        }
        return v;
    }

    // Gives the mono signal at index k counted from the start of the current block. Inside the
    // block it is the stored sample; outside it is computed anew from the state after the block,
    // so no earlier block has to be kept and later samples can be read ahead.
    float tape(long k) const {
        if (k >= 0 && k <= 1023) return mono_[static_cast<std::size_t>(k)];
        float y;
        float x;
        if (k < 0) {
            // Steps back from index 1024, where phase_ and position_ stand: k = -1 lies 1025 steps
            // earlier.
            const long a = 1024 - k;
            y = std::fmod(phase_ - increment_ * static_cast<float>(a), 4096.0f);
            // std::fmod keeps the sign of its first argument, so a negative phase needs one period
            // added.
            if (y < 0.0f) y += 4096.0f;
            x = position_ - (static_cast<float>(a) / 750.0f) * speed_;
            const auto n = static_cast<float>(hold_.size());
            // The double fmod brings a negative position into the loop: with 5 frames, -0.4
            // becomes 4.6. Onset and exit have nothing before their start and stay on frame 0. The
            // current state decides, so a read before the first hold block takes the end of the
            // hold loop and not the onset.
            x = state_ == NoteState::HOLD ? std::fmod(std::fmod(x, n) + n, n) : std::max(x, 0.0f);
        } else {
            // For k = 1024 this is 0, and the sample is the one the next block would start with if
            // the state stayed the same.
            const long a = k - 1024;
            y = std::fmod(increment_ * static_cast<float>(a) + phase_, 4096.0f);
            x = (static_cast<float>(a) / 750.0f) * speed_ + position_;
            if (state_ == NoteState::ONSET) x = std::min(static_cast<float>(onset_.size() - 1), x);
            if (state_ == NoteState::HOLD) x = std::fmod(x, static_cast<float>(hold_.size()));
            if (state_ == NoteState::EXIT) x = std::min(static_cast<float>(exit_.size() - 1), x);
        }
        return sample(x, y);
    }

    const FrameImage& onset_;
    const FrameImage& hold_;
    const FrameImage& exit_;
    NoteState state_ = NoteState::ONSET;
    float phase_ = 0.0f;
    float position_ = 0.0f;
    float increment_ = 0.0f;
    float speed_ = 1.0f;
    // Offsets of the copies from the mono block, in output samples. They carry over from block to
    // block and can be negative.
    std::array<float, 4> unison_{};
    Frame snapshot_{};
    Block mono_{};
    UnisonBlocks copies_{};
};

// Frame f is mostly harmonic firstHarmonic + f, so harmonicFrames(4, 2) uses 2, 3, 4 and 5.
// Neighbouring frames differ clearly, and a wrong frame or weight shows up in the comparison.
FrameImage harmonicFrames(std::size_t count, std::size_t firstHarmonic) {
    FrameImage frames;
    for (std::size_t f = 0; f < count; ++f)
        frames.push_back(testing_util::frameOf([&](std::size_t i) {
            return 0.7f * testing_util::harmonic(firstHarmonic + f, i) + 0.3f * testing_util::harmonic(1, i, 0.3 * f);
        }));
    return frames;
}

TEST(StandardInstrumentTest, MatchesASampleBySampleReferenceBitForBit) {
    struct Case {
        std::int32_t note;
        float flange;
        std::size_t onset, hold, exit;
        int releaseAfter;
        int accelerations;
    };
    for (const Case c : {Case{69, 0.3f, 4, 5, 24, 6, 0}, Case{21, 0.0f, 9, 3, 40, 12, 2},
                         Case{127, 1.0f, 1, 1, 3, 2, 0}, Case{45, 0.7f, 3, 1, 30, 3, 3}, Case{0, 0.0f, 2, 7, 20, 9, 1},
                         // long holds: copies drift a whole period back and forth
                         Case{45, 1.0f, 2, 1, 10, 80, 0}, Case{33, 1.0f, 1, 2, 10, 100, 1}}) {
        // Every path: sixteen-wide and eight-wide copies (where the
        // processor has them), four-wide ones, plain reads.
        for (const int path : {3, 2, 1, 0}) {
            const bool vectorPath = path > 0;
            // Path 3 switches both widths on, path 2 leaves just the eight-wide copies, and paths
            // 1 and 0 switch the wide copies off and differ in the vectorPath argument.
            StandardInstrument::setWideCopies(path >= 2);
            StandardInstrument::setSixteenWide(path == 3);
            const StandardInstrument image(harmonicFrames(c.onset, 2), harmonicFrames(c.hold, 3),
                                           harmonicFrames(c.exit, 1));
            VoiceEffect effect;
            effect.flange = c.flange;
            auto instance = image.clone();
            instance->initializeInNote(c.note, &effect);
            ReferenceNote reference(image, c.note, &effect);
            for (int b = 0; b < 150 && reference.state() != NoteState::OFF; ++b) {
                // Both sides are released before the same block and accelerated only afterwards,
                // because the model applies its speed in whatever state it is in.
                if (b == c.releaseAfter) {
                    instance->release();
                    reference.release();
                    for (int a = 0; a < c.accelerations; ++a) {
                        instance->accelerateRelease();
                        reference.accelerate();
                    }
                }
                const Block& mono = instance->getMonoBuffer(vectorPath);
                // Compares bytes, so even 0.0 against -0.0 counts as a difference. The call to
                // reference.mono() in here also advances the model, so it must run exactly once
                // per block and before state() and unison() are asked.
                ASSERT_EQ(std::memcmp(mono.data(), reference.mono().data(), sizeof(Block)), 0)
                    << "note " << c.note << " block " << b << " vector path " << vectorPath;
                ASSERT_EQ(instance->noteState(), reference.state());
                if (reference.state() == NoteState::OFF) break;
                const UnisonBlocks& copies = instance->getUnisonBuffers(vectorPath);
                const UnisonBlocks& expected = reference.unison();
                for (std::size_t k = 0; k < 4; ++k)
                    ASSERT_EQ(std::memcmp(copies[k].data(), expected[k].data(), sizeof(Block)), 0)
                        << "note " << c.note << " block " << b << " copy " << k << " vector path " << vectorPath;
            }
            // Confirms that 150 blocks were enough to reach the end, so the exit and the change to
            // silence were compared too.
            EXPECT_EQ(reference.state(), NoteState::OFF) << c.note;
        }
    }
    // Both switches are static and outlive this test; the tests further down ask them to decide
    // whether to skip.
    StandardInstrument::setWideCopies(true);
    StandardInstrument::setSixteenWide(true);
}

// The eight-wide path and its sixteen-wide copies take shortcuts that hold
// only for some offsets and strides (eight or sixteen steps at once, samples
// read in runs); across the keyboard and the flange range, through onset, hold and an
// accelerated release, they give what the plain path gives, block by block.
void expectWidePathAgreesWithThePlainOne(bool sixteen) {
    const StandardInstrument image(harmonicFrames(3, 2), harmonicFrames(5, 3), harmonicFrames(12, 1));
    StandardInstrument::setSixteenWide(sixteen);
    for (const float flange : {0.0f, 0.37f, 0.9f}) {
        for (std::int32_t note = 0; note <= 127; note += 5) {
            VoiceEffect effect;
            effect.flange = flange;
            auto wide = image.clone();
            auto plain = image.clone();
            wide->initializeInNote(note, &effect);
            plain->initializeInNote(note, &effect);
            // Three onset frames give one block, then the five hold frames loop about ten times
            // until the release at block 40. The 12-frame exit at speed 2 sounds for four blocks,
            // and block 44 ends the note, well before 60.
            for (int b = 0; b < 60 && plain->noteState() != NoteState::OFF; ++b) {
                if (b == 40) {
                    wide->release();
                    plain->release();
                    wide->accelerateRelease();
                    plain->accelerateRelease();
                }
                StandardInstrument::setWideCopies(true);
                // prepareBlocks takes an array of instrument pointers and a count. The address of
                // this single pointer serves as an array of one.
                auto* stepped = static_cast<StandardInstrument*>(wide.get());
                StandardInstrument::prepareBlocks(&stepped, 1);  // the chains' wide lanes too
                const Block mono = wide->getMonoBuffer(true);
                const UnisonBlocks copies = wide->getUnisonBuffers(true);
                // The switch applies to both instruments, so it is turned off before the plain one
                // runs and on again at the next block.
                StandardInstrument::setWideCopies(false);
                ASSERT_EQ(std::memcmp(mono.data(), plain->getMonoBuffer(false).data(), sizeof(Block)), 0)
                    << "note " << note << " flange " << flange << " block " << b;
                ASSERT_EQ(wide->noteState(), plain->noteState());
                if (plain->noteState() == NoteState::OFF) break;
                const UnisonBlocks& expected = plain->getUnisonBuffers(false);
                for (std::size_t k = 0; k < 4; ++k)
                    ASSERT_EQ(std::memcmp(copies[k].data(), expected[k].data(), sizeof(Block)), 0)
                        << "note " << note << " flange " << flange << " block " << b << " copy " << k;
            }
        }
    }
    StandardInstrument::setWideCopies(true);
    StandardInstrument::setSixteenWide(true);
}

TEST(StandardInstrumentTest, EightWidePathAgreesWithThePlainOneAcrossTheKeyboard) {
    // Asked before the helper runs, because the helper sets the switches itself. GTEST_SKIP
    // returns from the test at this point.
    if (!StandardInstrument::wideCopies()) GTEST_SKIP() << "no AVX2 here";
    // With sixteen-wide copies off, the wide side is held to the eight-wide code even on a
    // processor that has both.
    expectWidePathAgreesWithThePlainOne(false);
}

TEST(StandardInstrumentTest, SixteenWidePathAgreesWithThePlainOneAcrossTheKeyboard) {
    if (!StandardInstrument::sixteenWide()) GTEST_SKIP() << "no AVX-512 here";
    expectWidePathAgreesWithThePlainOne(true);
}

}  // namespace
}  // namespace engine::Instrument
