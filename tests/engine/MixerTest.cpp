/*
 * Renders blocks through a real mixer and compares them with values worked out from a separate
 * clone of the same instrument playing the same note. For a voice, the expected path is the mono
 * note times pan factor, gain and one eighth, added to the running sum, which the last counted
 * voice soft-clips; the preview voice takes one eighth with no pan. State and instrument are set
 * before a note is started, because a muted voice starts nothing. Exact comparisons use the scalar
 * path, while the vector path is allowed a small tolerance. Other tests cover voice spreading, the
 * recording tap and changes made from several threads during rendering.
 */
#include "engine/Mixer.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/AmpInterface.hpp"
#include "engine/BufferHelpers.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/PlaybackTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "support/StorageTestEnv.hpp"

namespace engine {
namespace {

using testing_util::constantInstrument;

using Interleaved = std::array<float, Mixer::INTERLEAVED_SIZE>;

// All voices muted and silent but those the test sets up.
std::array<VoiceSetup, Mixer::VOICE_COUNT> mutedSetups() { return {}; }

// What one note of `instrument` renders in its first block.
Block firstBlockOf(const Instrument::StandardInstrument& instrument, std::int32_t note) {
    // The note is started on a clone, so the instrument that the voices share is left as it was.
    // The block is returned by value and outlives the clone.
    auto twin = instrument.clone();
    twin->initializeInNote(note, nullptr);
    return twin->getMonoBuffer();
}

// Maps pan -1 to 1 onto an angle from 0 to pi/2, with cosine for the left and sine for the right,
// so the squares of the two sum to the same power at any pan. Pan 1 gives a left of about 0 and a
// right of 0.125. The engine's own cosf32 and sinf32 are used so that results can match to the
// last bit.
float panFactor(float pan, bool left) {
    const float angle = (pan + 1.0f) * 0.7853982f;
    return (left ? StandardInstrumentConstruction::cosf32(angle) : StandardInstrumentConstruction::sinf32(angle)) *
           0.125f;
}

TEST(MixerTest, DefaultSawIsOneFullScaleSawFrameInEachImage) {
    const auto saw = defaultSawInstrument();
    const auto frame = StandardInstrumentConstruction::Saw().generateFrame();
    for (const auto& image : {saw->onsetFrames(), saw->holdFrames(), saw->exitFrames()}) {
        ASSERT_EQ(image->size(), 1u);
        // Compares what the frames hold, not their pointers: the saw made here is a separate
        // object.
        EXPECT_EQ(*image->front(), *frame);
    }
    EXPECT_TRUE(saw->isPlayable());
    EXPECT_NE(defaultSawInstrument(), saw);  // a new one each call
}

TEST(MixerTest, WithoutSnapshotsVoiceZeroPlaysTheDefaultSaw) {
    Mixer mixer;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) {
        const Voice& voice = mixer.voice(i);
        EXPECT_EQ(voice.state(), i == 0 ? VoiceState::ACTIVE : VoiceState::MUTED) << i;
        EXPECT_EQ(voice.pan(), 0.0f);
        EXPECT_EQ(voice.gain(), 1.0f);
        EXPECT_EQ(voice.voiceEffect(), std::nullopt);
        // The voice hands out the base type, so a cast is needed to reach the frames. A null
        // result ends the test before it is dereferenced.
        const auto* saw = dynamic_cast<const Instrument::StandardInstrument*>(voice.instrument().get());
        ASSERT_NE(saw, nullptr);
        EXPECT_EQ(saw->holdFrames()->size(), 1u);
    }
    EXPECT_NE(mixer.voice(0).instrument(), mixer.voice(1).instrument());  // each voice its own
    EXPECT_EQ(mixer.previewVoice().state(), VoiceState::MUTED);
    EXPECT_EQ(mixer.previewVoice().instrument(), nullptr);
    EXPECT_FALSE(mixer.tap().isRecording());
    EXPECT_THROW(mixer.voice(8), std::out_of_range);
    EXPECT_THROW(mixer.voice(-1), std::out_of_range);
}

// One note at pan 0 and gain 1: each channel gets the note times
// cos(pi/4) / 8 = 0.0883883, then the soft clip.
TEST(MixerTest, OneCentredNoteIsScaledThenSoftClipped) {
    const auto level = constantInstrument(1.0f);
    const Block note = firstBlockOf(*level, 60);
    for (const bool vectorPath : {false, true}) {
        Mixer mixer(mutedSetups());
        mixer.simdOptimization = vectorPath;
        mixer.voice(0).setState(VoiceState::ACTIVE);
        mixer.voice(0).setInstrument(level);
        mixer.voice(0).startNote(60, false);
        Interleaved out{};
        mixer.renderBlock(out.data());
        const float factor = panFactor(0.0f, true);
        EXPECT_NEAR(factor, 0.0883883f, 1e-7f);
        // A step of 97 leaves a remainder of 1 when divided by 4 or 8, so the eleven places looked
        // at fall on each offset within groups of those sizes.
        for (std::size_t k = 0; k < BLOCK_SIZE; k += 97) {
            const float expected = softClip(note[k] * factor);
            // For a positive x the clip is x / (x + 0.5), here 0.0884 / 0.5884, or about 0.1502.
            EXPECT_NEAR(expected, 0.0883883f / (0.0883883f + 0.5f), 1e-6f);
            // The scalar path must match exactly. The vector path may differ by expected / 2^21,
            // about 7e-8 here, which is a few float steps.
            const float tolerance = vectorPath ? std::ldexp(expected, -21) : 0.0f;
            EXPECT_NEAR(out[2 * k], expected, tolerance) << k;
            EXPECT_NEAR(out[2 * k + 1], expected, tolerance) << k;
        }
    }
}

TEST(MixerTest, PanIsClampedAndConstantPower) {
    struct Case {
        float pan;
        // The pan the mixer should act on once the given one is limited: 3 counts as 1, -7 as -1,
        // and a NaN as the centre.
        float mixedAs;
    };
    const auto level = constantInstrument(1.0f);
    const Block note = firstBlockOf(*level, 60);
    for (const Case c : {Case{0.0f, 0.0f}, Case{-1.0f, -1.0f}, Case{1.0f, 1.0f}, Case{3.0f, 1.0f}, Case{-7.0f, -1.0f},
                         Case{0.5f, 0.5f}, Case{std::nanf(""), 0.0f}}) {
        Mixer mixer(mutedSetups());
        mixer.simdOptimization = false;
        Voice& voice = mixer.voice(3);
        voice.setState(VoiceState::ACTIVE);
        voice.setInstrument(level);
        voice.setPan(c.pan);
        voice.setGain(0.5f);
        voice.startNote(60, false);
        Interleaved out{};
        mixer.renderBlock(out.data());
        const float angle = (c.mixedAs + 1.0f) * 0.7853982f;
        // The factors are multiplied in a fixed order, since exact equality depends on the
        // rounding of each step. At pan 0 the result is about 0.7071 * 0.5 * 0.125 = 0.0442.
        const float left = StandardInstrumentConstruction::cosf32(angle) * 0.5f * 0.125f;
        const float right = StandardInstrumentConstruction::sinf32(angle) * 0.5f * 0.125f;
        // Output is interleaved, so 10 and 11 are the left and right of frame 5.
        EXPECT_EQ(out[10], softClip(note[5] * left)) << c.pan;
        EXPECT_EQ(out[11], softClip(note[5] * right)) << c.pan;
    }
}

// Only the last counted voice clips, and it clips the whole sum.
TEST(MixerTest, TheLastVoiceSoftClipsTheRunningSum) {
    const auto level = constantInstrument(1.0f);
    const Block note = firstBlockOf(*level, 60);
    Mixer mixer(mutedSetups());
    mixer.simdOptimization = false;
    // Voice 6 is the last counted one although voice 7 has an instrument too, because muted voices
    // are left out. If voice 7 were counted, the sum would change.
    for (const std::int32_t i : {1, 4, 6}) {
        mixer.voice(i).setState(VoiceState::ACTIVE);
        mixer.voice(i).setInstrument(level);
        mixer.voice(i).startNote(60, false);
    }
    mixer.voice(7).setInstrument(level);  // muted: starts nothing, mixes nothing
    mixer.voice(7).startNote(60, false);
    Interleaved out{};
    mixer.renderBlock(out.data());
    const float f = panFactor(0.0f, true);
    const float x = note[0];
    // The brackets follow the order in which voices are added, as float sums depend on it. With x
    // near 1 the sum is 0.2652 and clips to about 0.3465; clipping after the second voice as well
    // would give about 0.4115, which the next check rules out.
    EXPECT_EQ(out[0], softClip((x * f + x * f) + x * f));
    EXPECT_NE(out[0], softClip(softClip(x * f + x * f) + x * f));
}

TEST(MixerTest, ThePreviewVoiceComesInAtOneEighthUnclipped) {
    const auto level = constantInstrument(4.0f);
    const Block note = firstBlockOf(*level, 70);
    Mixer mixer(mutedSetups());
    mixer.simdOptimization = false;
    Voice& preview = mixer.previewVoice();
    preview.setInstrument(level);
    preview.setState(VoiceState::ACTIVE);
    preview.setPan(-1.0f);  // not used for the preview
    preview.startNote(70, false);
    Interleaved out{};
    mixer.renderBlock(out.data());
    // A level of 4 times one eighth gives about 0.5 in both channels. If the pan of -1 were
    // applied, the right one would be zero.
    EXPECT_EQ(out[200], note[100] * 0.125f);
    EXPECT_EQ(out[201], note[100] * 0.125f);
    EXPECT_GT(out[200], 0.49f);  // above what the clip would allow here

    // The note is not released first, so this shows that muting alone silences the preview from
    // the next block.
    preview.setState(VoiceState::MUTED);
    mixer.renderBlock(out.data());
    EXPECT_EQ(out[200], 0.0f);
}

// Every block renders the voices and the preview voice on the path the
// switch names at that block.
TEST(MixerTest, TheVectorSwitchPicksThePathOfEveryVoice) {
    Mixer mixer(mutedSetups());
    // The scripted instruments write into this shared list which path each render took.
    const auto paths = std::make_shared<std::vector<bool>>();
    for (Voice* voice : {&mixer.voice(3), &mixer.previewVoice()}) {
        voice->setInstrument(std::make_shared<testing_util::ScriptedInstrument>(0.1f, 0.0f, false, paths));
        voice->setState(VoiceState::ACTIVE);
        voice->startNote(60, false);
    }
    // The switch goes on and off again while the same notes keep sounding, so the path must follow
    // it without a restart.
    for (const bool vectorPath : {false, true, false}) {
        paths->clear();
        mixer.simdOptimization = vectorPath;
        mixer.renderBlock(nullptr);
        // One entry comes from voice 3 and one from the preview voice, each with a single note.
        // The list is cleared before each block, so older entries can't hide a missing one.
        EXPECT_EQ(*paths, (std::vector<bool>{vectorPath, vectorPath}));
    }
}

TEST(MixerTest, SilenceWithNothingSounding) {
    Mixer mixer;
    Interleaved out;
    // Starts from ones so that the zeros must come from the mixer. Voice 0 is active by default
    // but has no note started.
    out.fill(1.0f);
    mixer.renderBlock(out.data());
    EXPECT_EQ(out, Interleaved{});
    mixer.renderBlock(nullptr);  // no device buffer: still mixes
}

TEST(MixerTest, VoiceSpreadingSpacesTheUnmutedVoices) {
    struct Case {
        std::vector<std::int32_t> unmuted;
        std::vector<float> pans;
    };
    // Neighbours stand 1/3 apart, centred on 0, for up to seven voices, which then just reach -1
    // and 1. Eight would overshoot, so they share the full width in steps of 2/7. Four voices give
    // -1/2, -1/6, 1/6 and 1/2, and a single voice sits at 0.
    const std::vector<Case> cases{
        {{5}, {0.0f}},
        {{0, 3}, {-1.0f / 6.0f, 1.0f / 6.0f}},
        {{1, 2, 7}, {-1.0f / 3.0f, 0.0f, 1.0f / 3.0f}},
        {{0, 1, 2, 3}, {-0.5f, -1.0f / 6.0f, 1.0f / 6.0f, 0.5f}},
        {{0, 1, 2, 3, 4, 5, 6}, {-1.0f, -2.0f / 3.0f, -1.0f / 3.0f, 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}},
        {{0, 1, 2, 3, 4, 5, 6, 7},
         {-1.0f, -5.0f / 7.0f, -3.0f / 7.0f, -1.0f / 7.0f, 1.0f / 7.0f, 3.0f / 7.0f, 5.0f / 7.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        Mixer mixer(mutedSetups());
        // A pan that spreading would not produce, so a muted voice can be seen to keep its own and
        // an unmuted one to have been changed.
        for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).setPan(0.42f);
        for (const std::int32_t i : c.unmuted) mixer.voice(i).setState(VoiceState::GATE);
        mixer.updateVoiceSpreading();
        // Counts the unmuted voices met so far: pans are given out in index order among them, with
        // no gap for a muted voice between.
        std::size_t listed = 0;
        for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) {
            if (mixer.voice(i).state() == VoiceState::MUTED) {
                EXPECT_EQ(mixer.voice(i).pan(), 0.42f);
            } else {
                EXPECT_NEAR(mixer.voice(i).pan(), c.pans[listed++], 1e-6f) << c.unmuted.size() << " voices";
            }
        }
    }
    // With no voice to spread, the call must leave the pans alone.
    Mixer allMuted(mutedSetups());
    allMuted.voice(2).setPan(0.3f);
    allMuted.updateVoiceSpreading();
    EXPECT_EQ(allMuted.voice(2).pan(), 0.3f);
}

TEST(MixerTest, TheTapReceivesWhatTheDeviceReceives) {
    Mixer mixer;
    AmpInterface amp(mixer);
    Interleaved out{};
    mixer.tap().startRecording();
    amp.midiNoteOn(57);  // not marked: nothing is captured
    mixer.renderBlock(out.data());
    EXPECT_EQ(mixer.tap().writePosition(), 0);

    // Recording is already on, but capture waits for the marked note, so the count of 2048 frames
    // covers just the two blocks after this line.
    ASSERT_TRUE(mixer.tap().markFirstNote(57));
    mixer.renderBlock(out.data());
    mixer.renderBlock(out.data());
    ASSERT_EQ(mixer.tap().writePosition(), 2048);
    const auto take = mixer.tap().take();
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        // The second render overwrote out, so it is compared with the second block of the take,
        // which starts at BLOCK_SIZE.
        ASSERT_EQ(take->left()[BLOCK_SIZE + k], out[2 * k]);
        ASSERT_EQ(take->right()[BLOCK_SIZE + k], out[2 * k + 1]);
    }
    // Makes sure that the match above was not between two silent blocks.
    EXPECT_NE(out[2 * 500], 0.0f);
}

