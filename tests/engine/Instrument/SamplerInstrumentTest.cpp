#include "engine/Instrument/SamplerInstrument.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PlaybackTestUtil.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {
namespace {

using StandardInstrumentConstruction::Envelope;
using testing_util::VoicePlayback;

constexpr float NEAR = 1e-5f;

SharedSampleTable tableOf(std::size_t n, float (*value)(std::size_t)) {
    SampleTable table(n);
    for (std::size_t i = 0; i < n; ++i) table[i] = value(i);
    return std::make_shared<const SampleTable>(std::move(table));
}

// Sample i holds i / 65,536: a read at position p gives p / 65,536.
SharedSampleTable ramp(std::size_t n = 16384) {
    return tableOf(n, [](std::size_t i) { return static_cast<float>(i) / 65536.0f; });
}

SharedSampleTable constant(std::size_t n = 96000) {
    return tableOf(n, [](std::size_t) { return 1.0f; });
}

std::shared_ptr<SamplerInstrument> sampler(SharedSampleTable table, float fundamentalHz = 440.0f,
                                           std::int32_t sustainStart = 0,
                                           std::optional<std::int32_t> sustainEnd = std::nullopt) {
    return std::make_shared<SamplerInstrument>(std::move(table), fundamentalHz, sustainStart, sustainEnd);
}

VoiceEffect withEffects(Envelope envelope, bool chipmunk, bool passDirectlyToHold = false,
                        std::int32_t sustainStartMs = 0, std::optional<std::int32_t> sustainEndMs = std::nullopt) {
    return VoiceEffect{
        1.0f, false,
        engine::SamplerEffects{envelope, sustainStartMs, sustainEndMs, false, chipmunk, passDirectlyToHold}};
}

// The instance a voice would play: a clone started on the note.
std::unique_ptr<SamplerInstrument> startedClone(const SamplerInstrument& templ, std::int32_t note,
                                                const VoiceEffect* effect = nullptr) {
    std::unique_ptr<SamplerInstrument> instance(static_cast<SamplerInstrument*>(templ.clone().release()));
    instance->initializeInNote(note, effect);
    return instance;
}

// Three quarters of a grain span whole beat periods once the beat reaches
// 41.67 Hz. Through the mixer, a ramp read at the pitch ratio stays a ramp
// until the first crossfade, whose first sample is still the current grain.
TEST(SamplerInstrumentTest, GrainLengthFollowsTheBeatBetweenNoteAndSample) {
    struct Case {
        float fundamentalHz;
        std::int32_t note;
        std::int32_t grainLength;
        float crossfadeLength;
        std::size_t firstCrossfadeSample;  // 0: the ratio is 1, no crossfade shows
    };
    const Case cases[] = {
        {440.0f, 69, 1536, 384.0f, 0},     {440.0f, 81, 1600, 400.0f, 1200},
        {440.0f, 72, 1537, 384.25f, 1153}, {440.0f, 57, 1454, 363.5f, 1091},
        {440.0f, 60, 1434, 358.5f, 1076},  {398.34f, 69, 1536, 384.0f, 1152},  // a beat just below 41.67 Hz
        {390.0f, 69, 1280, 320.0f, 960},                                       // a 50 Hz beat takes the rule
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("fundamental " + std::to_string(c.fundamentalHz) + ", note " + std::to_string(c.note));
        const auto templ = sampler(ramp(), c.fundamentalHz);
        const auto started = startedClone(*templ, c.note);
        EXPECT_EQ(started->grainLength(), c.grainLength);
        EXPECT_EQ(started->crossfadeLength(), c.crossfadeLength);

        VoicePlayback playback(templ);
        playback.voice().startNote(c.note, false);
        const std::vector<float> out = playback.left(3);
        const float ratio = started->pitchRatio();
        std::size_t leaves = 0;
        for (std::size_t k = 0; k < out.size() && leaves == 0; ++k)
            if (std::fabs(out[k] - static_cast<float>(k) * ratio / 65536.0f) > 1e-6f) leaves = k;
        EXPECT_EQ(leaves, c.firstCrossfadeSample == 0 ? 0 : c.firstCrossfadeSample + 1);
    }
}

// On a table of ones the output is the envelope itself. Each note is released
// after its first block; the release falls from the sustain level, and the
// block in which it reaches 0 is silent and ends the note.
TEST(SamplerInstrumentTest, EnvelopeShapesTheLevelAndEndsTheNote) {
    struct Case {
        const char* name;
        std::optional<Envelope> envelope;  // none: the voice has no sampler effects
        float attackMs;
        float sustain;
        float releaseMs;
    };
    const Case cases[] = {
        {"default envelope", std::nullopt, 0.0f, 1.0f, 100.0f},
        {"release 0", Envelope{0.0f, 0.0f, 1.0f, 0.0f}, 0.0f, 1.0f, 0.0f},
        {"released during the attack", Envelope{100.0f, 0.0f, 0.5f, 100.0f}, 100.0f, 0.5f, 100.0f},
        {"slow release", Envelope{0.0f, 0.0f, 0.8f, 50.0f}, 0.0f, 0.8f, 50.0f},
    };
    for (const Case& c : cases) {
        for (const bool chipmunk : {false, true}) {
            if (!c.envelope && chipmunk) continue;
            SCOPED_TRACE(std::string(c.name) + (chipmunk ? ", chipmunk" : ", granular"));
            std::optional<VoiceEffect> effect;
            if (c.envelope) effect = withEffects(*c.envelope, chipmunk);
            VoicePlayback playback(sampler(constant()), effect);
            playback.voice().startNote(69, false);
            const Block first = playback.block()[0];
            for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
                const float level = c.attackMs > 0.0f ? static_cast<float>(k) / (c.attackMs * 48.0f) : c.sustain;
                ASSERT_NEAR(first[k], level, NEAR) << k;
            }
            playback.voice().releaseNote(69);  // takes effect at the next block
            const auto releaseSamples = static_cast<std::size_t>(c.releaseMs * 48.0f);
            const std::size_t silentBlock = releaseSamples / BLOCK_SIZE;
            for (std::size_t b = 0; b < silentBlock; ++b) {
                EXPECT_EQ(playback.state(), NoteState::EXIT);
                const Block falling = playback.block()[0];
                for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
                    const auto j = static_cast<float>(b * BLOCK_SIZE + k);
                    ASSERT_NEAR(falling[k], c.sustain * (1.0f - j / static_cast<float>(releaseSamples)), NEAR)
                        << "block " << b << ", sample " << k;
                }
            }
            EXPECT_EQ(playback.block()[0], Block{});
            EXPECT_EQ(playback.state(), NoteState::OFF);
        }
    }
}

