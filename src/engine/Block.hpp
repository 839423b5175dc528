#pragma once
// One audio block: 1,024 frames at 48,000 Hz (21.33 ms). Everything the audio
// thread writes is a fixed-size block owned by its writer and reused.
#include <array>
#include <cstddef>

#include "platform/SampleRate.hpp"

namespace engine {

inline constexpr std::size_t BLOCK_SIZE = 1024;
using platform::SAMPLE_RATE;

using Block = std::array<float, BLOCK_SIZE>;
using StereoBlock = std::array<Block, 2>;  // left, right
using UnisonBlocks = std::array<Block, 4>;

}  // namespace engine
