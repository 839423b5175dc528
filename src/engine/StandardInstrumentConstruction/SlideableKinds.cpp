/*
 * Builds slideables, static effects and slides from a key and a plain list of floats. KINDS pairs
 * each built-in key with its builder functions; a key the table cannot serve is then looked up
 * among the plugins of the given UserBlocks. makeEffect chooses the path: without a slides key it
 * returns makeStaticEffect's result, and with one it wraps the slideable from makeSlideable, which
 * carries the target, in an envelope or LFO effect. An unknown key or an absent envelope or period
 * gives null, not an exception.
 */
#include "engine/StandardInstrumentConstruction/SlideableKinds.hpp"

#include <array>
#include <string>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

using Values = std::span<const float>;

float valueAt(Values values, std::size_t i, float otherwise) { return i < values.size() ? values[i] : otherwise; }

// The default is a template argument so that each instance is a plain function of the values
// alone, which can itself be passed as a template argument below.
template <class S, float Otherwise>
std::shared_ptr<const S> single(Values values) {
    return std::make_shared<const S>(valueAt(values, 0, Otherwise));
}

// Both fields are set even from an empty list, so a target built here never holds a field back in
// SlideableFilterValues::step. The list {30} gives cutoffIndex 30 and resonance 0.
std::shared_ptr<const SlideableFilterValues> filterValues(Values values) {
    return std::make_shared<const SlideableFilterValues>(
        FilterValues{valueAt(values, 0, 50.0f), valueAt(values, 1, 0.0f)});
}

std::shared_ptr<const SlideablePhaseDelay> phaseDelay(Values values) {
    // A missing tilt becomes 0.5 here, while a default-constructed PhaseDelay has 0.
    return std::make_shared<const SlideablePhaseDelay>(
        PhaseDelay{valueAt(values, 0, 0.0f), valueAt(values, 1, 1.0f), valueAt(values, 2, 0.5f)});
}

// Keeps the list's length and fills in no defaults, so the caller must supply a target at least as
// long as the start it will meet in ListSlideable::step.
template <class S>
std::shared_ptr<const S> list(Values values) {
    return std::make_shared<const S>(FloatList(values.begin(), values.end()));
}

// Converts the builder's result to the base pointer. Function pointers with different return types
// do not convert to one another, so the table needs this wrapper to hold every builder in one
// field type.
template <auto Make>
std::shared_ptr<const Slideable> slideable(Values values) {
    return Make(values);
}

template <class E, auto Make>
std::shared_ptr<const UnboundParameter> effect(Values values) {
    return std::make_shared<const E>(Make(values));
}

struct Kind {
    std::string_view key;
    std::shared_ptr<const Slideable> (*slideable)(Values);
    std::shared_ptr<const UnboundParameter> (*effect)(Values);  // null: no static effect holds it
};

namespace K = SlideableKeys;

// These builders are named because the table uses each twice, which keeps the defaults of a
// slideable and of its static effect the same.
constexpr auto gain = single<SlideableGain, 1.0f>;
constexpr auto formant = single<SlideableFormantShift, 1.0f>;
constexpr auto downSample = single<SlideableDownSampleChunkLength, 0.0f>;
constexpr auto bitCrusher = single<SlideableBitCrusherResolution, 0.0f>;
constexpr auto timeSkew = single<SlideableTimeSkew, 0.5f>;
constexpr auto slewRate = single<SlideableSlewRate, 0.0f>;

