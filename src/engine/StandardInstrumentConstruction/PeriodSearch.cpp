/*
 * Finds the lag at which a recording best matches itself and turns one period of that length into
 * a frame. findPeriod gets the sums for all lags from one forward and one inverse FFT, while the
 * detail functions add up the same products directly. Both ways cut the input with searched and
 * stop at lagEnd, so they compare the same lags. periodFrame hands the lag found to periodFrameOf,
 * where a lag of 0 becomes a silent frame.
 */
#include "engine/StandardInstrumentConstruction/PeriodSearch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "engine/StandardInstrumentConstruction/Fft.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr double TIE_TOLERANCE = 1e-9;

std::span<const float> searched(std::span<const float> samples) {
    return samples.first(std::min(samples.size(), MAX_PERIOD_SEARCH_SAMPLES));
}

// One past the last lag searched; at most MIN_PERIOD when there is none.
std::size_t lagEnd(std::size_t n) { return n / 2; }

}  // namespace

std::int32_t findPeriod(std::span<const float> input) {
    const std::span<const float> x = searched(input);
    const std::size_t n = x.size();
    const std::size_t end = lagEnd(n);
    // With 41 values end is 20 and no lag is left to try; 42 values leave just lag 20.
    if (end <= static_cast<std::size_t>(MIN_PERIOD)) return 0;

    // Zero-padded past n + the largest lag, the circular correlation holds
    // the linear one at every lag searched.
    const std::size_t size = std::bit_ceil(n + end);
    std::vector<double> re(size, 0.0), im(size, 0.0);
    std::copy(x.begin(), x.end(), re.begin());
    fftInto(re, {}, re, im, false);
    // The squared magnitude of each bin is the spectrum of the autocorrelation, so after the
    // inverse transform re[lag] holds the sum of x[j] × x[j + lag].
    for (std::size_t k = 0; k < size; ++k) {
        re[k] = re[k] * re[k] + im[k] * im[k];
        im[k] = 0.0;
    }
    fftInto(re, im, re, im, true);

    double best = -1.0;
    std::int32_t bestLag = 0;
    for (std::size_t lag = MIN_PERIOD; lag < end; ++lag) {
        // Longer lags have fewer overlapping products: of 1000 values, lag 400 leaves 600.
        // Dividing by that count keeps short lags from winning merely by having more terms.
        const double score = re[lag] / static_cast<double>(n - lag);
        // The first lag only has to beat -1. After that the margin absorbs FFT rounding, which
        // could otherwise lift lag 200 a hair above an equal lag 100 and double the period.
        const bool wins = bestLag == 0 ? score > best : score - best > TIE_TOLERANCE * std::fabs(best);
        if (wins) {
            best = score;
            bestLag = static_cast<std::int32_t>(lag);
        }
    }
    return bestLag;
}

FramePtr periodFrame(std::span<const float> samples) {
    // The frame is cut from the same shortened span that the search reads, so no sample beyond the
    // limit reaches it.
    return detail::periodFrameOf(searched(samples), findPeriod(samples));
}

namespace detail {

std::vector<float> directPeriodScores(std::span<const float> input) {
    const std::span<const float> x = searched(input);
    const std::size_t n = x.size();
    const std::size_t end = lagEnd(n);
    // At least MIN_PERIOD entries even for a short input, so indices below 20 exist and
    // directPeriod's loop then runs zero times and returns 0.
    std::vector<float> scores(std::max(end, std::size_t{MIN_PERIOD}), 0.0f);
    for (std::size_t lag = MIN_PERIOD; lag < end; ++lag) {
        float sum = 0.0f;
        for (std::size_t j = 0; j + lag < n; ++j) sum += x[j] * x[j + lag];
        scores[lag] = sum / static_cast<float>(n - lag);
    }
    return scores;
}

std::int32_t directPeriod(std::span<const float> samples) {
    const std::vector<float> scores = directPeriodScores(samples);
    float best = -1.0f;
    std::int32_t bestLag = 0;
    for (std::size_t lag = MIN_PERIOD; lag < scores.size(); ++lag)
        if (scores[lag] > best) {
            best = scores[lag];
            bestLag = static_cast<std::int32_t>(lag);
        }
    return bestLag;
}

FramePtr periodFrameOf(std::span<const float> x, std::int32_t period) {
    if (period < MIN_PERIOD) return engine::Instrument::silentFrame();
    const std::size_t n = x.size();
    std::size_t start = 0;
    // Starts on the last sample at or below zero before the first rise, so the frame begins near
    // zero; without such a crossing start stays 0.
    for (std::size_t j = 1; j < n; ++j)
        if (x[j - 1] <= 0.0f && x[j] > 0.0f) {
            start = j - 1;
            break;
        }

    auto frame = engine::Instrument::newFrame();
    const float length = static_cast<float>(FRAME_SIZE);
    for (std::size_t k = 0; k < FRAME_SIZE; ++k) {
        // With period 100 and start 7, k = 2048 reads position 57 and k = 4095 about 106.98.
        // Position 107 is left out because it is where the next repetition begins.
        const float pos = (static_cast<float>(k) / length) * static_cast<float>(period) + static_cast<float>(start);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const auto hi = static_cast<std::size_t>(std::ceil(pos));
        (*frame)[k] = lo < n && hi < n ? x[lo] + (x[hi] - x[lo]) * (pos - static_cast<float>(lo)) : 0.0f;
    }
    float peak = 0.0f;
    for (float v : *frame) peak = std::max(peak, std::fabs(v));
    // Scaling by 1 / peak would divide by zero on silence and blow faint noise up to full level,
    // so such a frame keeps its values.
    if (peak > 0.0001f) {
        const float scale = 1.0f / peak;
        for (float& v : *frame) v *= scale;
    }
    return frame;
}

}  // namespace detail

}  // namespace engine::StandardInstrumentConstruction
