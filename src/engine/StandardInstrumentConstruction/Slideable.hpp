#pragma once
// Slideable values and slides. Every effect setting and every transformation
// parameter is a slideable value: a typed value with a key, which slides of
// the same key move frame by frame under an envelope or an LFO.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

struct FilterValues {
    std::optional<float> cutoffIndex;  // a harmonic number
    std::optional<float> resonance;
    bool operator==(const FilterValues&) const = default;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.FilterValues";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("cutoffIndex", &FilterValues::cutoffIndex),
                          codec::json::field("resonance", &FilterValues::resonance)};
    }
};

struct PhaseDelay {
    float delay = 0.0f;
    float dispersion = 1.0f;
    float tilt = 0.0f;
    bool operator==(const PhaseDelay&) const = default;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.PhaseDelay";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("delay", &PhaseDelay::delay),
                          codec::json::field("dispersion", &PhaseDelay::dispersion),
                          codec::json::field("tilt", &PhaseDelay::tilt)};
    }
};

using FloatList = std::vector<float>;

// The untyped form of a slideable's value. Handing a slideable a value of
// another kind throws std::bad_variant_access.
using SlideValue = std::variant<float, FilterValues, PhaseDelay, FloatList>;

// Everything a node lists among its effects: slides or unbound parameters.
class Effect {
public:
    virtual ~Effect() = default;
    // True for an effect that runs a user's plugin, which a render keeps in order.
    virtual bool runsPlugin() const { return false; }
};

class Slideable {
public:
    virtual ~Slideable() = default;
    virtual std::string_view slideableKey() const = 0;
    virtual SlideValue value() const = 0;
    virtual SlideValue getNextValueEnvelopeAny(const SlideValue& start, const SlideValue& target,
                                               const Envelope& envelope, float frame, Region region) const = 0;
    virtual SlideValue getNextValueLFOAny(const SlideValue& start, const SlideValue& target, float frame,
                                          PeriodDuration period) const = 0;

    // How far along the envelope frame `frame` of the region is: 0 is the
    // start value, 1 the target.
    static float getFrameOffsetEnvelope(const Envelope& envelope, float frame, Region region);
    // The LFO weight: 0 at the start of a period, 1 at its middle.
    static float getFrameWeightLFO(float frame, PeriodDuration period);
};

// A slideable of one value kind T. The kinds differ only in their key and in
// the step from start towards target by a weight k.
template <class T>
class TypedSlideable : public Slideable {
public:
    using ValueType = T;

    virtual const T& typedValue() const = 0;
    SlideValue value() const override { return typedValue(); }

    T getNextValueEnvelope(const T& start, const T& target, const Envelope& envelope, float frame,
                           Region region) const {
        return step(start, target, getFrameOffsetEnvelope(envelope, frame, region));
    }
    T getNextValueLFO(const T& start, const T& target, float frame, PeriodDuration period) const {
        return step(start, target, getFrameWeightLFO(frame, period));
    }
    SlideValue getNextValueEnvelopeAny(const SlideValue& start, const SlideValue& target, const Envelope& envelope,
                                       float frame, Region region) const override {
        return getNextValueEnvelope(std::get<T>(start), std::get<T>(target), envelope, frame, region);
    }
    SlideValue getNextValueLFOAny(const SlideValue& start, const SlideValue& target, float frame,
                                  PeriodDuration period) const override {
        return getNextValueLFO(std::get<T>(start), std::get<T>(target), frame, period);
    }

    virtual T step(const T& start, const T& target, float k) const = 0;
};

// ---- float kinds ----------------------------------------------------------

// The slideables' text forms and hashes (through their fields) show in those
// of the effects and transformations that hold them. A built-in kind's key is
// its type name, so it is not repeated as a field.
class FloatSlideable : public TypedSlideable<float> {
public:
    float initValue() const { return value_; }
    const float& typedValue() const override { return value_; }

    // "SlideableGain(initValue=0.5)"
    static constexpr auto fields() { return std::tuple{codec::json::field("initValue", &FloatSlideable::value_)}; }

protected:
    explicit FloatSlideable(float value) : value_(value) {}

private:
    float value_;
};

