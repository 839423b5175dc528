/*
 * Generates a random diagram in stages: draw a depth, build a full binary tree of transformations,
 * merge nested sums and rings, then hand out effects and finally primitives for the leaves. The
 * stages share one tree that each changes in place, and they draw from the same random functions,
 * so reordering them changes which draws each one gets. Merging has to precede the effects,
 * because it discards nodes.
 */
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/RandomEffects.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names less the excluded ones; all of them when that leaves none.
std::vector<std::string> allowedOf(std::vector<std::string> names, std::span<const std::string> excluded) {
    std::vector<std::string> kept;
    for (const std::string& name : names)
        if (!contains(excluded, name)) kept.push_back(name);
    return kept.empty() ? names : kept;
}

// Only names that make a transformation: one typo must not leave nodes
// without one, which would make every generated diagram unrenderable.
std::vector<std::string> usableTransformations(std::span<const std::string> names, const UserBlocks& blocks) {
    std::vector<std::string> usable;
    for (const std::string& name : names)
        if (contains(Transformation::listAll(), name) || blocks.transformationCode(name)) usable.push_back(name);
    return usable;
}

// Leaves have no transformation; their children are not visited.
template <class K>
bool isA(const Node& node) {
    // The cast of a null imageOf is null, so a leaf answers false.
    return dynamic_cast<const K*>(node.imageOf.get()) != nullptr;
}

template <class K>
void mergeLike(Node& node) {
    // A ring takes at most MAX_EXPONENTS factors: a like child that would
    // take it past that stays a child (same kind of sound, still renderable).
    constexpr std::size_t limit = std::is_same_v<K, Ring> ? Ring::MAX_EXPONENTS : SIZE_MAX;
    std::vector<Node> merged;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        Node& child = node.children[i];
        // The child is flattened first, so a chain of like nodes has already collapsed into it and
        // one level of lifting is enough.
        flattenAbelianAssociatives(child);
        const std::size_t after = node.children.size() - i - 1;
        // One place is kept for each child still to come. If the limit were 6, ring children with
        // 4 and 3 factors would give 0 + 4 + 1 = 5, which merges, then 4 + 3 + 0 = 7, which stays
        // a child.
        if (isA<K>(child) && merged.size() + child.children.size() + after <= limit) {
            // Only the grandchildren survive; whatever else the child node carried, such as
            // effects, is dropped.
            for (Node& grandchild : child.children) merged.push_back(std::move(grandchild));
        } else {
            merged.push_back(std::move(child));
        }
    }
    node.children = std::move(merged);
    // The transformation is rebuilt for the new child count, so any parameter values the old one
    // held are replaced.
    node.imageOf = std::make_shared<const K>(static_cast<std::int32_t>(node.children.size()));
}

}  // namespace

// Draws from a normal distribution around the mean, with a quarter of it as deviation, by the
// Box-Muller method. For mean 4 and z = 1.3, x is 5.3 and the depth floor(5.8) = 5. The clamp
// keeps at least one level of transformations.
std::int32_t drawDepth(std::int32_t meanDepth) {
    const float m = static_cast<float>(meanDepth);
    const float s = 0.25f * m;
    // The lower bound keeps the logarithm finite when the draw is 0 and limits the radius to about
    // 4.3.
    const float u1 = std::max(random::nextFloat(), 0.0001f);
    const float u2 = random::nextFloat();
    const float logU1 = static_cast<float>(std::log(static_cast<double>(u1)));
    const float radius = static_cast<float>(std::sqrt(static_cast<double>(-2.0f * logU1)));
    const float z = radius * cosf32(6.2831855f * u2);
    const float x = s * z + m;
    const std::int32_t r = floorToInt32(x + 0.5f);
    return std::clamp(r, 1, MAX_GENERATED_DEPTH);
}

