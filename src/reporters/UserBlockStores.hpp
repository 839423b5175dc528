#pragma once
// The engine's view of the three user catalogue stores (effects plugins,
// transformation plugins, primitives): the one implementation of
// engine::UserBlocks.
#include <memory>
#include <stop_token>

#include "engine/UserBlocks.hpp"

namespace reporters {

class EffectsReporter;
class TransformationsReporter;
class PrimitivesReporter;

// The three catalogue stores of one Stores, which outlive it.
class UserBlockStores {
public:
    UserBlockStores(EffectsReporter& effects, TransformationsReporter& transformations, PrimitivesReporter& primitives)
        : effects_(effects), transformations_(transformations), primitives_(primitives) {}

    // One snapshot of each of the three stores, taken together (loading them on
    // first use); later changes to the stores do not show in it.
    std::shared_ptr<const engine::UserBlocks> snapshot() const;

    // Renders over every snapshot, past and future, end early (the engine is
    // stopping): they stop between frames and abandon the plugin call in flight.
    void stopRenders() { renderStop_.request_stop(); }

private:
    std::stop_source renderStop_;
    EffectsReporter& effects_;
    TransformationsReporter& transformations_;
    PrimitivesReporter& primitives_;
};

}  // namespace reporters
