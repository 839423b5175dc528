/*
 * Holds a node's rendered children and hands out their frames by region: RenderedChildren records
 * the lengths of each child but keeps only leading instruments, and reconciledRegionFrames
 * reconciles the children and collects their images in child order.
 */
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

#include <stdexcept>

#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

std::vector<std::string> Transformation::listAll() {
    return {BUILT_IN_TRANSFORMATION_NAMES.begin(), BUILT_IN_TRANSFORMATION_NAMES.end()};
}

const SharedFrameImage& framesOf(const StandardInstrument& instrument, Region region) {
    switch (region) {
        case Region::ONSET: return instrument.onsetFrames();
        case Region::HOLD: return instrument.holdFrames();
        case Region::EXIT: return instrument.exitFrames();
    }
    throw std::invalid_argument("Unknown region.");
}

RenderedChildren::RenderedChildren(std::vector<StandardInstrument> children) {
    read_.reserve(children.size());
    lengths_.reserve(children.size());
    for (StandardInstrument& child : children) add(std::move(child), true);
}

void RenderedChildren::add(StandardInstrument child, bool keepFrames) {
    const auto length = [](const SharedFrameImage& image) -> std::uint64_t { return image ? image->size() : 0; };
    // Measured before the move below empties the child; a null image counts as 0 frames.
    lengths_.push_back({length(child.onsetFrames()), length(child.holdFrames()), length(child.exitFrames())});
    // Holds only while no child has been dropped, so read_[k] is child k. After one kept and one
    // dropped, a third finds 1 + 1 against 3 and is not kept.
    if (keepFrames && read_.size() + 1 == lengths_.size()) read_.push_back(std::move(child));
}

std::vector<SharedFrameImage> reconciledRegionFrames(const Node& node, Region region,
                                                     const RenderedChildren& children) {
    std::vector<SharedFrameImage> frames;
    for (const StandardInstrument& child : Transformation::reconcileChildren(node, children))
        frames.push_back(framesOf(child, region));
    return frames;
}

const Frame& frameAt(const FrameImage& frames, std::size_t i) {
    const FramePtr& frame = frames.at(i);
    // An empty slot within the range throws the same exception as an index past the end.
    if (!frame) throw std::out_of_range("Missing frame.");
    return *frame;
}

}  // namespace engine::StandardInstrumentConstruction
