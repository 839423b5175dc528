/*
 * Checks the engine's random source through seeded draws, from single floats and integers to picks
 * from a list and raw bits. The draws come from one shared sequence that setSeed restarts, so a
 * test sets a seed before it looks at values. Exact comparisons replay a seed, while the
 * distribution checks count many draws under a fixed seed and allow a margin around the expected
 * share.
 */
#include "engine/StandardInstrumentConstruction/Random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Uuid.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

TEST(Random, SameSeedSameSequence) {
    // Mixes three kinds of draw, so a replay matches only if each kind uses up the sequence in the
    // same way every time.
    const auto sequence = [] {
        std::vector<double> values;
        for (int i = 0; i < 50; ++i) {
            values.push_back(random::nextFloat());
            values.push_back(random::nextInt(-3, 17));
            values.push_back(random::nextBit());
        }
        return values;
    };
    random::setSeed(42);
    const auto first = sequence();
    random::setSeed(42);
    EXPECT_EQ(sequence(), first);
    random::setSeed(43);
    EXPECT_NE(sequence(), first);

    // Seeding synthesis (as tests and repeatable generation do) never repeats an id.
    random::setSeed(1);
    const std::string firstId = platform::randomUuid();
    random::setSeed(1);
    EXPECT_NE(platform::randomUuid(), firstId);
}

TEST(Random, FloatsLieOnTheTwoToTheMinus24GridBelowOne) {
    random::setSeed(7);
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < 100000; ++i) {
        const float u = random::nextFloat();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        // Scaling by 2^24 changes only the float's exponent, so the product is exact and has a
        // fraction only if u lies off the grid.
        const float scaled = u * 16777216.0f;
        ASSERT_EQ(scaled, std::floor(scaled)) << u;
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
    }
    EXPECT_LT(lowest, 0.001f);
    EXPECT_GT(highest, 0.999f);
}

TEST(Random, IntegersCoverTheirRangeEvenly) {
    random::setSeed(11);
    std::map<std::int32_t, int> counts;
    constexpr int DRAWS = 70000;
    // The upper bound is exclusive: -2 to 5 gives the seven values -2 to 4, each expected 70000 /
    // 7 = 10000 times, give or take 1000.
    for (int i = 0; i < DRAWS; ++i) ++counts[random::nextInt(-2, 5)];
    ASSERT_EQ(counts.size(), 7u);
    EXPECT_EQ(counts.begin()->first, -2);
    EXPECT_EQ(counts.rbegin()->first, 4);
    for (const auto& [value, count] : counts) EXPECT_NEAR(count, DRAWS / 7, DRAWS / 70) << value;

    int heads = 0;
    for (int i = 0; i < DRAWS; ++i) heads += random::nextBit();
    EXPECT_NEAR(heads, DRAWS / 2, DRAWS / 50);

    EXPECT_EQ(random::nextInt(5, 6), 5);
    EXPECT_THROW(random::nextInt(3, 3), std::invalid_argument);
    EXPECT_THROW(random::nextInt(4, 3), std::invalid_argument);
    // The width of this range, 2^32 - 1, does not fit a signed 32-bit integer, so computing it
    // must not overflow.
    const std::int32_t wide = random::nextInt(INT32_MIN, INT32_MAX);
    EXPECT_LT(wide, INT32_MAX);
}

TEST(Random, ElementWeighsDuplicates) {
    random::setSeed(3);
    const std::vector<char> list{'a', 'a', 'b'};
    int a = 0;
    for (int i = 0; i < 30000; ++i) a += random::element(list) == 'a';
    // Two of the three entries are 'a', so 30000 draws should give about 20000 of them. Picking
    // among distinct values would give about 15000.
    EXPECT_NEAR(a, 20000, 600);
    EXPECT_THROW(random::element(std::vector<int>{}), std::invalid_argument);
}

// Concurrent draws each take their own step of the one sequence: together
// they are exactly the values one thread would have drawn.
TEST(Random, ConcurrentDrawsShareOneSequenceWithoutLosingSteps) {
    constexpr int THREADS = 4, PER_THREAD = 20000;
    random::setSeed(99);
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends only to its own inner vector without a lock.
    std::vector<std::vector<std::uint64_t>> drawn(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < PER_THREAD; ++i) drawn[static_cast<std::size_t>(t)].push_back(random::nextBits());
        });
    for (auto& thread : threads) thread.join();
    std::vector<std::uint64_t> together;
    for (const auto& part : drawn) together.insert(together.end(), part.begin(), part.end());

    random::setSeed(99);
    std::vector<std::uint64_t> alone;
    for (int i = 0; i < THREADS * PER_THREAD; ++i) alone.push_back(random::nextBits());
    // The interleaving of threads differs between runs, so both lists are sorted and compared as
    // multisets. A step taken twice or skipped would still show.
    std::sort(together.begin(), together.end());
    std::sort(alone.begin(), alone.end());
    EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