// The steps of the float kinds.
namespace floatSteps {
float scale(float start, float target, float k);       // start × k; the target is unused
float linear(float start, float target, float k);      // start + (target − start) × k
float linearUnit(float start, float target, float k);  // linear, clamped to [0, 1]
float skew(float start, float target, float k);        // linear, then 5^(2 × (v − 0.5))
float slew(float start, float target, float k);        // linearUnit c, then c³ × 0.999 + 0.001
}  // namespace floatSteps

// "engine.StandardInstrumentConstruction." followed by a kind's key.
template <const std::string_view& Key>
inline constexpr auto floatKindSerialName = [] {
    constexpr std::string_view prefix = "engine.StandardInstrumentConstruction.";
    std::array<char, prefix.size() + Key.size()> text{};
    std::copy(prefix.begin(), prefix.end(), text.begin());
    std::copy(Key.begin(), Key.end(), text.begin() + prefix.size());
    return text;
}();

// A float kind: its key (also its type name) and its step.
template <const std::string_view& Key, float (*Step)(float, float, float)>
class FloatSlideableKind final : public FloatSlideable {
public:
    explicit FloatSlideableKind(float value) : FloatSlideable(value) {}
    static constexpr std::string_view serialName{floatKindSerialName<Key>.data(), floatKindSerialName<Key>.size()};
    std::string_view slideableKey() const override { return Key; }
    float step(const float& start, const float& target, float k) const override { return Step(start, target, k); }
};

// A gain slide scales the gain it is given.
using SlideableGain = FloatSlideableKind<SlideableKeys::GAIN, floatSteps::scale>;
using SlideableFormantShift = FloatSlideableKind<SlideableKeys::FORMANT_SHIFT, floatSteps::linear>;
using SlideableDownSampleChunkLength =
    FloatSlideableKind<SlideableKeys::DOWN_SAMPLE_CHUNK_LENGTH, floatSteps::linearUnit>;
using SlideableBitCrusherResolution = FloatSlideableKind<SlideableKeys::BIT_CRUSHER_RESOLUTION, floatSteps::linearUnit>;
// 0 to 1 becomes an exponent of 0.2 to 5.
using SlideableTimeSkew = FloatSlideableKind<SlideableKeys::TIME_SKEW, floatSteps::skew>;
using SlideableSlewRate = FloatSlideableKind<SlideableKeys::SLEW_RATE, floatSteps::slew>;
using SlideableModulationDepth = FloatSlideableKind<SlideableKeys::MODULATION_DEPTH, floatSteps::linear>;
using SlideableShapeDepth = FloatSlideableKind<SlideableKeys::SHAPE_DEPTH, floatSteps::linear>;
using SlideableLogicBias = FloatSlideableKind<SlideableKeys::LOGIC_BIAS, floatSteps::linearUnit>;

// ---- structured kinds -------------------------------------------------------

// Each field moves only when both start and target have it.
class SlideableFilterValues final : public TypedSlideable<FilterValues> {
public:
    explicit SlideableFilterValues(FilterValues value) : value_(value) {}
    std::string_view slideableKey() const override;
    const FilterValues& typedValue() const override { return value_; }
    FilterValues step(const FilterValues& start, const FilterValues& target, float k) const override;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.SlideableFilterValues";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("typedValue", &SlideableFilterValues::value_)};
    }

private:
    FilterValues value_;
};

class SlideablePhaseDelay final : public TypedSlideable<PhaseDelay> {
public:
    explicit SlideablePhaseDelay(PhaseDelay value) : value_(value) {}
    std::string_view slideableKey() const override;
    const PhaseDelay& initValue() const { return value_; }
    const PhaseDelay& typedValue() const override { return value_; }
    PhaseDelay step(const PhaseDelay& start, const PhaseDelay& target, float k) const override;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.SlideablePhaseDelay";
    static constexpr auto fields() { return std::tuple{codec::json::field("initValue", &SlideablePhaseDelay::value_)}; }

private:
    PhaseDelay value_;
};

