/*
 * Runs the buffer helpers on a scalar and a vector path, picked by their last argument, and
 * compares the results. The helpers write into their first argument, so a test copies one
 * destination twice and gives each path its own copy. Add and scaled add must match bit for bit,
 * while the soft clip's vector path may differ by a relative 2^-21. The scalar path is also
 * checked against the plain formula.
 */
#include "engine/BufferHelpers.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace engine {
namespace {

Block randomBlock(std::uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    Block b;
    for (float& x : b) x = dist(rng);
    return b;
}

// Comparing bytes tells 0.0 from -0.0, which == would not.
bool sameBits(const Block& a, const Block& b) { return std::memcmp(a.data(), b.data(), sizeof(Block)) == 0; }

// Soft clip of h through the helper: destination 0, source h, factor 1.
float clipped(float h, bool vectorPath) {
    Block destination{};
    Block source;
    source.fill(h);
    simdSoftClipScaleAdd(destination, source, 1.0f, vectorPath);
    return destination[5];
}

TEST(BufferHelpersTest, SoftClipValues) {
    struct Case {
        float h;
        float expected;
    };
    // The expected values follow h / (0.5 + |h|): -1.5 / 2 = -0.75 and 0.25 / 0.75 = 1/3. At 1e30
    // the 0.5 is lost in rounding, so the result is exactly 1.
    for (const Case c : {Case{0.5f, 0.5f}, Case{-1.5f, -0.75f}, Case{0.0f, 0.0f}, Case{1.0f, 1.0f / 1.5f},
                         Case{0.25f, 1.0f / 3.0f}, Case{1e30f, 1.0f}, Case{-1e30f, -1.0f}}) {
        EXPECT_EQ(clipped(c.h, false), c.expected) << c.h;
        // The tolerance scales with the expected value, so for h = 0 it is 0 and the vector path
        // must return exactly 0.
        EXPECT_NEAR(clipped(c.h, true), c.expected, std::ldexp(std::fabs(c.expected), -21)) << c.h;
    }
    // Large but not absorbing: close to 1, not 1.
    EXPECT_LT(clipped(1000.0f, false), 1.0f);
    EXPECT_GT(clipped(1000.0f, false), 0.999f);
}

TEST(BufferHelpersTest, SoftClipPathsAgreeToAbout22Bits) {
    const Block destination = randomBlock(1, 3.0f);
    const Block source = randomBlock(2, 3.0f);
    Block scalar = destination;
    Block vector = destination;
    simdSoftClipScaleAdd(scalar, source, 0.37f, false);
    simdSoftClipScaleAdd(vector, source, 0.37f, true);
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        EXPECT_EQ(scalar[k], softClip(destination[k] + source[k] * 0.37f));
        EXPECT_NEAR(vector[k], scalar[k], std::ldexp(std::fabs(scalar[k]), -21) + 1e-30f) << k;
    }
}

// Add and scaled add give the same bits on both paths, whatever the values.
TEST(BufferHelpersTest, AddAndScaledAddAgreeBitForBit) {
    for (const float scale : {1e-30f, 1.0f, 1e20f}) {
        const Block destination = randomBlock(3, scale);
        const Block source = randomBlock(4, scale);
        Block scalar = destination;
        Block vector = destination;
        simdAddBuffers(scalar, source, false);
        simdAddBuffers(vector, source, true);
        EXPECT_TRUE(sameBits(scalar, vector)) << scale;
        EXPECT_EQ(scalar[7], destination[7] + source[7]);

        // A product with 0.0883883 is generally inexact, so a path that fused multiply and add
        // would round once instead of twice and could differ in the last bit.
        for (const float factor : {0.125f, 0.0883883f, -3.5f, 0.0f}) {
            Block scaledScalar = destination;
            Block scaledVector = destination;
            simdScaleAddBuffers(scaledScalar, source, factor, false);
            simdScaleAddBuffers(scaledVector, source, factor, true);
            EXPECT_TRUE(sameBits(scaledScalar, scaledVector)) << scale << " x " << factor;
            EXPECT_EQ(scaledScalar[9], destination[9] + source[9] * factor);
        }
    }
}

}  // namespace
}  // namespace engine
