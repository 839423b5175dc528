/*
 * Fixes the model's time scale, 64 image frames to the second, and the JSON form of its period
 * durations. The first test holds the conversion to a table of plain and extreme inputs, the
 * second ties the named durations to the same scale, and the third sends their names through the
 * codec in both directions.
 */
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

#include "codec/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace engine::StandardInstrumentConstruction {
namespace {

TEST(DiagramModelTest, MillisecondsBecomeTruncatedImageFrames) {
    // 15 ms is 0.96 of a frame and gives 0; 16 ms is 1.024 and gives 1. The cut is towards zero,
    // so -15 ms gives 0, not -1. Values beyond the integer's range stop at its limits, and NaN
    // counts as 0.
    const std::pair<float, std::int32_t> cases[] = {
        {0.0f, 0},
        {15.0f, 0},
        {16.0f, 1},
        {100.0f, 6},
        {150.0f, 9},
        {300.0f, 19},
        {-15.0f, 0},
        {-16.0f, -1},
        {1e12f, std::numeric_limits<std::int32_t>::max()},
        {-1e12f, std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::max()},
        {std::nanf(""), 0},
    };
    for (const auto& [ms, frames] : cases) EXPECT_EQ(framesFromMilliseconds(ms), frames) << ms;
}

TEST(DiagramModelTest, PeriodDurationsAreExactFrameCounts) {
    const std::pair<PeriodDuration, std::int32_t> periods[] = {{PeriodDuration::EIGHTH, 8},
                                                               {PeriodDuration::QUARTER, 16},
                                                               {PeriodDuration::HALF, 32},
                                                               {PeriodDuration::WHOLE, 64},
                                                               {PeriodDuration::DOUBLE, 128}};
    for (const auto& [period, frames] : periods) {
        EXPECT_EQ(framesFromMilliseconds(milliseconds(period)), frames);
        // The check above would let 130 ms pass as 8 frames, since 8.32 is cut to 8. The uncut
        // product must be 8 itself, which 125 ms gives.
        EXPECT_EQ(milliseconds(period) * 64.0f / 1000.0f, static_cast<float>(frames));
    }
}

TEST(DiagramModelTest, PeriodDurationsAreWrittenByEntryName) {
    const std::pair<PeriodDuration, const char*> names[] = {{PeriodDuration::EIGHTH, "\"EIGHTH\""},
                                                            {PeriodDuration::QUARTER, "\"QUARTER\""},
                                                            {PeriodDuration::HALF, "\"HALF\""},
                                                            {PeriodDuration::WHOLE, "\"WHOLE\""},
                                                            {PeriodDuration::DOUBLE, "\"DOUBLE\""}};
    for (const auto& [period, json] : names) {
        EXPECT_EQ(codec::json::encode(period), json);
        EXPECT_EQ(codec::json::decode<PeriodDuration>(json), period);
    }
    // Names are matched with their case, and a bare number is refused.
    EXPECT_THROW(codec::json::decode<PeriodDuration>("\"quarter\""), codec::json::DecodeError);
    EXPECT_THROW(codec::json::decode<PeriodDuration>("1"), codec::json::DecodeError);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
