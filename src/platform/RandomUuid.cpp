/*
 * Builds a UUID from two random 64-bit words, overwriting the version and variant bits before
 * printing them as hexadecimal groups.
 */
#include "platform/RandomUuid.hpp"

#include <cstdint>
#include <random>

namespace platform {

std::string randomUuid() {
    // One generator per thread, seeded on that thread's first call, so callers share no state and
    // need no lock.
    thread_local std::mt19937_64 bits = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uint64_t high = bits();
    std::uint64_t low = bits();
    high = (high & ~0xF000ull) | 0x4000ull;                          // version 4
    low = (low & ~0xC000000000000000ull) | 0x8000000000000000ull;  // variant 10
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    const auto put = [&](std::uint64_t word, int fromNibble, int toNibble) {
        // Nibble 0 is the most significant: n = 0 shifts by 60, n = 15 by 0.
        for (int n = fromNibble; n < toNibble; ++n) out += hex[(word >> (60 - 4 * n)) & 0xF];
    };
    put(high, 0, 8);
    out += '-';
    put(high, 8, 12);
    out += '-';
    put(high, 12, 16);
    out += '-';
    put(low, 0, 4);
    out += '-';
    put(low, 4, 16);
    return out;
}

}  // namespace platform
