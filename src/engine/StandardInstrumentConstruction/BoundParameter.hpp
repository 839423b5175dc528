#pragma once
// Bound parameters: the one adjustable setting of a built-in transformation,
// held as a slideable so that the slides of the transformation's node can
// move it frame by frame. They compare by identity; their text form (and
// hash) is that of their slideable, inside those of their transformation.
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "engine/StandardInstrumentConstruction/Slideable.hpp"

namespace engine::StandardInstrumentConstruction {

class BoundParameter {
public:
    virtual ~BoundParameter() = default;
    virtual const Slideable& slideable() const = 0;
};

template <class S>
class BoundParameterOf : public BoundParameter {
public:
    explicit BoundParameterOf(std::shared_ptr<const S> slideable) : slideable_(std::move(slideable)) {
        if (!slideable_) throw std::invalid_argument("A bound parameter needs a slideable.");
    }
    const S& typedSlideable() const { return *slideable_; }
    const Slideable& slideable() const override { return *slideable_; }

protected:
    std::shared_ptr<const S> slideable_;
};

// One weight per summand of a Sum.
class SummandWeightParameter final : public BoundParameterOf<SlideableSummandWeights> {
public:
    using BoundParameterOf::BoundParameterOf;
    explicit SummandWeightParameter(FloatList weights)
        : BoundParameterOf(std::make_shared<const SlideableSummandWeights>(std::move(weights))) {}
    const SlideableSummandWeights& summandWeights() const { return typedSlideable(); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.SummandWeightParameter";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("summandWeights", &SummandWeightParameter::slideable_)};
    }
};

// The depth of an FM.
class ModulationDepthParameter final : public BoundParameterOf<SlideableModulationDepth> {
public:
    using BoundParameterOf::BoundParameterOf;
    explicit ModulationDepthParameter(float depth)
        : BoundParameterOf(std::make_shared<const SlideableModulationDepth>(depth)) {}
    const SlideableModulationDepth& modulationDepth() const { return typedSlideable(); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.ModulationDepthParameter";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("modulationDepth", &ModulationDepthParameter::slideable_)};
    }
};

// One exponent per factor of a Ring.
class RingFactorExponentParameter final : public BoundParameterOf<SlideableRingFactorExponents> {
public:
    using BoundParameterOf::BoundParameterOf;
    explicit RingFactorExponentParameter(FloatList exponents)
        : BoundParameterOf(std::make_shared<const SlideableRingFactorExponents>(std::move(exponents))) {}
    const SlideableRingFactorExponents& ringFactorExponents() const { return typedSlideable(); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.RingFactorExponentParameter";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("ringFactorExponents", &RingFactorExponentParameter::slideable_)};
    }
};

// The depth of a Shape.
class ShapeDepthParameter final : public BoundParameterOf<SlideableShapeDepth> {
public:
    using BoundParameterOf::BoundParameterOf;
    explicit ShapeDepthParameter(float depth) : BoundParameterOf(std::make_shared<const SlideableShapeDepth>(depth)) {}
    const SlideableShapeDepth& shapeDepth() const { return typedSlideable(); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.ShapeDepthParameter";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("shapeDepth", &ShapeDepthParameter::slideable_)};
    }
};

// The bias of a Comparator: 0 picks the lowest child, 1 the highest.
class LogicBiasParameter final : public BoundParameterOf<SlideableLogicBias> {
public:
    using BoundParameterOf::BoundParameterOf;
    explicit LogicBiasParameter(float bias) : BoundParameterOf(std::make_shared<const SlideableLogicBias>(bias)) {}
    const SlideableLogicBias& logicBias() const { return typedSlideable(); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.LogicBiasParameter";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("logicBias", &LogicBiasParameter::slideable_)};
    }
};

}  // namespace engine::StandardInstrumentConstruction
