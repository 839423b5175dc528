#pragma once
// Between diagrams and their descriptions. Built-in blocks are known by fixed
// keys, user blocks by a lookup in the user blocks the caller hands in; a key
// that names nothing leaves its block out rather than failing. No state of
// their own.
#include <memory>
#include <vector>

#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/Slideable.hpp"
#include "engine/UserBlocks.hpp"
#include "model/Descriptions.hpp"

namespace model {

// A slideable's current value as a flat list: [v] for one float, the filter
// as [cutoff or 50.0, resonance or 0.0], the phase delay's three values, a
// list as it is.
std::vector<float> toValues(const engine::StandardInstrumentConstruction::Slideable& slideable);

// Throws std::logic_error for a transformation or static effect kind that has
// no description; effects that are neither static nor slides are left out.
NodeDescription toDescription(const engine::StandardInstrumentConstruction::Node& node);

// Never fails on a key: an unknown transformation or primitive is absent and
// an effect that cannot be built is left out. Deep descriptions are bounded
// by the codec's nesting limit, rendering by its own depth cap.
engine::StandardInstrumentConstruction::Node toNode(const NodeDescription& description,
                                                    const engine::UserBlocks& blocks);

// Prints one line describing the call, always; null when the description
// names nothing that can be built.
std::shared_ptr<const engine::StandardInstrumentConstruction::Effect> toEffect(const EffectDescription& description,
                                                                               const engine::UserBlocks& blocks);

}  // namespace model
