#include "engine/Instrument/OneShotInstrument.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PlaybackTestUtil.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {
namespace {

using testing_util::VoicePlayback;

// Value i is (i + 1) / 4,096: never 0, so a zero is past the sample's end.
SampleTable marked(std::size_t n) {
    SampleTable sample(n);
    for (std::size_t i = 0; i < n; ++i) sample[i] = static_cast<float>(i + 1) / 4096.0f;
    return sample;
}

std::shared_ptr<OneShotInstrument> oneShot(SampleMap map) {
    return std::make_shared<OneShotInstrument>(std::make_shared<const SampleMap>(std::move(map)));
}

// A note plays its sample once, block by block, and ends in the block that
// finds the sample's end, whose rest is silent.
TEST(OneShotInstrumentTest, PlaysTheSampleOnceThenEnds) {
    struct Case {
        std::size_t length;
        std::size_t blocks;  // the note is OFF after this many
    };
    for (const Case c : {Case{2500, 3}, Case{2048, 3}, Case{1000, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.length);
        const SampleTable sample = marked(c.length);
        VoicePlayback playback(oneShot({{60, sample}}));
        playback.voice().startNote(60, false);
        for (std::size_t b = 0; b < c.blocks; ++b) {
            EXPECT_EQ(playback.state(), NoteState::ONSET);
            const Block out = playback.block()[0];
            for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
                const std::size_t i = b * BLOCK_SIZE + k;
                ASSERT_EQ(out[k], i < c.length ? sample[i] : 0.0f) << "block " << b << ", sample " << k;
            }
        }
        EXPECT_EQ(playback.state(), NoteState::OFF);
    }
}

// Entries inserted as 64, then 60: a note the map does not hold plays 64's.
TEST(OneShotInstrumentTest, ANoteWithoutASampleOfItsOwnPlaysTheFirstEntry) {
    struct Case {
        std::int32_t note;
        float value;
    };
    for (const Case c : {Case{64, 0.25f}, Case{60, 0.5f}, Case{62, 0.25f}, Case{0, 0.25f}}) {
        VoicePlayback playback(oneShot({{64, SampleTable(2000, 0.25f)}, {60, SampleTable(2000, 0.5f)}}));
        playback.voice().startNote(c.note, false);
        EXPECT_EQ(playback.block()[0][0], c.value) << c.note;
    }
}

// Releasing the key does not shorten the note, and the voice's flange and
// sampler effects change nothing; a unison note delivers four copies of the
// mono block: each channel is (1 + 0.85 + 0.71 + 0.52) times the sample.
TEST(OneShotInstrumentTest, ReleaseAndVoiceEffectsChangeNothingButUnisonCopies) {
    const SampleTable sample = marked(2500);
    const engine::SamplerEffects effects{{10.0f, 10.0f, 0.5f, 0.0f}, 5, 10, true, true, true};
    for (const bool unison : {false, true}) {
        SCOPED_TRACE(unison ? "unison" : "plain");
        VoicePlayback playback(oneShot({{60, sample}}), VoiceEffect{0.0f, unison, effects});
        playback.voice().startNote(60, false);
        playback.block();
        playback.voice().releaseNote(60);
        EXPECT_EQ(playback.state(), NoteState::ONSET);
        const StereoBlock out = playback.block();
        const float copies = unison ? 3.08f : 1.0f;
        for (std::size_t k = 0; k < BLOCK_SIZE; k += 31) {
            EXPECT_NEAR(out[0][k], copies * sample[BLOCK_SIZE + k], 1e-6f) << k;
            EXPECT_EQ(out[1][k], out[0][k]) << k;
        }
        EXPECT_EQ(playback.state(), NoteState::ONSET);
        playback.block();
        EXPECT_EQ(playback.state(), NoteState::OFF);
    }
}

TEST(OneShotInstrumentTest, NotesShareTheTemplatesMap) {
    const auto map = std::make_shared<const SampleMap>(SampleMap{{60, marked(5000)}});
    VoicePlayback playback(std::make_shared<OneShotInstrument>(map));
    for (std::int32_t n = 0; n < 32; ++n) playback.voice().startNote(60, false);
    EXPECT_EQ(map.use_count(), 1 + 1 + 32);  // here, the template, each note
    EXPECT_EQ(std::make_shared<OneShotInstrument>(nullptr)->sampleMap()->size(), 0u);
}

}  // namespace
}  // namespace engine::Instrument
