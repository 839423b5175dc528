/*
 * Turns one shared counter into random bits, floats, bounded integers and coin flips. Each draw
 * goes through nextBits, which advances the counter and scrambles its new value with mix; setSeed
 * overwrites the counter, so the same seed followed by the same calls gives the same values.
 */
#include "engine/StandardInstrumentConstruction/Random.hpp"

#include <atomic>
#include <limits>
#include <random>

namespace engine::StandardInstrumentConstruction::random {

namespace {

// SplitMix64: the whole state is one counter, so a draw is one atomic add and
// concurrent draws never see each other's half-updated state.
constexpr std::uint64_t GAMMA = 0x9E3779B97F4A7C15ull;

std::atomic<std::uint64_t>& state() {
    static std::atomic<std::uint64_t> counter{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    return counter;
}

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void setSeed(std::uint64_t seed) { state().store(seed, std::memory_order_relaxed); }

// fetch_add returns the value before the step, so GAMMA is added once more to mix the value just
// stored.
std::uint64_t nextBits() { return mix(state().fetch_add(GAMMA, std::memory_order_relaxed) + GAMMA); }

// The top 24 bits fit a float exactly, so the largest result is 16777215/16777216 and rounding
// never yields 1.
float nextFloat() { return static_cast<float>(nextBits() >> 40) * (1.0f / 16777216.0f); }

std::int32_t nextInt(std::int32_t from, std::int32_t until) {
    if (until <= from) throw std::invalid_argument("Empty range for a random integer.");
    // Widened first because until - from can exceed 32 signed bits.
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(until) - from);
    // Lemire's multiply-and-reject: unbiased without a division per draw.
    std::uint64_t product = (nextBits() >> 32) * range;
    auto low = static_cast<std::uint32_t>(product);
    if (low < range) {
        // For range 6 the threshold is 2^32 mod 6 = 4: draws whose low half is below 4 are
        // repeated, leaving each result exactly 715827882 of the 32-bit draws.
        const auto threshold = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % range);
        while (low < threshold) {
            product = (nextBits() >> 32) * range;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::int32_t>(static_cast<std::int64_t>(from) + static_cast<std::int64_t>(product >> 32));
}

bool nextBit() { return (nextBits() >> 63) != 0; }

}  // namespace engine::StandardInstrumentConstruction::random
