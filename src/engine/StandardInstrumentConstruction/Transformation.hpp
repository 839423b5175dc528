#pragma once
// The transformation interface: a diagram node without a primitive combines
// its rendered children region by region through its transformation.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

namespace engine::StandardInstrumentConstruction {

using engine::Instrument::SharedFrameImage;
using engine::Instrument::StandardInstrument;

class Transformation {
public:
    virtual ~Transformation() = default;
    // True for a transformation that runs a user's plugin, which a render keeps in order.
    virtual bool runsPlugin() const { return false; }

    // The node's frames for one region, from its rendered children in child
    // order; the node's effect list supplies the slides of the parameter.
    virtual FrameImage transform(const Node& node, Region region,
                                 const std::vector<StandardInstrument>& children) const = 0;

    // Brings the children to common onset, hold and exit lengths, chosen from
    // their own lengths and the envelopes and LFOs of the node and its
    // subtree, and prints its progress on standard output. Throws
    // std::out_of_range when there are no children and std::invalid_argument
    // when the three lengths together pass MAX_RENDERED_FRAMES.
    static std::vector<StandardInstrument> reconcileChildren(
        const Node& node, const std::vector<StandardInstrument>& children);

    // The built-in transformation names, in order.
    static std::vector<std::string> listAll();
};

// The longest LFO period anywhere in the subtree, in milliseconds; 0 if none.
float getMaxLFODuration(const Node& node);

// A child's frames of one region.
const SharedFrameImage& framesOf(const StandardInstrument& instrument, Region region);

// The shared first steps of the built-in transformations: the children
// reconciled, then each one's frames of the region.
std::vector<SharedFrameImage> reconciledRegionFrames(
    const Node& node, Region region, const std::vector<StandardInstrument>& children);

// Frame i of a region, checked: throws std::out_of_range past the end.
const Frame& frameAt(const FrameImage& frames, std::size_t i);

}  // namespace engine::StandardInstrumentConstruction