std::shared_ptr<const Transformation> makeTransformationNamed(std::string_view name, const UserBlocks& blocks) {
    // Sum and Ring are sized for the two children buildTree gives each node. Built-in names are
    // tested first, so they win over a user block of the same name.
    if (name == "Sum") return std::make_shared<const Sum>(2);
    if (name == "FM") return std::make_shared<const FM>();
    if (name == "Ring") return std::make_shared<const Ring>(2);
    if (name == "Shape") return std::make_shared<const Shape>();
    if (name == "Horterpolate") return std::make_shared<const Horterpolate>();
    if (name == "Verterpolate") return std::make_shared<const Verterpolate>();
    if (name == "Comparator") return std::make_shared<const Comparator>();
    if (blocks.transformationCode(name)) return std::make_shared<const UserDefinedTransformation>(std::string(name));
    return nullptr;
}

Node buildTree(std::int32_t level, std::int32_t depth, std::span<const std::string> allowed,
               std::span<const std::string> alwaysUse, const UserBlocks& blocks) {
    Node node;
    // Nodes at level depth stay leaves: depth 3 gives 7 transformations over 8 leaves.
    if (level >= depth) return node;
    // The forced names apply to the lowest layer of transformations only, and there they replace
    // the allowed ones entirely.
    const bool lowest = level == depth - 1 && !alwaysUse.empty();
    node.imageOf = makeTransformationNamed(random::element(lowest ? alwaysUse : allowed), blocks);
    node.children.push_back(buildTree(level + 1, depth, allowed, alwaysUse, blocks));
    node.children.push_back(buildTree(level + 1, depth, allowed, alwaysUse, blocks));
    return node;
}

Node& flattenAbelianAssociatives(Node& node) {
    if (!node.imageOf) return node;
    if (isA<Sum>(node)) {
        // mergeLike flattens the children itself, so this branch does not descend again.
        mergeLike<Sum>(node);
    } else if (isA<Ring>(node)) {
        mergeLike<Ring>(node);
    } else {
        for (Node& child : node.children) flattenAbelianAssociatives(child);
    }
    return node;
}

void assignPrimitivesConfigured(Node& node, std::span<const std::string> allowed,
                                std::span<const std::string> alwaysUse, const UserBlocks& blocks) {
    if (!node.children.empty()) {
        for (Node& child : node.children) assignPrimitivesConfigured(child, allowed, alwaysUse, blocks);
        return;
    }
    // Each leaf decides by its own random bit, so a forced name may still not turn up. No bit is
    // drawn when nothing is forced.
    const bool forced = !alwaysUse.empty() && random::nextBit();
    const std::string& name = random::element(forced ? alwaysUse : allowed);
    auto primitive = Primitive::fromName(name, blocks);
    // A name that yields no primitive falls back to a sine, so every leaf gets one.
    node.primitive = primitive ? std::move(primitive) : std::make_shared<const Sine>();
}

Node generateConfiguredDiagram(const GeneratorConfiguration& configuration, const UserBlocks& blocks) {
    const std::int32_t depth = drawDepth(configuration.meanDepth);
    const std::vector<std::string> transformations =
        allowedOf(Transformation::listAll(), configuration.neverUse.transformations);
    const std::vector<std::string> primitives =
        allowedOf(Primitive::listAll(blocks), configuration.neverUse.primitives);
    const EffectPool pool = buildEffectPool(configuration.neverUse.effects, blocks);
    const std::vector<std::string> forcedTransformations =
        usableTransformations(configuration.alwaysUse.transformations, blocks);

    Node tree = buildTree(0, depth, transformations, forcedTransformations, blocks);
    flattenAbelianAssociatives(tree);
    // Uses the drawn depth, which can exceed the depth left after merging.
    const std::int32_t gainEnvelopeDepth = random::nextInt(0, depth);
    assignEffectsConfigured(tree, gainEnvelopeDepth, configuration, pool, configuration.alwaysUse.effects, 0,
                            configuration.wobble, configuration.womp, blocks);
    assignPrimitivesConfigured(tree, primitives, configuration.alwaysUse.primitives, blocks);
    return tree;
}

}  // namespace engine::StandardInstrumentConstruction
