// The mixer's recording tap against what the mixer played, block by block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/Mixer.hpp"
#include "engine/PlaybackTestUtil.hpp"

namespace engine {
namespace {

using Interleaved = std::array<float, Mixer::INTERLEAVED_SIZE>;

// Notes start and end on three voices while the mixer records: the tap holds
// the outputs of every block from the first one after the marked note-on,
// bit for bit, and nothing before it.
TEST(MixerRecording, TheTapHoldsExactlyTheBlocksPlayedFromTheMarkedNote) {
    Mixer mixer(std::array<VoiceSetup, Mixer::VOICE_COUNT>{});
    for (std::int32_t v : {0, 2, 5}) {
        mixer.voice(v).setState(VoiceState::ACTIVE);
        mixer.voice(v).setInstrument(v == 2 ? testing_util::sineInstrument() : engine::defaultSawInstrument());
    }
    mixer.voice(5).setPan(0.7f);
    Interleaved out{};
    mixer.voice(0).startNote(48, false);
    mixer.renderBlock(out.data());  // before the start

    engine::BufferTap& tap = mixer.tap();
    tap.startRecording();
    mixer.renderBlock(out.data());  // no note marked yet
    mixer.renderBlock(out.data());
    EXPECT_EQ(tap.writePosition(), 0);
    ASSERT_TRUE(tap.markFirstNote(60));
    mixer.voice(2).startNote(60, false);

    std::vector<Interleaved> played;
    for (int b = 0; b < 60; ++b) {
        if (b % 7 == 3) mixer.voice(5).startNote(64 + b % 5, false);
        if (b % 11 == 5) mixer.voice(5).releaseAll();
        if (b == 20) mixer.voice(2).releaseNote(60);
        if (b == 40) mixer.voice(0).releaseNote(48);
        mixer.renderBlock(played.emplace_back().data());
    }
    ASSERT_EQ(tap.writePosition(), static_cast<std::int32_t>(played.size() * BLOCK_SIZE));
    EXPECT_EQ(tap.lostBlocks(), 0u);
    const auto take = tap.take();
    bool sounded = false;
    for (std::size_t b = 0; b < played.size(); ++b)
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            const std::size_t i = b * BLOCK_SIZE + k;
            ASSERT_EQ(std::memcmp(&take->left()[i], &played[b][2 * k], sizeof(float)), 0) << i;
            ASSERT_EQ(std::memcmp(&take->right()[i], &played[b][2 * k + 1], sizeof(float)), 0) << i;
            sounded = sounded || played[b][2 * k] != 0.0f;
        }
    EXPECT_TRUE(sounded);
}

}  // namespace
}  // namespace engine
