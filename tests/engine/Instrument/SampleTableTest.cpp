#include "engine/Instrument/SampleTable.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace engine::Instrument {
namespace {

std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i);
    return samples;
}

// One second at any rate becomes one second at 48,000 Hz; a rate outside
// 8,000 to 384,000 Hz counts as 44,100. A ramp stays a ramp, at the step
// rate / 48,000, and never reads past its last sample.
TEST(SampleTableTest, RecordingsBecomeTablesAt48000HzOfTheSameLength) {
    struct Case {
        std::int32_t rate;
        std::size_t samples;
        std::size_t tableLength;
        float step;
    };
    const Case cases[] = {
        {48000, 1000, 1000, 1.0f},        {44100, 44100, 48000, 0.91875f},  {22050, 22050, 48000, 0.459375f},
        {96000, 96000, 48000, 2.0f},      {8000, 8000, 48000, 1.0f / 6.0f}, {384000, 384000, 48000, 8.0f},
        {0, 44100, 48000, 0.91875f},      {7999, 44100, 48000, 0.91875f},   {1000000, 44100, 48000, 0.91875f},
        {44100, 96000, 104489, 0.91875f}, {44100, 0, 0, 0.91875f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::vector<float> samples = ramp(c.samples);
        const SampleTable table = tableAtOutputRate(samples, c.rate);
        ASSERT_EQ(table.size(), c.tableLength);
        const float last = static_cast<float>(c.samples) - 1.0f;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const float expected = std::min(static_cast<float>(i) * c.step, last);
            ASSERT_NEAR(table[i], expected, 1e-6f * std::max(1.0f, expected)) << i;
        }
    }
}

TEST(SampleTableTest, TablesOverTheLimitAreRefusedBeforeTheyAreBuilt) {
    EXPECT_NO_THROW(requirePlayableTableLength(MAX_TABLE_SAMPLES));
    EXPECT_THROW(requirePlayableTableLength(MAX_TABLE_SAMPLES + 1), std::invalid_argument);
    // 2,796,203 samples at 8,000 Hz would make 16,777,218.
    const std::vector<float> samples(2'796'203, 0.5f);
    EXPECT_THROW(tableAtOutputRate(samples, 8000), std::invalid_argument);
    EXPECT_EQ(tableAtOutputRate(std::vector<float>(2'796'202, 0.5f), 8000).size(), 16'777'212u);
}

}  // namespace
}  // namespace engine::Instrument
