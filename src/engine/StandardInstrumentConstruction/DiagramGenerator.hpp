#pragma once
// The random diagram generator: draws a depth, builds a complete binary tree
// of random transformations, merges nested sums and nested ring products,
// gives every node random effects and parameters and every leaf a random
// primitive, all within the stored generator configuration.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"
#include "engine/UserBlocks.hpp"

namespace engine::StandardInstrumentConstruction {

// A new random diagram within the configuration, drawing from the built-in
// blocks and the user blocks of `blocks`.
Node generateConfiguredDiagram(const GeneratorConfiguration& configuration, const UserBlocks& blocks);

// Box–Muller around meanDepth with a deviation of a quarter of it, rounded
// halves up; at least 1 and at most MAX_GENERATED_DEPTH.
std::int32_t drawDepth(std::int32_t meanDepth);

// The transformation a generator name makes: the seven built-ins with their
// defaults, or a plugin of `blocks` with its own defaults; null for other names.
std::shared_ptr<const Transformation> makeTransformationNamed(std::string_view name, const UserBlocks& blocks);

// A complete binary subtree whose root lies at `level` of a tree of `depth`
// levels; inner nodes draw from `allowed`, except that the level just above
// the leaves draws from `alwaysUse` when it is not empty. A name that makes no
// transformation leaves its node without one.
Node buildTree(std::int32_t level, std::int32_t depth, std::span<const std::string> allowed,
               std::span<const std::string> alwaysUse, const UserBlocks& blocks);

// Merges nested Sum nodes and nested Ring nodes below the node, in place,
// giving every Sum and Ring a new default transformation sized to its
// children. Returns the node.
Node& flattenAbelianAssociatives(Node& node);

// Gives every leaf a primitive drawn by name; with a non-empty alwaysUse a
// coin picks that list or `allowed` for each leaf. Names neither built in nor
// user primitives of `blocks` give a Sine.
void assignPrimitivesConfigured(Node& node, std::span<const std::string> allowed,
                                std::span<const std::string> alwaysUse, const UserBlocks& blocks);

}  // namespace engine::StandardInstrumentConstruction
