/*
 * Converts diagram nodes to plain descriptions and back, one recursive walk in each direction.
 * toDescription recognises each block by its runtime type through the describe overloads and
 * flattens its parameter with toValues. toNode goes the other way: build matches fixed keys before
 * it asks the user blocks, and effects go through toEffect to the engine's own factory. The two
 * key lists, in describe and in build, must stay in step, or a diagram that was written out will
 * not read back.
 */
#include "model/Conversions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"
#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/SlideableKinds.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace model {

namespace sic = engine::StandardInstrumentConstruction;

namespace {

using sic::FloatList;
namespace Keys = sic::SlideableKeys;

// ---- describing -----------------------------------------------------------------

BoundParameterDescription boundParameterOf(const sic::BoundParameter& parameter) {
    return {std::string(parameter.slideable().slideableKey()), toValues(parameter.slideable())};
}

// The first matching cast wins. A kind that gets a branch here needs a branch under the same key
// in build, since build returns null for a key it does not know.
TransformationDescription describe(const sic::Transformation& transformation) {
    const sic::Transformation* t = &transformation;
    if (const auto* sum = dynamic_cast<const sic::Sum*>(t)) return {"Sum", boundParameterOf(sum->weightParam())};
    if (const auto* fm = dynamic_cast<const sic::FM*>(t)) return {"FM", boundParameterOf(fm->depthParam())};
    if (const auto* ring = dynamic_cast<const sic::Ring*>(t)) return {"Ring", boundParameterOf(ring->exponentParam())};
    if (const auto* shape = dynamic_cast<const sic::Shape*>(t)) return {"Shape", boundParameterOf(shape->depthParam())};
    if (dynamic_cast<const sic::Horterpolate*>(t)) return {"Horterpolate", {}};
    if (dynamic_cast<const sic::Verterpolate*>(t)) return {"Verterpolate", {}};
    if (const auto* comparator = dynamic_cast<const sic::Comparator*>(t))
        return {"Comparator", boundParameterOf(comparator->biasParam())};
    // A user block's key serves both as the transformation key and as the parameter key. Missing
    // bound values are written as an empty list, which build reads back as nullopt.
    if (const auto* user = dynamic_cast<const sic::UserDefinedTransformation*>(t))
        return {user->key(), {user->key(), user->boundValues().value_or(FloatList{})}};
    throw std::logic_error("A transformation of this kind has no description.");
}

// Three outcomes: a description for static effects and slides, nullopt for other kinds, which
// toDescription then skips, and an exception for a static effect that is neither user defined nor
// in the built-in table.
std::optional<EffectDescription> describe(const sic::Effect& effect) {
    if (const auto* parameter = dynamic_cast<const sic::UnboundParameter*>(&effect)) {
        const sic::Slideable& value = parameter->slideableValue();
        if (!dynamic_cast<const sic::StaticUserDefinedEffect*>(parameter) &&
            !sic::InHouseUnboundParameter::find(value.slideableKey()))
            throw std::logic_error("A static effect of this kind has no description.");
        return EffectDescription{std::string(value.slideableKey()), toValues(value)};
    }
    // Fills what both kinds of slide share. The caller adds the envelope or the period duration,
    // and the other of the two stays null.
    const auto slide = [](const sic::Slides& s, std::string_view slidesKey) {
        EffectDescription d{std::string(s.slideable().slideableKey()), toValues(s.slideable())};
        d.slidesKey = std::string(slidesKey);
        d.targetValues = toValues(s.slideable());
        return d;
    };
    using sic::InHouseSlides;
    if (const auto* envelope = dynamic_cast<const sic::EnvelopeEffect*>(&effect)) {
        EffectDescription d = slide(*envelope, InHouseSlides::of(InHouseSlides::ENVELOPE).key);
        d.envelope = envelope->envelope();
        return d;
    }
    if (const auto* lfo = dynamic_cast<const sic::LFOEffect*>(&effect)) {
        EffectDescription d = slide(*lfo, InHouseSlides::of(InHouseSlides::LFO).key);
        d.periodDuration = lfo->periodDuration();
        return d;
    }
    return std::nullopt;
}

// ---- building -----------------------------------------------------------------

// A built-in parameter slideable from the one table of slideable kinds.
template <class S>
std::shared_ptr<const S> slideableOf(std::string_view key, const FloatList& values) {
    // Without user blocks only built-in keys can resolve here. The cast yields null both for a
    // null result and for a slideable of another type, so one check covers both.
    auto typed = std::dynamic_pointer_cast<const S>(sic::makeSlideable(key, values, engine::UserBlocks::none()));
    if (!typed) throw std::logic_error("The slideable table lacks a built-in key.");
    return typed;
}

// Reads only the key and the parameter's values; boundParameter.slideableKey is ignored because
// the transformation's key already decides the slideable kind. Returns null for an unknown key,
// which toNode stores as an absent transformation.
std::shared_ptr<const sic::Transformation> build(const TransformationDescription& description,
                                                 const engine::UserBlocks& blocks) {
    const std::string& key = description.key;
    const FloatList& values = description.boundParameter.values;
    // The size is capped before the cast so that it fits 32 bits. Sum and Ring take their operand
    // count from it: values [0.5, 0.25, 0.25] give a Sum of 3.
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(values.size(), INT32_MAX));
    if (key == "Sum") {
        // No weights means no count to derive, so a two-operand Sum is made and its parameter is
        // left to the constructor. Ring does the same.
        if (values.empty()) return std::make_shared<const sic::Sum>(2);
        return std::make_shared<const sic::Sum>(
            count, std::make_shared<const sic::SummandWeightParameter>(
                       slideableOf<sic::SlideableSummandWeights>(Keys::SUMMAND_WEIGHTS, values)));
    }
    if (key == "FM")
        return std::make_shared<const sic::FM>(std::make_shared<const sic::ModulationDepthParameter>(
            slideableOf<sic::SlideableModulationDepth>(Keys::MODULATION_DEPTH, values)));
    if (key == "Ring") {
        if (values.empty()) return std::make_shared<const sic::Ring>(2);
        return std::make_shared<const sic::Ring>(
            count, std::make_shared<const sic::RingFactorExponentParameter>(
                       slideableOf<sic::SlideableRingFactorExponents>(Keys::RING_FACTOR_EXPONENTS, values)));
    }
    if (key == "Shape")
        return std::make_shared<const sic::Shape>(std::make_shared<const sic::ShapeDepthParameter>(
            slideableOf<sic::SlideableShapeDepth>(Keys::SHAPE_DEPTH, values)));
    if (key == "Horterpolate") return std::make_shared<const sic::Horterpolate>();
    if (key == "Verterpolate") return std::make_shared<const sic::Verterpolate>();
    if (key == "Comparator")
        return std::make_shared<const sic::Comparator>(std::make_shared<const sic::LogicBiasParameter>(
            slideableOf<sic::SlideableLogicBias>(Keys::LOGIC_BIAS, values)));
    // Reached only when no fixed key matched, so a user transformation that shares a built-in key
    // is not used. The lookup serves as an existence test; the block is made from its key and
    // values.
    if (blocks.transformationCode(key))
        return std::make_shared<const sic::UserDefinedTransformation>(
            key, values.empty() ? std::nullopt : std::optional<FloatList>(values));
    return nullptr;
}

}  // namespace

