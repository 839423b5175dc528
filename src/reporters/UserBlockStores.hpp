#pragma once
// The engine's view of the three user catalogue stores (effects plugins,
// transformation plugins, primitives): the one implementation of
// engine::UserBlocks.
#include <memory>

#include "engine/UserBlocks.hpp"

namespace reporters {

// One snapshot of each of the three stores, taken together (loading them on
// first use); later changes to the stores do not show in it.
std::shared_ptr<const engine::UserBlocks> userBlocksSnapshot();

}  // namespace reporters
