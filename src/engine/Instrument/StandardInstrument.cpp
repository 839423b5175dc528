#include "engine/Instrument/StandardInstrument.hpp"

#include <utility>

namespace engine::Instrument {

namespace {
SharedFrameImage orEmpty(SharedFrameImage image) {
    return image ? std::move(image) : std::make_shared<const FrameImage>();
}
}  // namespace

StandardInstrument::StandardInstrument(SharedFrameImage onset, SharedFrameImage hold,
                                       SharedFrameImage exit)
    : onsetFrames(orEmpty(std::move(onset))),
      holdFrames(orEmpty(std::move(hold))),
      exitFrames(orEmpty(std::move(exit))),
      onsetFrameCount(static_cast<int>(onsetFrames->size())),
      exitFrameCount(static_cast<int>(exitFrames->size())) {}

StandardInstrument::StandardInstrument(FrameImage onset, FrameImage hold, FrameImage exit)
    : StandardInstrument(std::make_shared<const FrameImage>(std::move(onset)),
                         std::make_shared<const FrameImage>(std::move(hold)),
                         std::make_shared<const FrameImage>(std::move(exit))) {}

}  // namespace engine::Instrument
