/*
 * Runs the fundamental detection over synthetic signals and checks both things it delivers, the
 * returned frequency and the printed line. The generators build samples at 48000 per second,
 * detect() runs one signal while catching the output, and midiHz() gives the exact float that a
 * quantized result must equal. The tests go from edge cases with their full printed line, through
 * pure tones with known notes, to noise and extreme levels, where the result only has to be some
 * MIDI note.
 */
#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace engine::StandardInstrumentConstruction {
namespace {

struct Found {
    float hz;
    std::string line;
};

Found detect(const std::vector<float>& samples) {
    ::testing::internal::CaptureStdout();
    // The call must sit between the start and the end of the capture. Its result goes into a local
    // first, so the output is collected only after the line was printed.
    const float hz = VocoderUtility::extractFundamental(samples);
    return {hz, ::testing::internal::GetCapturedStdout()};
}

std::vector<float> sine(double hz, std::size_t count, float amplitude = 0.8f) {
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    return x;
}

std::vector<float> sawtooth(double hz, std::size_t count) {
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i) {
        // phase counts periods, and its fractional part runs from 0 to just under 1, so the wave
        // climbs from -1 towards 1 and then drops. At 220 Hz sample 218 has phase 0.999 and value
        // 0.998, and sample 219 starts again near -1.
        const double phase = hz * static_cast<double>(i) / 48000.0;
        x[i] = static_cast<float>(2.0 * (phase - std::floor(phase)) - 1.0);
    }
    return x;
}

// Equal temperament around note 69; note 57 gives 440 × 2^(-1) = 220. Dividing by 12.0 matters,
// since an integer division would lose the semitones within an octave.
float midiHz(int note) { return static_cast<float>(440.0 * std::pow(2.0, (note - 69) / 12.0)); }

TEST(VocoderUtility, PrintedLinesOfTheEdgeCases) {
    // The loud stretch is exactly 4096 samples long, so only the window at offset 10000 holds all
    // of it.
    std::vector<float> burst(60000, 0.0f);
    std::fill(burst.begin() + 10000, burst.begin() + 14096, 0.5f);
    std::vector<float> late(60000, 0.0f);
    std::fill(late.begin() + 48000, late.end(), 0.9f);
    std::vector<float> straddling(60000, 0.0f);
    std::fill(straddling.begin() + 47000, straddling.end(), 0.9f);
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::string line;
        float hz;
    };
    // The window is the largest power of two that fits the input, at least 1 and at most 4096:
    // three samples give 2, five give 4. In these cases rawHz is peakBin × 48000 / windowSize,
    // such as 19 × 48000 / 4096 = 222.65625. The note stays within the MIDI range, so 48000 and
    // 24000 Hz both end at G9, note 127.
    const std::vector<Case> cases{
        {"none",
         {},
         "[VocoderUtility] bestOffset=0  windowSize=1  peakBin=1  rawHz=48000.0 Hz  quantized=12543.854 Hz (G9)\n",
         12543.854f},
        {"three",
         {0.1f, 0.2f, 0.3f},
         "[VocoderUtility] bestOffset=0  windowSize=2  peakBin=1  rawHz=24000.0 Hz  quantized=12543.854 Hz (G9)\n",
         12543.854f},
        {"five",
         {0.1f, -0.2f, 0.3f, 0.1f, 0.0f},
         "[VocoderUtility] bestOffset=0  windowSize=4  peakBin=1  rawHz=12000.0 Hz  quantized=11839.821 Hz (F#9)\n",
         11839.821f},
        {"silence", std::vector<float>(5000, 0.0f),
         // 11.5623255 is the float nearest to 440 × 2^(-63/12), written with the fewest digits that read back.
         "[VocoderUtility] bestOffset=0  windowSize=4096  peakBin=1  rawHz=11.71875 Hz  quantized=11.5623255 Hz "
         "(F#-1)\n",
         static_cast<float>(440.0 * std::pow(2.0, -63.0 / 12.0))},
        {"saw 220", sawtooth(220.0, 4096),
         "[VocoderUtility] bestOffset=0  windowSize=4096  peakBin=19  rawHz=222.65625 Hz  quantized=220.0 Hz (A3)\n",
         220.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Found found = detect(c.samples);
        EXPECT_EQ(found.line, c.line);
        EXPECT_EQ(found.hz, c.hz);
    }
    EXPECT_TRUE(detect(burst).line.starts_with("[VocoderUtility] bestOffset=10000  windowSize=4096  "));
    // Nothing after the first second is looked at.
    EXPECT_TRUE(detect(late).line.starts_with("[VocoderUtility] bestOffset=0  windowSize=4096  "));
    // The last window that still ends within the first 48000 samples starts at 48000 - 4096 =
    // 43904. It covers more of the loud part than any earlier one.
    EXPECT_TRUE(detect(straddling).line.starts_with("[VocoderUtility] bestOffset=43904  windowSize=4096  "));
}

