#pragma once
// Chain stepping: a note's phase and image position for each sample of a
// block. Each sample's values round from the last one's, so one note is
// stepped one sample at a time (stepChain, the reference); several notes go
// together, one lane each (stepChainLanes), with the same bits per lane.
#include <array>
#include <cstddef>
#include <limits>

#include "engine/Instrument/KernelsCommon.hpp"
#include "engine/NoteState.hpp"

namespace engine::Instrument::kernels {

// One block of a note in state S from phase and position on: the values of
// each sample into phases and positions, the values after the block back into
// phase and position. In the hold image the position wraps at holdLength;
// in the exit image it stops at exitLast.
template <NoteState S>
inline void stepChain(float& phase, float& position, float increment, float step, float holdLength, float exitLast,
                      float* phases, float* positions) noexcept {
    float p = phase;
    float x = position;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        phases[k] = p;
        positions[k] = x;
        p = wrapPhase(p + increment);
        x = x + step;
        if constexpr (S == NoteState::HOLD) {
            if (x >= holdLength) x = remainderOfFrames(x, holdLength);
        }
        if constexpr (S == NoteState::EXIT) x = x < exitLast ? x : exitLast;
    }
    phase = p;
    position = x;
}

// Notes stepped together at most.
inline constexpr std::size_t CHAIN_LANES = 32;

// The lanes of stepChainLanes: start values, per-lane constants, where each
// lane's phases and positions go. A lane's hold length and last exit frame
// stay infinite where its state has no wrap or clamp, which leaves the
// position as it is. Lanes from `count` on are ignored.
struct ChainLanes {
    static constexpr float NONE = std::numeric_limits<float>::infinity();
    alignas(32) std::array<float, CHAIN_LANES> phase{};
    alignas(32) std::array<float, CHAIN_LANES> increment{};
    alignas(32) std::array<float, CHAIN_LANES> position{};
    alignas(32) std::array<float, CHAIN_LANES> step{};
    alignas(32) std::array<float, CHAIN_LANES> holdLength{};
    alignas(32) std::array<float, CHAIN_LANES> exitLast{};
    std::array<float*, CHAIN_LANES> phases{};
    std::array<float*, CHAIN_LANES> positions{};
    std::size_t count = 0;

    ChainLanes() noexcept {
        holdLength.fill(NONE);
        exitLast.fill(NONE);
    }
};

// stepChain for each lane, lane by lane the same arithmetic, provided each
// lane's phase and increment lie in [0, 4,096), its step in [0, 1) and, in
// the hold image, its position below the hold length (one subtraction wraps
// either then). Up to eight lanes in two vectors of four, or up to
// CHAIN_LANES eight per vector where `width` is at least EIGHT (more than
// eight lanes need that). On return phase and position hold the values after
// the block.
void stepChainLanes(ChainLanes& lanes, Width width) noexcept;

}  // namespace engine::Instrument::kernels
