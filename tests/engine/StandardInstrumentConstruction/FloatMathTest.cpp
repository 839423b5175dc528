/*
 * Pins the edge cases of the float helpers with fixed inputs and exact expected values. Conversion
 * and rounding run through tables whose failures print the input, while power, sign, clamp and
 * maximum are checked call by call. NaN results need std::isnan, because NaN compares unequal even
 * to itself.
 */
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace engine::StandardInstrumentConstruction {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::nanf("");

TEST(FloatMathTest, ToInt32TruncatesAndSaturates) {
    constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
    // 2147483648 is 2^31, one more than MAX, so it must saturate, while its negative is exactly
    // MIN. 16777216 is 2^24, the end of the range in which a float can hold each integer.
    const std::pair<float, std::int32_t> cases[] = {
        {2.9f, 2},
        {-2.9f, -2},
        {0.0f, 0},
        {NaN, 0},
        {INF, MAX},
        {-INF, MIN},
        {2147483648.0f, MAX},
        {-2147483648.0f, MIN},
        {3e9f, MAX},
        {-3e9f, MIN},
        {16777216.0f, 16777216},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(toInt32(x), expected) << x;
    EXPECT_EQ(floorToInt32(-2.5f), -3);
    EXPECT_EQ(floorToInt32(NaN), 0);
}

TEST(FloatMathTest, RoundHalfEvenRoundsTiesToEven) {
    // 8388609 is 2^23 + 1, and floats of that size have no fraction left to round. Since -0 equals
    // 0 here, the -0.0f row also accepts 0.0f.
    const std::pair<float, float> cases[] = {
        {0.5f, 0.0f}, {1.5f, 2.0f},   {2.5f, 2.0f},  {-0.5f, -0.0f},           {-1.5f, -2.0f}, {-2.5f, -2.0f},
        {1.2f, 1.0f}, {-4.8f, -5.0f}, {2.51f, 3.0f}, {8388609.0f, 8388609.0f}, {INF, INF},     {-INF, -INF},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(roundHalfEven(x), expected) << x;
    EXPECT_TRUE(std::isnan(roundHalfEven(NaN)));
}

TEST(FloatMathTest, PowerOfOneToAnInfinityIsNaNAndAnythingToZeroIsOne) {
    // std::pow returns 1 for these four calls, so powf32 cannot simply forward to it.
    EXPECT_TRUE(std::isnan(powf32(1.0f, INF)));
    EXPECT_TRUE(std::isnan(powf32(1.0f, -INF)));
    EXPECT_TRUE(std::isnan(powf32(-1.0f, INF)));
    EXPECT_TRUE(std::isnan(powf32(1.0f, NaN)));
    EXPECT_EQ(powf32(NaN, 0.0f), 1.0f);
    EXPECT_EQ(powf32(0.0f, -1.0f), INF);
    EXPECT_EQ(powf32(0.5f, INF), 0.0f);
    EXPECT_EQ(powf32(2.0f, 10.0f), 1024.0f);
    EXPECT_EQ(powf32(0.3f, 1.0f), 0.3f);
    EXPECT_EQ(powf32(0.25f, 0.5f), 0.5f);
}

TEST(FloatMathTest, SignClampAndMax) {
    EXPECT_EQ(signOf(3.0f), 1.0f);
    EXPECT_EQ(signOf(-0.1f), -1.0f);
    // An equality check could not tell -0 from 0, hence signbit.
    EXPECT_TRUE(std::signbit(signOf(-0.0f)));
    EXPECT_TRUE(std::isnan(signOf(NaN)));
    EXPECT_EQ(clampTo(2.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(clampTo(-2.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_TRUE(std::isnan(clampTo(NaN, 0.0f, 1.0f)));
    // Both argument orders matter: std::max(1, NaN) gives 1, but std::max(NaN, 1) gives NaN.
    EXPECT_TRUE(std::isnan(maxOrNaN(1.0f, NaN)));
    EXPECT_TRUE(std::isnan(maxOrNaN(NaN, 1.0f)));
    EXPECT_EQ(maxOrNaN(-3.0f, -4.0f), -3.0f);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