// Sustain from 10 ms (sample 480) to 20 ms (sample 960) of a ramp: the note
// starts in HOLD, reads its first sample at the loop start at the sustain
// level, and (read plainly at ratio 1) comes back to it 480 samples later.
TEST(SamplerInstrumentTest, PassingDirectlyToHoldStartsAtTheLoop) {
    for (const bool chipmunk : {false, true}) {
        SCOPED_TRACE(chipmunk ? "chipmunk" : "granular");
        VoicePlayback playback(sampler(ramp()),
                               withEffects(Envelope{50.0f, 50.0f, 0.8f, 100.0f}, chipmunk, true, 10, 20));
        playback.voice().startNote(69, false);
        EXPECT_EQ(playback.state(), NoteState::HOLD);
        const Block out = playback.block()[0];
        EXPECT_NEAR(out[0], 0.8f * 480.0f / 65536.0f, 1e-7f);
        if (chipmunk) {
            EXPECT_NEAR(out[479], 0.8f * 959.0f / 65536.0f, 1e-7f);
            EXPECT_NEAR(out[480], out[0], 1e-7f);
        }
        EXPECT_EQ(playback.state(), NoteState::HOLD);
    }
}

TEST(SamplerInstrumentTest, SustainPointsAreClampedIntoTheTable) {
    struct Case {
        std::int32_t start;
        std::optional<std::int32_t> end;
        std::int32_t loopStart;
        std::int32_t loopEnd;
    };
    const Case cases[] = {
        {100, std::nullopt, 100, 1000},   // no end: the table's end
        {5000, std::nullopt, 999, 1000},  // a start past the end: a one-sample loop at the last index
        {300, 300, 300, 301},             // an end not after the start
        {-5, 5000, 0, 1000},
    };
    for (const Case& c : cases) {
        const auto templ = sampler(ramp(1000), 440.0f, c.start, c.end);
        EXPECT_EQ(templ->loopStart(), c.loopStart) << c.start;
        EXPECT_EQ(templ->loopEnd(), c.loopEnd) << c.start;
    }
    // The voice's sustain points are milliseconds, 48 samples each.
    const VoiceEffect effect = withEffects(SamplerInstrument::DEFAULT_ENVELOPE, false, false, 2, 3);
    const auto started = startedClone(*sampler(ramp(1000), 440.0f, 10, 20), 69, &effect);
    EXPECT_EQ(started->loopStart(), 96);
    EXPECT_EQ(started->loopEnd(), 144);
}

