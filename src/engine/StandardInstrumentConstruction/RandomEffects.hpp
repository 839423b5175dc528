#pragma once
// The effects and slides of generated diagrams: a gain on every node, the
// amplitude envelope on one drawn level, envelope and LFO slides by chance,
// the forced effects (built as the description conversion builds them, through
// makeEffect) and one effect from a pool of effects with random values.
// Every range a random parameter value is drawn from lives here.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "engine/UserBlocks.hpp"

namespace engine::StandardInstrumentConstruction {

using EffectPool = std::vector<std::shared_ptr<const UnboundParameter>>;

// What a slide may move: the target (its key names the parameter, its value
// is the slide's target) and the static effect that owns the parameter, or
// null when the parameter is the node's transformation's.
struct SlideCandidate {
    std::shared_ptr<const Slideable> target;
    std::shared_ptr<const UnboundParameter> effect;
};

// One draw per minimum: u × (hi − lo) + lo, a missing maximum taken as the minimum.
FloatList randomInRange(std::span<const float> minValues, std::span<const float> maxValues);

// The seven built-in static effects and one per user effect of `blocks`, all
// with random values, less those whose key is in neverUseEffects. Built once
// per diagram; nodes that take a pooled effect share it.
EffectPool buildEffectPool(std::span<const std::string> neverUseEffects, const UserBlocks& blocks);

// Seven built-in candidates, one per user effect of `blocks` and one for the
// node's transformation when it has a parameter; every call draws new values.
std::vector<SlideCandidate> buildSlideableCandidates(const Node& node, const UserBlocks& blocks);

// Appends effect to addTo unless it is null or lookIn already holds a static
// effect of the target's key. The lists may be the same.
void addSlides(EffectList& addTo, const Slideable& target, const std::shared_ptr<const UnboundParameter>& effect,
               const EffectList& lookIn);

// Gives the node and every node below it fresh transformation parameters and
// a new effect list (see the file comment). The node is at `level`; nodes at
// gainEnvelopeDepth get the amplitude envelope, its times drawn between the
// configuration's bounds (each pair taken in order, whichever is larger).
void assignEffectsConfigured(Node& node, std::int32_t gainEnvelopeDepth, const GeneratorConfiguration& configuration,
                             const EffectPool& pool, std::span<const std::string> alwaysUseEffects, std::int32_t level,
                             float wobble, float womp, const UserBlocks& blocks);

}  // namespace engine::StandardInstrumentConstruction