const std::array<Kind, 13> KINDS{{
    {K::GAIN, slideable<gain>, effect<StaticGainEffect, gain>},
    {K::FILTER_VALUES, slideable<filterValues>, effect<StaticFilterEffect, filterValues>},
    {K::PHASE_DELAY, slideable<phaseDelay>, effect<StaticPhaseDelayEffect, phaseDelay>},
    {K::FORMANT_SHIFT, slideable<formant>, effect<StaticFormantShiftEffect, formant>},
    {K::DOWN_SAMPLE_CHUNK_LENGTH, slideable<downSample>, effect<StaticDownSampleEffect, downSample>},
    {K::BIT_CRUSHER_RESOLUTION, slideable<bitCrusher>, effect<StaticBitCrusherEffect, bitCrusher>},
    {K::TIME_SKEW, slideable<timeSkew>, effect<StaticTimeSkewEffect, timeSkew>},
    {K::SLEW_RATE, slideable<slewRate>, effect<StaticSlewLimitEffect, slewRate>},
    {K::SUMMAND_WEIGHTS, slideable<list<SlideableSummandWeights>>, nullptr},
    {K::MODULATION_DEPTH, slideable<single<SlideableModulationDepth, 1.0f>>, nullptr},
    {K::RING_FACTOR_EXPONENTS, slideable<list<SlideableRingFactorExponents>>, nullptr},
    {K::SHAPE_DEPTH, slideable<single<SlideableShapeDepth, 1.0f>>, nullptr},
    {K::LOGIC_BIAS, slideable<single<SlideableLogicBias, 0.5f>>, nullptr},
}};

// Case-sensitive, in table order.
const Kind* find(std::string_view key) {
    for (const Kind& kind : KINDS)
        if (kind.key == key) return &kind;
    return nullptr;
}

std::string effectLine(const EffectParts& d) {
    using codec::json::textForm;
    return "EffectDescription.toEffect called with slideableKey " + d.slideableKey + ", slidesKey " +
           textForm(d.slidesKey) + ", values " + textForm(d.values) + ", targetValues " + textForm(d.targetValues) +
           ", envelope " + textForm(d.envelope) + ", periodDuration " + textForm(d.periodDuration);
}

}  // namespace

std::shared_ptr<const Slideable> makeSlideable(std::string_view key, std::span<const float> values,
                                               const UserBlocks& blocks) {
    // The table comes first, so a plugin that shares a built-in key is not reached from here.
    if (const Kind* kind = find(key)) return kind->slideable(values);
    // The key is copied into a string because the slideable may outlive the view. The values are
    // stored as given, without defaults.
    if (blocks.effectCode(key))
        return std::make_shared<const UserDefinedTypedSlideable>(std::string(key),
                                                                 FloatList(values.begin(), values.end()));
    return nullptr;
}

std::shared_ptr<const UnboundParameter> makeStaticEffect(std::string_view key, std::span<const float> values,
                                                         const UserBlocks& blocks) {
    // A kind with a null effect builder must not return here: it goes on to the plugin lookup
    // below.
    if (const Kind* kind = find(key); kind && kind->effect) return kind->effect(values);
    if (blocks.effectCode(key))
        return std::make_shared<const StaticUserDefinedEffect>(std::string(key),
                                                               FloatList(values.begin(), values.end()));
    return nullptr;
}

std::shared_ptr<const Effect> makeEffect(const EffectParts& parts, const UserBlocks& blocks) {
    // Printed before any return, so a description that yields null still leaves its line.
    printLine(effectLine(parts));
    if (!parts.slidesKey) return makeStaticEffect(parts.slideableKey, parts.values, blocks);

    // Only an absent target list falls back to the values. For a gain with values {0.5}, no target
    // list gives the target 0.5, but a present, empty one gives the default 1.
    const FloatList& target = parts.targetValues ? *parts.targetValues : parts.values;
    auto slideable = makeSlideable(parts.slideableKey, target, blocks);
    // The slide constructors throw on a null slideable, so an unknown key has to stop here.
    if (!slideable) return nullptr;
    const std::string& slidesKey = *parts.slidesKey;
    if (slidesKey == InHouseSlides::of(InHouseSlides::ENVELOPE).key) {
        if (!parts.envelope) return nullptr;
        return std::make_shared<const EnvelopeEffect>(std::move(slideable), *parts.envelope);
    }
    if (slidesKey == InHouseSlides::of(InHouseSlides::LFO).key) {
        // Comes before the check so that an absent period shows in the output too.
        printLine("parsed LFO effect with periodDuration " + codec::json::textForm(parts.periodDuration));
        if (!parts.periodDuration) return nullptr;
        return std::make_shared<const LFOEffect>(std::move(slideable), *parts.periodDuration);
    }
    return nullptr;
}

}  // namespace engine::StandardInstrumentConstruction
