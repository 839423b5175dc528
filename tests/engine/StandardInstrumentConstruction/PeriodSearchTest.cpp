// The FFT period search against the direct search it replaces, and the
// double-precision transform under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/PeriodSearch.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using Signal = std::vector<float>;

// Samples f at 0, 1, 2 and so on in double and rounds once, when the value is stored as float.
Signal generate(std::size_t n, auto f) {
    Signal x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<float>(f(static_cast<double>(j)));
    return x;
}

// The period is in samples. The decay is spread over the whole signal, so the amplitude nears
// exp(-decay) at the end whatever n is: about 0.37 for a decay of 1.
Signal sine(std::size_t n, double period, double decay = 0.0) {
    return generate(n, [&](double j) {
        return std::sin(2.0 * std::numbers::pi * j / period) * std::exp(-decay * j / static_cast<double>(n));
    });
}

TEST(DoubleFft, MatchesTheFloatTransformAndInvertsToItsInput) {
    const std::size_t n = 1024;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> fr(n), fi(n);
    for (std::size_t i = 0; i < n; ++i) fr[i] = value(random), fi[i] = value(random);
    std::vector<double> dr(fr.begin(), fr.end()), di(fi.begin(), fi.end());
    const std::vector<double> original = dr;

    const FftResult single = fft(fr, std::span<const float>(fi), false);
    // The outputs are the inputs themselves, so this also checks that the transform works in
    // place.
    fftInto(dr, di, dr, di, false);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(dr[i], single.real[i], 1e-3) << i;
        ASSERT_NEAR(di[i], single.imaginary[i], 1e-3) << i;
    }
    // The inverse must undo the scale as well: no division by n follows here. The tolerance is far
    // tighter than above because float rounding no longer takes part.
    fftInto(dr, di, dr, di, true);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(dr[i], original[i], 1e-12) << i;

    std::vector<double> wrong(3), out(3);
    EXPECT_THROW(fftInto(wrong, {}, out, out, false), std::invalid_argument);
}

// Where the direct search's best two scores differ by more than 1e-4
// relative, both searches pick one lag; on a near-tie the FFT's lag scores
// within that much of the best.
TEST(PeriodSearch, FindsTheDirectSearchsLag) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 0.3);
    const struct {
        std::string name;
        Signal x;
    } cases[] = {
        {"sine 20", sine(2000, 20.0, 1.0)},
        {"sine 20 undamped", sine(2000, 20.0)},
        {"sine 37.5", sine(3000, 37.5, 1.0)},
        {"sine 441", sine(4000, 441.0, 0.5)},
        {"sine 2000", sine(9000, 2000.0, 0.5)},
        {"sine 20000", sine(48000, 20000.0, 0.3)},
        {"sawtooth 150", generate(6000, [](double j) { return std::fmod(j, 150.0) / 75.0 - 1.0; })},
        {"tone in noise", generate(8000, [&](double j) { return 0.5 * std::sin(j * 0.05) + noise(random); })},
        {"silence", Signal(5000, 0.0f)},
        {"constant", Signal(5000, 0.25f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> scores = detail::directPeriodScores(c.x);
        // Scores are indexed by lag, so the entries below MIN_PERIOD are left out. Sorting through
        // reverse iterators puts the largest first, and sorted[0] and sorted[1] are then the best
        // two.
        std::vector<float> sorted(scores.begin() + MIN_PERIOD, scores.end());
        std::sort(sorted.rbegin(), sorted.rend());
        const std::int32_t direct = detail::directPeriod(c.x);
        const std::int32_t found = findPeriod(c.x);
        ASSERT_GE(found, MIN_PERIOD);
        // The comparison is strict, so equal scores, with a gap of 0, go to the tolerant branch.
        // There the added 1e-12 keeps the tolerance above zero even when the best score is 0.
        if (sorted[0] - sorted[1] > 1e-4f * std::fabs(sorted[0]))
            EXPECT_EQ(found, direct);
        else
            EXPECT_NEAR(scores[static_cast<std::size_t>(found)], sorted[0], 1e-4f * std::fabs(sorted[0]) + 1e-12f);
    }
}

TEST(PeriodSearch, ShortOrUnreadableRecordingsHaveNoPeriod) {
    // The lengths 41 and 42 mark the border between too short and just long enough.
    EXPECT_EQ(findPeriod(Signal(41, 0.5f)), 0);
    EXPECT_EQ(findPeriod(Signal(42, 0.5f)), 20);  // the only lag searched
    Signal withNan = sine(500, 50.0);
    // A NaN spreads through each sum it enters and compares false with everything. One bad sample
    // in 500 is enough for both searches to report 0, and periodFrame then gives the silent frame.
    withNan[3] = std::nanf("");
    EXPECT_EQ(findPeriod(withNan), 0);
    EXPECT_EQ(detail::directPeriod(withNan), 0);
    EXPECT_EQ(*periodFrame(withNan), *engine::Instrument::silentFrame());
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