// Lists move element by element; the result is as long as the start, and a
// target shorter than the start throws std::out_of_range.
class ListSlideable : public TypedSlideable<FloatList> {
public:
    const FloatList& typedValue() const override { return value_; }
    FloatList step(const FloatList& start, const FloatList& target, float k) const override;

    // "SlideableSummandWeights(typedValue=[0.5, 0.5])"
    static constexpr auto fields() { return std::tuple{codec::json::field("typedValue", &ListSlideable::value_)}; }

protected:
    explicit ListSlideable(FloatList value) : value_(std::move(value)) {}

    FloatList value_;
};

class SlideableSummandWeights final : public ListSlideable {
public:
    explicit SlideableSummandWeights(FloatList weights) : ListSlideable(std::move(weights)) {}
    std::string_view slideableKey() const override;
    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.SlideableSummandWeights";
};

class SlideableRingFactorExponents final : public ListSlideable {
public:
    explicit SlideableRingFactorExponents(FloatList exponents) : ListSlideable(std::move(exponents)) {}
    std::string_view slideableKey() const override;
    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.SlideableRingFactorExponents";
};

// The parameters of a user plugin effect, keyed by the plugin's key.
class UserDefinedTypedSlideable final : public ListSlideable {
public:
    UserDefinedTypedSlideable(std::string pluginKey, FloatList values)
        : ListSlideable(std::move(values)), key_(std::move(pluginKey)) {}
    std::string_view slideableKey() const override { return key_; }
    const FloatList& initValue() const { return typedValue(); }

    // "UserDefinedTypedSlideable(initValue=[0.5], slideableKey=crusher)"
    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.UserDefinedTypedSlideable";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("initValue", &UserDefinedTypedSlideable::value_),
                          codec::json::field("slideableKey", &UserDefinedTypedSlideable::key_)};
    }

private:
    std::string key_;
};

// ---- slides -----------------------------------------------------------------

class Slides : public Effect {
public:
    // The slideable moved; its key names the parameter, its value the target.
    virtual const Slideable& slideable() const = 0;
    // The value for one frame, moved from `value` towards the target.
    virtual SlideValue getFrameValue(const SlideValue& value, float frame, Region region) const = 0;
};

class EnvelopeEffect final : public Slides {
public:
    // Throws std::invalid_argument for a null slideable.
    EnvelopeEffect(std::shared_ptr<const Slideable> slideable, Envelope envelope);
    const Slideable& slideable() const override { return *slideable_; }
    const Envelope& envelope() const { return envelope_; }
    SlideValue getFrameValue(const SlideValue& value, float frame, Region region) const override;

private:
    std::shared_ptr<const Slideable> slideable_;
    Envelope envelope_;
    SlideValue target_;
};

class LFOEffect final : public Slides {
public:
    // Throws std::invalid_argument for a null slideable.
    LFOEffect(std::shared_ptr<const Slideable> slideable, PeriodDuration periodDuration);
    const Slideable& slideable() const override { return *slideable_; }
    PeriodDuration periodDuration() const { return period_; }
    // The region is not used.
    SlideValue getFrameValue(const SlideValue& value, float frame, Region region) const override;

private:
    std::shared_ptr<const Slideable> slideable_;
    PeriodDuration period_;
    SlideValue target_;
};

// ---- reading a parameter for one frame ------------------------------------

using EffectList = std::vector<std::shared_ptr<const Effect>>;

// The slides of an effect list whose slideable has the given key, in order.
std::vector<const Slides*> slidesFor(const EffectList& effects, std::string_view key);

// A parameter's value for one frame: start passed through each slide in turn.
SlideValue slideAlong(SlideValue start, std::span<const Slides* const> slides, float frame, Region region);

// The same for a typed slideable: its own value passed through the slides.
template <class S>
typename S::ValueType frameValue(const S& parameter, std::span<const Slides* const> slides, float frame,
                                 Region region) {
    if (slides.empty()) return parameter.typedValue();
    return std::get<typename S::ValueType>(slideAlong(SlideValue(parameter.typedValue()), slides, frame, region));
}

}  // namespace engine::StandardInstrumentConstruction