// The strongest frequency between lo and hi Hz, to 0.01 Hz, of a
// Hann-windowed stretch.
float peakHz(const std::vector<float>& x, std::size_t from, std::size_t count, float lo, float hi) {
    const auto power = [&](double hz) {
        std::complex<double> sum;
        for (std::size_t n = 0; n < count; ++n) {
            const double w =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(count));
            sum += w * static_cast<double>(x[from + n]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0);
        }
        return std::norm(sum);
    };
    double best = lo;
    for (double step : {0.5, 0.01}) {
        const double a = step == 0.5 ? lo : best - 0.5;
        const double b = step == 0.5 ? hi : best + 0.5;
        double bestPower = -1.0;
        for (double hz = a; hz <= b; hz += step) {
            const double p = power(hz);
            if (p > bestPower) {
                bestPower = p;
                best = hz;
            }
        }
    }
    return static_cast<float>(best);
}

// One second of a 440 Hz sine at `rate`, then one second of silence.
std::vector<float> sineThenSilence(std::int32_t rate) {
    std::vector<float> samples(2 * static_cast<std::size_t>(rate), 0.0f);
    for (std::int32_t n = 0; n < rate; ++n)
        samples[static_cast<std::size_t>(n)] =
            0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * n / rate));
    return samples;
}

// Note 81 on a 440 Hz sample sounds at 880 Hz. Granular playback keeps the
// sine's second; chipmunk playback runs through it twice as fast. The loop
// (from 1.5 s on) is silent, so the held note ends its sound with the sine.
// Recordings at other rates keep pitch and length.
TEST(SamplerInstrumentTest, PitchAndLengthOfASecondOfSine) {
    for (const std::int32_t rate : {48000, 44100, 22050}) {
        const auto table = std::make_shared<const SampleTable>(tableAtOutputRate(sineThenSilence(rate), rate));
        ASSERT_EQ(table->size(), 96000u);
        for (const bool chipmunk : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (chipmunk ? " Hz, chipmunk" : " Hz, granular"));
            VoicePlayback playback(sampler(table),
                                   withEffects(SamplerInstrument::DEFAULT_ENVELOPE, chipmunk, false, 1500));
            playback.voice().startNote(81, false);
            const std::vector<float> out = playback.left(60);
            EXPECT_NEAR(peakHz(out, 1024, 16384, 840.0f, 920.0f), 880.0f, 1.0f);
            std::size_t end = 0;
            for (std::size_t k = 0; k < out.size(); ++k)
                if (std::fabs(out[k]) > 1e-3f) end = k + 1;
            if (chipmunk)
                EXPECT_NEAR(static_cast<double>(end), 24000.0, 2.0);
            else  // the last grain that reads the sine starts before 48,000
                EXPECT_NEAR(static_cast<double>(end), 48000.0, 1200.0);
            EXPECT_EQ(playback.state(), NoteState::HOLD);
        }
    }
}