// The branch is picked at compile time for each type the variant can hold.
std::vector<float> toValues(const sic::Slideable& slideable) {
    return std::visit(
        [](const auto& value) -> std::vector<float> {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, float>) {
                return {value};
            } else if constexpr (std::is_same_v<V, sic::FilterValues>) {
                // Writes two numbers even when a part is unset, so the list does not show which
                // parts were: no cutoff with resonance 0.3 becomes [50.0, 0.3].
                return {value.cutoffIndex.value_or(50.0f), value.resonance.value_or(0.0f)};
            } else if constexpr (std::is_same_v<V, sic::PhaseDelay>) {
                return {value.delay, value.dispersion, value.tilt};
            } else {
                // Stops the build when the variant gains a type that has no branch above.
                static_assert(std::is_same_v<V, FloatList>);
                return value;
            }
        },
        slideable.value());
}

// Recurses once per tree level and keeps the order of the children. A null transformation or
// primitive leaves its optional field empty.
NodeDescription toDescription(const sic::Node& node) {
    NodeDescription description;
    description.children.reserve(node.children.size());
    for (const sic::Node& child : node.children) description.children.push_back(toDescription(child));
    if (node.imageOf) description.transformation = describe(*node.imageOf);
    if (node.primitive) description.primitive = PrimitiveDescription{node.primitive->getName()};
    // Null effects and those without a description are skipped, so the list can be shorter than
    // the node's; the rest keep their order.
    for (const auto& effect : node.effects)
        if (effect)
            if (auto d = describe(*effect)) description.effects.push_back(std::move(*d));
    return description;
}

// Mirrors toDescription and hands the same user blocks down to every level. An unknown
// transformation leaves imageOf null, while the node and its children are still built.
sic::Node toNode(const NodeDescription& description, const engine::UserBlocks& blocks) {
    sic::Node node;
    node.children.reserve(description.children.size());
    for (const NodeDescription& child : description.children) node.children.push_back(toNode(child, blocks));
    if (description.transformation) node.imageOf = build(*description.transformation, blocks);
    if (description.primitive) node.primitive = sic::Primitive::fromName(description.primitive->key, blocks);
    // A null result is dropped here, so this function adds no null entries to the node's effects.
    for (const EffectDescription& effect : description.effects)
        if (auto built = toEffect(effect, blocks)) node.effects.push_back(std::move(built));
    return node;
}

std::shared_ptr<const sic::Effect> toEffect(const EffectDescription& description, const engine::UserBlocks& blocks) {
    // The braces fill the factory's argument by position, so the order of these six fields
    // matters.
    return sic::makeEffect({description.slideableKey, description.values, description.slidesKey,
                            description.targetValues, description.envelope, description.periodDuration},
                           blocks);
}

}  // namespace model
