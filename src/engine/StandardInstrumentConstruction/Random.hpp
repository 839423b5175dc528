#pragma once
// The one pseudo-random source of synthesis: the random generator and the
// name maker draw from it. Any thread may draw at any time; setSeed makes the
// sequence repeatable for a single drawing thread.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace engine::StandardInstrumentConstruction::random {

// Restarts the sequence. Without a call the source is seeded from the system.
void setSeed(std::uint64_t seed);

// 64 fresh bits.
std::uint64_t nextBits();

// Uniform over [0, 1) in steps of 2^-24.
float nextFloat();

// Uniform over the integers from, ..., until - 1; throws std::invalid_argument
// when there are none.
std::int32_t nextInt(std::int32_t from, std::int32_t until);

// A fair coin.
bool nextBit();

// The element at a uniformly drawn index; an element listed twice is twice as
// likely. Throws std::invalid_argument for an empty list.
template <class T>
const T& element(std::span<const T> list) {
    if (list.empty()) throw std::invalid_argument("Cannot pick from an empty list.");
    return list[static_cast<std::size_t>(nextInt(0, static_cast<std::int32_t>(list.size())))];
}

template <class T>
const T& element(const std::vector<T>& list) {
    return element(std::span<const T>(list));
}

}  // namespace engine::StandardInstrumentConstruction::random