// Pure tones have no overtones for the harmonic product to line up; they are
// found through the spectral peak, placed between bins, so that low tones
// (bins are 11.7 Hz apart) still reach their own note.
TEST(VocoderUtility, FindsPureTonesToTheNearestMidiNote) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double hz;
        int note;
        const char* noteName;
        std::size_t peakBin;
    };
    std::vector<float> quietThenLoud = sine(440.0, 30000, 0.01f);
    const std::vector<float> loud = sine(440.0, 30000);
    // The loud samples come from the same positions of the same tone, so only the level jumps at
    // 20000, not the phase.
    std::copy(loud.begin() + 20000, loud.end(), quietThenLoud.begin() + 20000);
    // peakBin is the bin nearest to the tone: 110 / 11.71875 = 9.39 gives 9. The 1000 Hz tone lies
    // between two notes and rounds to 83, which is about 987.8 Hz.
    const std::vector<Case> cases{
        {"sine 110", sine(110.0, 4096), 110.0, 45, "A2", 9},
        {"sine 220", sine(220.0, 4096), 220.0, 57, "A3", 19},
        {"sine 440", sine(440.0, 4096), 440.0, 69, "A4", 38},
        {"sine 1000", sine(1000.0, 4096), 1000.0, 83, "B5", 85},
        {"sine 440, loud part late", quietThenLoud, 440.0, 69, "A4", 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Found found = detect(c.samples);
        EXPECT_EQ(found.hz, midiHz(c.note));
        EXPECT_NE(found.line.find("  peakBin=" + std::to_string(c.peakBin) + "  "), std::string::npos) << found.line;
        EXPECT_NE(found.line.find(std::string(" Hz (") + c.noteName + ")\n"), std::string::npos) << found.line;
        const std::size_t raw = found.line.find("rawHz=");
        ASSERT_NE(raw, std::string::npos);
        // stod stops at the blank after the number. For 110 Hz the margin is 0.55 Hz, while the
        // centre of bin 9 is 105.47 Hz, so a bare bin frequency would fail here.
        EXPECT_NEAR(std::stod(found.line.substr(raw + 6)), c.hz, 0.005 * c.hz) << found.line;
    }
}

TEST(VocoderUtility, AlwaysAWholeMidiNote) {
    std::vector<float> noise(6000);
    std::uint32_t state = 12345;
    for (float& x : noise) {
        // Unsigned arithmetic wraps, so the fixed seed gives the same noise on each run. The upper
        // 24 bits fit a float exactly, and dividing by 2^24 puts x in [-0.5, 0.5).
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    const float loud = 1e30f;
    // A constant signal has no pitch of its own, and 1e30 squared exceeds the range of a float; a
    // whole note must come out all the same.
    for (const auto& samples : {noise, std::vector<float>(4096, 1.0f), std::vector<float>(4096, loud)}) {
        const float hz = detect(samples).hz;
        bool whole = false;
        for (int note = 0; note < 128; ++note) whole = whole || hz == midiHz(note);
        EXPECT_TRUE(whole) << hz;
    }
    EXPECT_EQ(midiHz(69), 440.0f);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
