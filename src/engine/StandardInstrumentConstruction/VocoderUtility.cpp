#include "engine/StandardInstrumentConstruction/VocoderUtility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "codec/FloatText.hpp"
#include "engine/Block.hpp"
#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/Fft.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr auto RATE = static_cast<std::size_t>(SAMPLE_RATE);
constexpr std::size_t MAX_WINDOW = 4096;
constexpr std::array<std::string_view, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                         "F#", "G",  "G#", "A",  "A#", "B"};

// Start of the window of w samples with the most energy, among the starts
// that keep it within the first second; the earliest on a tie. One pass with
// a running sum.
std::size_t loudestWindow(std::span<const float> x, std::size_t w) {
    if (x.size() <= w) return 0;
    const std::size_t count = std::min(RATE > w ? RATE - w : 0, x.size() - w);
    float energy = 0.0f;
    for (std::size_t i = 0; i < w; ++i) energy += x[i] * x[i];
    float best = energy;
    std::size_t offset = 0;
    for (std::size_t k = 0; k < count; ++k) {
        energy = (energy + x[k + w] * x[k + w]) - x[k] * x[k];
        if (energy > best) offset = k + 1;
        best = std::max(energy, best);
    }
    return offset;
}

// Where between bins the true peak of bin k lies, from -0.5 to 0.5: the
// vertex of the parabola through the log magnitudes of k and its neighbours
// (a Hann-windowed tone is nearly a parabola there). 0 at the edges of the
// spectrum or next to a silent bin.
double peakOffset(const std::vector<float>& magnitude, std::size_t k) {
    if (k == 0 || k + 1 >= magnitude.size()) return 0.0;
    if (!(magnitude[k - 1] > 0.0f && magnitude[k + 1] > 0.0f)) return 0.0;
    const double below = std::log(static_cast<double>(magnitude[k - 1]));
    const double at = std::log(static_cast<double>(magnitude[k]));
    const double above = std::log(static_cast<double>(magnitude[k + 1]));
    const double curvature = below - 2.0 * at + above;
    if (!(curvature < 0.0)) return 0.0;
    return std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5);
}

std::size_t largestPowerOfTwoUpTo(std::size_t w) {
    std::size_t n = 1;
    while (n * 2 <= w) n *= 2;
    return n;
}

}  // namespace

float VocoderUtility::extractFundamental(std::span<const float> samples) {
    const std::size_t w = std::min(samples.size(), MAX_WINDOW);
    const std::size_t offset = loudestWindow(samples, w);
    const std::span<const float> segment = samples.subspan(offset, w);
    const std::size_t n = w < 2 ? 1 : largestPowerOfTwoUpTo(w);

    std::vector<float> windowed(n, 0.0f);
    if (n > 1) {
        for (std::size_t i = 0; i < n && i < segment.size(); ++i) {
            const auto c = static_cast<float>(
                std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1)));
            windowed[i] = ((1.0f - c) * 0.5f) * segment[i];
        }
    }
    const FftResult spectrum = fft(windowed, std::nullopt, false);

    const std::size_t bins = n / 2;
    std::vector<float> magnitude(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = spectrum.real[k], im = spectrum.imaginary[k];
        magnitude[k] = std::sqrt(re * re + im * im);
    }
    // Harmonic product spectrum over harmonics 1 to 5.
    std::vector<float> product = magnitude;
    for (std::size_t h = 2; h <= 5; ++h)
        for (std::size_t k = 0; k * h < bins; ++k) product[k] *= magnitude[k * h];
    std::size_t peakBin = 1;
    for (std::size_t k = 2; k < bins; ++k)
        if (product[k] > product[peakBin]) peakBin = k;
    // A tone without overtones has nothing for the product to line up: it
    // then peaks on a subharmonic or on the noise of the top bins, where the
    // spectrum itself is near silent. Such a pick falls back to the spectral
    // peak; a pick that holds at least 1 % of it stands. A fallback peak is
    // also placed between bins from its neighbours: whole bins, 11.7 Hz
    // apart, are too coarse for a low tone to reach its own note.
    float rawHz = static_cast<float>(peakBin * RATE) / static_cast<float>(n);
    if (bins > 2) {
        std::size_t strongest = 1;
        for (std::size_t k = 2; k < bins; ++k)
            if (magnitude[k] > magnitude[strongest]) strongest = k;
        if (magnitude[peakBin] < 0.01f * magnitude[strongest]) {
            peakBin = strongest;
            rawHz = static_cast<float>((static_cast<double>(peakBin) + peakOffset(magnitude, peakBin)) *
                                       static_cast<double>(RATE) / static_cast<double>(n));
        }
    }

    const double exactNote = 12.0 * std::log2(static_cast<double>(rawHz) / 440.0) + 69.0;
    const auto note = static_cast<std::int32_t>(std::clamp(std::floor(exactNote + 0.5), 0.0, 127.0));
    const auto quantizedHz = static_cast<float>(440.0 * std::pow(2.0, static_cast<double>(note - 69) / 12.0));
    const std::string noteName =
        std::string(NOTE_NAMES[static_cast<std::size_t>(note % 12)]) + std::to_string(note / 12 - 1);

    printLine("[VocoderUtility] bestOffset=" + std::to_string(offset) + "  windowSize=" + std::to_string(n) +
              "  peakBin=" + std::to_string(peakBin) + "  rawHz=" + codec::json::formatFloat(rawHz) +
              " Hz  quantized=" + codec::json::formatFloat(quantizedHz) + " Hz (" + noteName + ")");
    return quantizedHz;
}

}  // namespace engine::StandardInstrumentConstruction