// A falling release on ones: the unison lanes carry one gain for the whole
// block, the envelope where the mono block left it, so each channel less the
// mono part is flat at (1 + 0.85 + 0.52) times that gain.
TEST(SamplerInstrumentTest, UnisonLanesTakeOneGainPerBlock) {
    for (const bool chipmunk : {false, true}) {
        SCOPED_TRACE(chipmunk ? "chipmunk" : "granular");
        VoiceEffect plain = withEffects(SamplerInstrument::DEFAULT_ENVELOPE, chipmunk);
        VoiceEffect unison = plain;
        unison.unison = true;
        VoicePlayback mono(sampler(constant()), plain);
        VoicePlayback lanes(sampler(constant()), unison);
        for (VoicePlayback* p : {&mono, &lanes}) {
            p->voice().startNote(69, false);
            p->block();
            p->voice().releaseNote(69);
        }
        const Block m = mono.block()[0];
        const StereoBlock both = lanes.block();
        const float gain = 1.0f - 1024.0f / 4800.0f;
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            ASSERT_NEAR(both[0][k] - 0.71f * m[k], 2.37f * gain, NEAR) << k;
            ASSERT_NEAR(both[1][k] - 0.71f * m[k], 2.37f * gain, NEAR) << k;
        }
        EXPECT_LT(m[BLOCK_SIZE - 1], m[0]);  // while the mono block falls
    }
}

TEST(SamplerInstrumentTest, RefusesFundamentalsThatAreNotAFrequencyAndTablesOverTheLimit) {
    for (const float hz : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(SamplerInstrument(ramp(), hz, 0, std::nullopt), std::invalid_argument) << hz;
    }
    const auto overLimit = std::make_shared<const SampleTable>(MAX_TABLE_SAMPLES + 1);
    EXPECT_THROW(SamplerInstrument(overLimit, 440.0f, 0, std::nullopt), std::invalid_argument);
}

// No table, or a fundamental so low that positions would overflow: every
// kind of note sounds nothing and ends at its first block.
TEST(SamplerInstrumentTest, NotesWithNothingToPlayEndSilentAtTheirFirstBlock) {
    struct Case {
        const char* name;
        SharedSampleTable table;
        float fundamentalHz;
    };
    const Case cases[] = {
        {"empty table", std::make_shared<const SampleTable>(), 440.0f},
        {"no table", nullptr, 440.0f},
        {"fundamental near 0", ramp(), 1e-37f},
    };
    const std::optional<VoiceEffect> effects[] = {
        std::nullopt,
        withEffects(SamplerInstrument::DEFAULT_ENVELOPE, true),
        withEffects(SamplerInstrument::DEFAULT_ENVELOPE, false, true),
        VoiceEffect{0.0f, true, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const auto& effect : effects) {
            SCOPED_TRACE(c.name);
            VoicePlayback playback(sampler(c.table, c.fundamentalHz), effect);
            playback.voice().startNote(127, false);
            EXPECT_NE(playback.state(), NoteState::OFF);
            const StereoBlock out = playback.block();
            EXPECT_EQ(out[0], Block{});
            EXPECT_EQ(out[1], Block{});
            EXPECT_EQ(playback.state(), NoteState::OFF);
        }
    }
}

TEST(SamplerInstrumentTest, NotesShareTheTemplatesTable) {
    const SharedSampleTable table = ramp();
    VoicePlayback playback(sampler(table));
    for (std::int32_t n = 0; n < 32; ++n) playback.voice().startNote(40 + n, false);
    EXPECT_EQ(table.use_count(), 1 + 1 + 32);  // here, the template, each note
    playback.block();
}

}  // namespace
}  // namespace engine::Instrument
