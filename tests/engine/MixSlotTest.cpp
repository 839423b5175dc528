// The mix slots played by a real mixer, block by block, with no device.
#include "engine/MixSlot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/BufferHelpers.hpp"
#include "engine/Mixer.hpp"
#include "engine/PlaybackTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace engine {
namespace {

using engine::BLOCK_SIZE;
using engine::Mixer;
using Interleaved = std::array<float, Mixer::INTERLEAVED_SIZE>;

// Every voice muted: only the slots sound.
std::array<engine::VoiceSetup, Mixer::VOICE_COUNT> mutedSetups() { return {}; }

// Frame i of the left channel is i + 1 and of the right -(i + 1): every frame
// is told by its value, and they pass the mixer unclipped.
MixChannel ramp(std::size_t length, float sign) {
    // Each value is a whole number far below 2^24 and so exact in a float, which lets the tests
    // compare with equality. No value is zero when sign is not zero, so a sounding frame never
    // looks like silence. The sign is a plain factor: 0.5f gives 0.5, 1.0, 1.5 and so on.
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) samples[i] = sign * static_cast<float>(i + 1);
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

TEST(MixSlot, BlockByBlock) {
    enum class Do { Render, Stop, Start };
    struct Step {
        Do what;
        std::int32_t firstFrame = 0;  // Render: the mix frame heard at place 0
        std::int32_t frames = 0;      // Render: how many frames sound; silence after them
        // Checked after Render steps only; Stop and Start steps go on to the next step before the
        // checks, so their defaults here are not looked at.
        bool playingAfter = true;
    };
    auto render = [](std::int32_t first, std::int32_t frames, bool playing) {
        return Step{Do::Render, first, frames, playing};
    };
    struct Case {
        const char* name;
        std::size_t leftLength;
        std::size_t rightLength;
        std::vector<Step> steps;
    };
    // Steps of a case share one slot, so each starts where the last one left it. In the first case
    // 2500 = 1024 + 1024 + 452: the third block sounds for 452 places, is zero for the other 572,
    // and the slot reports itself stopped after that same block.
    const std::vector<Case> cases{
        {"2,500 frames play over three blocks and stop",
         2500,
         2500,
         {render(0, 1024, true), render(1024, 1024, true), render(2048, 452, false), render(0, 0, false)}},
        {"a slot started at its end stops again",
         1500,
         1500,
         {render(0, 1024, true), render(1024, 476, false), {Do::Start}, render(0, 0, false)}},
        {"stopping and starting resumes at the stopped frame",
         5000,
         5000,
         {render(0, 1024, true),
          {Do::Stop},
          render(0, 0, false),
          render(0, 0, false),
          {Do::Start},
          render(1024, 1024, true)}},
        {"a short right channel reads as zeros past its end",
         1500,
         1000,
         {render(0, 1024, true), render(1024, 476, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(mutedSetups());
        const MixChannel left = ramp(c.leftLength, 1.0f);
        const MixChannel right = ramp(c.rightLength, -1.0f);
        MixSlot& slot = mixer.mixSlots().slot(3);
        // The slot sounds from the first block without a Start step.
        slot.assign("m", left, right, true, mixer.reclaimer());
        // The expected position moves only when frames sound. It stays put through silent blocks,
        // so a stopped slot must keep its place, and one that ran out must stay at its end, such
        // as 1500, even after a Start.
        std::int32_t position = 0;
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            if (step.what != Do::Render) {
                slot.setPlaying(step.what == Do::Start);
                continue;
            }
            Interleaved out;
            // Silence must be written by the mixer: a place it skips would still hold 99 and fail
            // where zero is expected.
            out.fill(99.0f);
            mixer.renderBlock(out.data());
            for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
                const auto frame = static_cast<std::size_t>(step.firstFrame) + k;
                const bool heard = k < static_cast<std::size_t>(step.frames);
                // The test for heard comes first so that the ramp is not read past its end: in the
                // block from 2048, place 452 would be frame 2500 of 2500.
                ASSERT_EQ(out[2 * k], heard ? (*left)[frame] : 0.0f) << "step " << s << " place " << k;
                // The right channel needs its own bound. With lengths 1500 and 1000, places 1000
                // to 1023 of the first block have a sounding left and a zero right, and the slot
                // still runs on to 1500.
                ASSERT_EQ(out[2 * k + 1], heard && frame < c.rightLength ? (*right)[frame] : 0.0f)
                    << "step " << s << " place " << k;
            }
            if (step.frames > 0) position = step.firstFrame + step.frames;
            EXPECT_EQ(slot.playing(), step.playingAfter) << "step " << s;
            EXPECT_EQ(slot.position(), position) << "step " << s;
        }
    }
}

// Slots start the block: alone they pass unclipped; with a voice sounding the
// clip covers the slots and the voice together.
TEST(MixSlot, TheVoicesClipCoversTheSlotsOnlyWhenAVoiceSounds) {
    const auto level = engine::testing_util::constantInstrument(1.0f);
    for (const bool voiceSounds : {false, true}) {
        SCOPED_TRACE(voiceSounds ? "a voice sounds" : "no voice sounds");
        Mixer mixer(mutedSetups());
        // The scalar path is chosen because the sums below are compared for exact equality.
        mixer.simdOptimization = false;
        mixer.mixSlots().slot(0).assign("a", ramp(2048, 1.0f), ramp(2048, -1.0f), true, mixer.reclaimer());
        mixer.mixSlots().slot(5).assign("b", ramp(2048, 0.5f), ramp(2048, 0.5f), true, mixer.reclaimer());
        if (voiceSounds) {
            mixer.voice(2).setState(engine::VoiceState::ACTIVE);
            mixer.voice(2).setInstrument(level);
            mixer.voice(2).startNote(60, false);
        }
        Interleaved out;
        mixer.renderBlock(out.data());
        // Pan is at its centre, so one factor, cos(pi/4) / 8 or about 0.0884, serves both
        // channels.
        const float f = engine::StandardInstrumentConstruction::cosf32(0.7853982f) * 0.125f;
        // A separate clone started on the same note gives the samples the voice should mix, before
        // any scaling.
        auto twin = level->clone();
        twin->initializeInNote(60, nullptr);
        const engine::Block& note = twin->getMonoBuffer();
        for (std::size_t k : {0u, 7u, 1023u}) {
            // At k = 7 the left is 8 + 4 = 12 and the right is -8 + 4 = -4. At k = 1023 the left
            // reaches 1536, which shows plainly whether the clip was applied.
            const float slotsLeft = static_cast<float>(k + 1) + 0.5f * static_cast<float>(k + 1);
            const float slotsRight = -static_cast<float>(k + 1) + 0.5f * static_cast<float>(k + 1);
            EXPECT_EQ(out[2 * k], voiceSounds ? engine::softClip(slotsLeft + note[k] * f) : slotsLeft) << k;
            EXPECT_EQ(out[2 * k + 1], voiceSounds ? engine::softClip(slotsRight + note[k] * f) : slotsRight) << k;
        }
    }
}

// The callback never sees one mix's left with another's right, nor half an
// assignment, while a control thread keeps assigning, stopping, starting and
// emptying: each mix has left +c and right -c, so every frame has left = -right.
TEST(MixSlot, EveryFrameIsWholeWhileAControlThreadChangesTheSlot) {
    Mixer mixer(mutedSetups());
    MixSlot& slot = mixer.mixSlots().slot(6);
    std::vector<std::pair<MixChannel, MixChannel>> mixes;
    for (int c = 1; c <= 6; ++c) {
        // Lengths run from 307 to 1807 frames, so mixes end inside a first or a second block. The
        // values 0.01 to 0.06 all differ, so a left paired with another mix's right breaks the
        // mirror.
        const auto length = static_cast<std::size_t>(300 * c + 7);
        const float value = 0.01f * static_cast<float>(c);
        mixes.emplace_back(std::make_shared<const std::vector<float>>(length, value),
                           std::make_shared<const std::vector<float>>(length, -value));
    }
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread control([&] {
        std::mt19937 rng(7);
        while (!done.load()) {
            switch (rng() % 5) {
                case 0:
                case 1: {
                    const auto& mix = mixes[rng() % mixes.size()];
                    slot.assign("m", mix.first, mix.second, true, mixer.reclaimer());
                    break;
                }
                case 2: slot.setPlaying(false); break;
                case 3: slot.setPlaying(true); break;
                default: slot.empty(mixer.reclaimer()); break;
            }
            // Collecting after each change, on the control thread, puts the clean-up of replaced
            // mixes in the middle of rendering as well.
            mixer.reclaimer().collect();
            changes.fetch_add(1);
        }
    });
    Interleaved out;
    int soundingFrames = 0;
    // At least 20000 blocks are rendered, and more until the control thread has made 20000
    // changes. The cap of 2000000 blocks ends the loop if that thread is too slow, and the last
    // check then fails.
    for (int b = 0; b < 20000 || (changes.load() < 20000 && b < 2000000); ++b) {
        mixer.renderBlock(out.data());
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            ASSERT_EQ(out[2 * k], -out[2 * k + 1]) << "block " << b << " place " << k;
            // Silent frames also satisfy left = -right, so sounding ones are counted to prove that
            // the mirror was tested on real samples.
            soundingFrames += out[2 * k] != 0.0f ? 1 : 0;
        }
    }
    // The control loop ends only on this flag, so it must be set before the join.
    done.store(true);
    control.join();
    EXPECT_GT(soundingFrames, 0);
    EXPECT_GE(changes.load(), 20000);
}

TEST(MixSlot, AnIndexOutsideTheEightSlotsIsRefused) {
    // Both edges are tried: 8 is the first index past the end, -1 the last before the start, and 7
    // the highest that is accepted.
    MixSlotBank bank;
    EXPECT_THROW(bank.slot(8), std::out_of_range);
    EXPECT_THROW(bank.slot(-1), std::out_of_range);
    EXPECT_NO_THROW(bank.slot(7));
}

}  // namespace
}  // namespace engine
