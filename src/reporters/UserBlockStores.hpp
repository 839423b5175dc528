#pragma once
// The engine's view of the three user catalogue stores (effects plugins,
// transformation plugins, primitives): the one implementation of
// engine::UserBlocks.
#include <memory>

#include "engine/UserBlocks.hpp"

namespace reporters {

class EffectsStore;
class TransformationsStore;
class PrimitivesStore;

// The three catalogue stores of one Stores, which outlive it.
class UserBlockStores {
public:
    UserBlockStores(EffectsStore& effects, TransformationsStore& transformations, PrimitivesStore& primitives)
        : effects_(effects), transformations_(transformations), primitives_(primitives) {}

    // One snapshot of each of the three stores, taken together (loading them on
    // first use); later changes to the stores do not show in it.
    std::shared_ptr<const engine::UserBlocks> snapshot() const;

private:
    EffectsStore& effects_;
    TransformationsStore& transformations_;
    PrimitivesStore& primitives_;
};

// ---- while callers move: the snapshot of the process-wide stores ----
std::shared_ptr<const engine::UserBlocks> userBlocksSnapshot();

}  // namespace reporters
