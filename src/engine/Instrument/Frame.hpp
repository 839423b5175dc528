#pragma once
// One wave-table period and the arrays of periods that make a frame image.
// Frames are immutable once made and shared by pointer between positions,
// regions and instruments; anything that changes samples makes a new frame.
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace engine::Instrument {

inline constexpr std::size_t FRAME_SIZE = 4096;

using Frame = std::array<float, FRAME_SIZE>;
using FramePtr = std::shared_ptr<const Frame>;
// The frames of one region, in playing order.
using FrameImage = std::vector<FramePtr>;
using SharedFrameImage = std::shared_ptr<const FrameImage>;

// A new frame whose samples the caller fills before sharing it.
inline std::shared_ptr<Frame> newFrame() { return std::make_shared_for_overwrite<Frame>(); }

inline std::shared_ptr<Frame> silentFrame() { return std::make_shared<Frame>(); }

}  // namespace engine::Instrument