// Note-ons, note-offs, instrument, effect, pan, state and switch changes from
// several threads while another renders blocks as fast as it can. At the end
// every note is released; every release must land and every note must end.
TEST(MixerTest, NotesAndChangesFromOtherThreadsWhileBlocksRender) {
    Mixer mixer;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).setState(VoiceState::ACTIVE);
    const std::vector<std::shared_ptr<const Instrument::Instrument>> instruments{
        testing_util::sineInstrument(), constantInstrument(0.3f, 3, 2, 20), engine::defaultSawInstrument()};

    std::atomic<bool> stop{false};
    std::atomic<bool> nonFinite{false};
    std::atomic<long> blocks{0};
    // Stands in for the device callback. It only raises a flag for a bad sample, and the main
    // thread checks that after the join.
    std::thread audio([&] {
        Interleaved out{};
        while (!stop.load()) {
            mixer.renderBlock(out.data());
            for (const float x : out)
                if (!std::isfinite(x)) nonFinite = true;
            ++blocks;
        }
    });

    std::vector<std::thread> players;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        players.emplace_back([&mixer, seed] {
            // Fixed seeds repeat each thread's list of calls from run to run, though not how the
            // threads interleave.
            std::mt19937 rng(seed);
            AmpInterface amp(mixer);
            for (int i = 0; i < 4000; ++i) {
                // Notes range from 40 to 79, and the releases at the end cover exactly that range.
                // Widening one without the other would leave notes held.
                const auto note = static_cast<std::int32_t>(rng() % 40 + 40);
                Voice& voice = mixer.voice(static_cast<std::int32_t>(rng() % 8));
                switch (rng() % 6) {
                    case 0:
                    case 1: amp.midiNoteOn(note); break;
                    case 2: amp.midiNoteOff(note); break;
                    case 3: voice.startNote(note, false); break;
                    case 4: voice.releaseNote(note); break;
                    default: voice.releaseAll(); break;
                }
            }
        });
    }
    std::thread changer([&] {
        std::mt19937 rng(99);
        // ACTIVE is listed twice, so about half of the picks keep a voice playing.
        const std::array states{VoiceState::ACTIVE, VoiceState::MUTED, VoiceState::GATE, VoiceState::ACTIVE};
        for (int i = 0; i < 1500; ++i) {
            Voice& voice = mixer.voice(static_cast<std::int32_t>(rng() % 8));
            switch (rng() % 7) {
                case 0: voice.setInstrument(instruments[rng() % instruments.size()]); break;
                case 1:
                    voice.setVoiceEffect(
                        VoiceEffect{static_cast<float>(rng() % 5) / 4.0f, rng() % 2 == 0, std::nullopt});
                    break;
                case 2:
                    voice.setState(states[rng() % states.size()]);
                    mixer.updateVoiceSpreading();
                    break;
                case 3: voice.setGain(static_cast<float>(rng() % 3)); break;
                case 4: voice.setPolyphonyCutoff(static_cast<std::int32_t>(rng() % 16 + 1)); break;
                case 5: mixer.simdOptimization = !mixer.simdOptimization; break;
                default: {
                    Voice& preview = mixer.previewVoice();
                    preview.setInstrument(instruments[rng() % instruments.size()]);
                    preview.setState(rng() % 2 == 0 ? VoiceState::ACTIVE : VoiceState::MUTED);
                    // Note 60 lies within 40 to 79, so the final releases reach the preview voice
                    // too.
                    preview.startNote(60, false);
                    preview.releaseAll();
                }
            }
        }
    });
    // Players and changer must be finished before the final releases, or a late note-on could
    // start a note that nobody releases. The audio thread keeps running, because notes need
    // further blocks to play out their ends.
    for (std::thread& t : players) t.join();
    changer.join();

    std::vector<Voice*> all{&mixer.previewVoice()};
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) all.push_back(&mixer.voice(i));
    for (Voice* voice : all) {
        // The changer may have left a voice muted or gated, so each is made active before its
        // notes are released and waited for.
        voice->setState(VoiceState::ACTIVE);
        for (std::int32_t note = 40; note < 80; ++note) voice->releaseNote(note);
    }
    // True once each note slot of the eight voices and the preview is OFF. It is polled with a
    // time limit, so a note that never ends fails the test instead of hanging it.
    const auto silent = [&] {
        for (Voice* voice : all)
            for (std::int32_t s = 0; s < Voice::NOTE_SLOTS; ++s)
                if (voice->noteInfo(s).state != NoteState::OFF) return false;
        return true;
    };
    EXPECT_TRUE(testsupport::waitUntil(silent));
    const long rendered = blocks.load();
    // Waits until three more blocks are counted. The first may have been under way already, but
    // the later ones began after the voices fell silent, which shows that rendering still goes on.
    EXPECT_TRUE(testsupport::waitUntil([&] { return blocks.load() > rendered + 2; }));
    // The audio loop leaves only on this flag, so it is set before the join; the checks that
    // follow then run with no block in progress.
    stop = true;
    audio.join();

    EXPECT_FALSE(nonFinite.load());
    for (Voice* voice : all) EXPECT_FALSE(voice->hasSoundingNote());
    // With rendering over, nothing should still hold on to replaced objects, so one collect must
    // empty the list.
    mixer.reclaimer().collect();
    EXPECT_EQ(mixer.reclaimer().pending(), 0u);
}

}  // namespace
}  // namespace engine
