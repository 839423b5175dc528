/*
 * Walks a diagram from a node downwards, redraws each node's transformation parameters and
 * replaces its effect list. A pool of static effects is built beforehand and handed in, and the
 * slide candidates are drawn afresh for each slide. The lists are filled step by step, and later
 * steps look at what earlier ones put in, so that a slide or a pooled pick does not add a second
 * static effect of a key already there. All randomness comes from one stream of draws, so adding,
 * removing or reordering a draw changes everything generated after it.
 */
#include "engine/StandardInstrumentConstruction/RandomEffects.hpp"

#include <algorithm>

#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"
#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/SlideableKinds.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

using random::nextFloat;

// Every draw is its own statement: the order of draws is part of the result.
float draw(float scale, float offset) { return scale * nextFloat() + offset; }

// With u the drawn number, the cutoff index is 10u + 1, so u = 0.5 gives 6. The named locals fix
// the cutoff as the first draw and the resonance as the second.
FilterValues drawFilterValues() {
    const float cutoffIndex = draw(10.0f, 1.0f);
    const float resonance = nextFloat();
    return {cutoffIndex, resonance};
}

// Only the delay is scaled by the caller; the dispersion is 4u + 1 and the tilt is the bare draw.
PhaseDelay drawPhaseDelay(float delayScale) {
    const float delay = delayScale * nextFloat();
    const float dispersion = draw(4.0f, 1.0f);
    const float tilt = nextFloat();
    return {delay, dispersion, tilt};
}

// n draws, each divided by their sum: weights adding up to 1.
FloatList drawWeights(std::int32_t n) {
    FloatList weights;
    for (std::int32_t k = 0; k < n; ++k) weights.push_back(nextFloat());
    float sum = 0.0f;
    for (float w : weights) sum += w;
    // Draws of 0.2 and 0.6 sum to 0.8 and become 0.25 and 0.75. With n = 0 the list is empty and
    // nothing is divided.
    for (float& w : weights) w /= sum;
    return weights;
}

FloatList drawExponents(std::int32_t n) {
    FloatList exponents;
    for (std::int32_t k = 0; k < n; ++k) exponents.push_back(draw(2.0f, 0.5f));
    return exponents;
}

std::string_view keyOf(const UnboundParameter& effect) { return effect.slideableValue().slideableKey(); }

// Effects that are not an UnboundParameter fail the cast and are passed over, so they never count
// as holding the key.
bool holdsStaticEffectOfKey(const EffectList& effects, std::string_view key) {
    return std::any_of(effects.begin(), effects.end(), [key](const auto& effect) {
        const auto* parameter = dynamic_cast<const UnboundParameter*>(effect.get());
        return parameter && keyOf(*parameter) == key;
    });
}

// A draw between two bounds given in either order.
float drawBetween(float a, float b) {
    // Bounds 300 and 100 with a draw of 0.25 give 100 + 0.25 × 200 = 150. Equal bounds give that
    // bound, though the draw is still used up.
    const float lo = std::min(a, b), hi = std::max(a, b);
    return lo + nextFloat() * (hi - lo);
}

float drawSign() { return random::nextInt(0, 2) == 0 ? 1.0f : -1.0f; }

Envelope drawGainEnvelope(const GeneratorConfiguration& c) {
    Envelope envelope;
    // The configured ranges stay as sent; only the drawn times are bounded.
    envelope.attack = boundedEnvelopeTime(drawBetween(c.attackMin, c.attackMax));
    envelope.decay = boundedEnvelopeTime(drawBetween(c.decayMin, c.decayMax));
    envelope.sustain = drawBetween(c.sustainMin, c.sustainMax);
    envelope.release = boundedEnvelopeTime(drawBetween(c.releaseMin, c.releaseMax));
    return envelope;
}

// Attack, decay and release each take a sign and then a distance from a centre of 200, 100 or 300;
// the sustain is a bare draw without a sign. The seven draws are made before the envelope is put
// together, which keeps their order independent of the expression below.
Envelope drawSlideEnvelope() {
    const float a = drawSign();
    const float uA = nextFloat();
    const float b = drawSign();
    const float uB = nextFloat();
    const float uC = nextFloat();
    const float c = drawSign();
    const float uD = nextFloat();
    // The clamp matters for a negative sign: an attack with distance 0.8 would be 200 - 240 = -40
    // and becomes 0.
    return Envelope{std::max(0.0f, 200.0f + a * 300.0f * uA), std::max(0.0f, 100.0f + b * 100.0f * uB), uC,
                    std::max(0.0f, 300.0f + c * 200.0f * uD)};
}

// The node's transformation again, with newly drawn parameters; others as they are.
std::shared_ptr<const Transformation> withFreshParameters(const std::shared_ptr<const Transformation>& t) {
    // Transformations are held as shared const objects, so a new one is made instead of changing
    // the old one. Sum and Ring keep their n, and one weight or exponent is drawn for each of the
    // n.
    const Transformation* raw = t.get();
    if (const auto* sum = dynamic_cast<const Sum*>(raw))
        return std::make_shared<const Sum>(sum->n(),
                                           std::make_shared<const SummandWeightParameter>(drawWeights(sum->n())));
    if (dynamic_cast<const FM*>(raw))
        return std::make_shared<const FM>(std::make_shared<const ModulationDepthParameter>(draw(16.0f, 0.0f)));
    if (const auto* ring = dynamic_cast<const Ring*>(raw))
        return std::make_shared<const Ring>(
            ring->n(), std::make_shared<const RingFactorExponentParameter>(drawExponents(ring->n())));
    if (dynamic_cast<const Shape*>(raw))
        return std::make_shared<const Shape>(std::make_shared<const ShapeDepthParameter>(nextFloat()));
    if (dynamic_cast<const Comparator*>(raw))
        return std::make_shared<const Comparator>(std::make_shared<const LogicBiasParameter>(nextFloat()));
    return t;
}

// The slide target for the node's transformation's parameter, if it has one.
std::shared_ptr<const Slideable> transformationTarget(const Transformation* t) {
    // The ranges match those of withFreshParameters, so a slide ends on a value the parameter
    // could also have been given at rest. A null t fails every cast and gives null.
    if (const auto* sum = dynamic_cast<const Sum*>(t))
        return std::make_shared<const SlideableSummandWeights>(drawWeights(sum->n()));
    if (dynamic_cast<const FM*>(t)) return std::make_shared<const SlideableModulationDepth>(draw(16.0f, 0.0f));
    if (const auto* ring = dynamic_cast<const Ring*>(t))
        return std::make_shared<const SlideableRingFactorExponents>(drawExponents(ring->n()));
    if (dynamic_cast<const Shape*>(t)) return std::make_shared<const SlideableShapeDepth>(nextFloat());
    if (dynamic_cast<const Comparator*>(t)) return std::make_shared<const SlideableLogicBias>(nextFloat());
    return nullptr;
}

// Calls drawValue twice, target first, so the static effect and the slide's target get separate
// values from the same range.
template <class S, class E, class Draw>
SlideCandidate candidate(Draw drawValue) {
    auto target = std::make_shared<const S>(drawValue());
    auto effect = std::make_shared<const E>(drawValue());
    return {std::move(target), std::move(effect)};
}

void addSlide(EffectList& effects, const Node& node, bool envelope, const UserBlocks& blocks) {
    // Values for all candidates are drawn although one is used, so the draws spent here do not
    // depend on which candidate is chosen.
    const std::vector<SlideCandidate> candidates = buildSlideableCandidates(node, blocks);
    const SlideCandidate& chosen = random::element(candidates);
    // The static effect that owns the parameter goes in ahead of the slide that moves it. The same
    // list is searched and extended, so an effect already there is kept and the slide works on
    // that one.
    addSlides(effects, *chosen.target, chosen.effect, effects);
    if (envelope) {
        effects.push_back(std::make_shared<const EnvelopeEffect>(chosen.target, drawSlideEnvelope()));
    } else {
        // The period is drawn as a position in PERIOD_MILLISECONDS, so the enumerators must stay
        // in step with that table.
        const auto period =
            static_cast<PeriodDuration>(random::nextInt(0, static_cast<std::int32_t>(PERIOD_MILLISECONDS.size())));
        effects.push_back(std::make_shared<const LFOEffect>(chosen.target, period));
    }
}

}  // namespace

FloatList randomInRange(std::span<const float> minValues, std::span<const float> maxValues) {
    FloatList values;
    values.reserve(minValues.size());
    for (std::size_t i = 0; i < minValues.size(); ++i) {
        const float u = nextFloat();
        const float lo = minValues[i];
        // Without a maximum the width is zero and the value is exactly lo, but the draw above is
        // still taken, so later draws do not shift. Surplus maxima are ignored. With lo = 2, hi =
        // 6 and u = 0.25 the value is 3.
        const float hi = i < maxValues.size() ? maxValues[i] : lo;
        values.push_back(u * (hi - lo) + lo);
    }
    return values;
}

EffectPool buildEffectPool(std::span<const std::string> neverUseEffects, const UserBlocks& blocks) {
    EffectPool pool;
    pool.push_back(std::make_shared<const StaticFilterEffect>(drawFilterValues()));
    pool.push_back(std::make_shared<const StaticPhaseDelayEffect>(drawPhaseDelay(100.0f)));
    pool.push_back(std::make_shared<const StaticFormantShiftEffect>(draw(1.0f, 1.0f)));
    pool.push_back(std::make_shared<const StaticTimeSkewEffect>(draw(2.0f, 0.5f)));
    pool.push_back(std::make_shared<const StaticSlewLimitEffect>(draw(0.1f, 0.001f)));
    pool.push_back(std::make_shared<const StaticDownSampleEffect>(draw(0.5f, 0.0f)));
    pool.push_back(std::make_shared<const StaticBitCrusherEffect>(draw(0.5f, 0.0f)));
    for (const auto& entry : blocks.effectEntries())
        pool.push_back(std::make_shared<const StaticUserDefinedEffect>(
            entry.slideableKey, randomInRange(entry.minValues, entry.maxValues)));
    // Unwanted keys are removed after all the draws, so excluding one effect leaves the random
    // values of the others unchanged.
    std::erase_if(pool, [&](const auto& effect) {
        return std::find(neverUseEffects.begin(), neverUseEffects.end(), keyOf(*effect)) != neverUseEffects.end();
    });
    return pool;
}

// The chosen candidate is picked from this list by random::element, so both the order and the
// number of entries affect what a given run of draws produces.
std::vector<SlideCandidate> buildSlideableCandidates(const Node& node, const UserBlocks& blocks) {
    std::vector<SlideCandidate> candidates;
    candidates.push_back(candidate<SlideableFilterValues, StaticFilterEffect>(drawFilterValues));
    {
        // Written out because the two ranges differ: the target's delay is at most half as long
        // for the same draw, 50u against 100u.
        auto target = std::make_shared<const SlideablePhaseDelay>(drawPhaseDelay(50.0f));
        auto effect = std::make_shared<const StaticPhaseDelayEffect>(drawPhaseDelay(100.0f));
        candidates.push_back({std::move(target), std::move(effect)});
    }
    candidates.push_back(candidate<SlideableFormantShift, StaticFormantShiftEffect>([] { return draw(1.0f, 1.0f); }));
    candidates.push_back(
        candidate<SlideableDownSampleChunkLength, StaticDownSampleEffect>([] { return draw(0.5f, 0.0f); }));
    candidates.push_back(
        candidate<SlideableBitCrusherResolution, StaticBitCrusherEffect>([] { return draw(0.5f, 0.0f); }));
    // Narrower than in the pool: u = 0.5 gives 0.75 here and 1.5 there.
    candidates.push_back(candidate<SlideableTimeSkew, StaticTimeSkewEffect>([] { return draw(0.5f, 0.5f); }));
    candidates.push_back(candidate<SlideableSlewRate, StaticSlewLimitEffect>([] { return draw(0.2f, 0.0f); }));
    for (const auto& entry : blocks.effectEntries()) {
        auto target = std::make_shared<const UserDefinedTypedSlideable>(
            entry.slideableKey, randomInRange(entry.minValues, entry.maxValues));
        // A user effect rests at its minimum values, and only the slide's target is random.
        auto effect = std::make_shared<const StaticUserDefinedEffect>(entry.slideableKey, entry.minValues);
        candidates.push_back({std::move(target), std::move(effect)});
    }
    if (auto target = transformationTarget(node.imageOf.get())) candidates.push_back({std::move(target), nullptr});
    return candidates;
}

void addSlides(EffectList& addTo, const Slideable& target, const std::shared_ptr<const UnboundParameter>& effect,
               const EffectList& lookIn) {
    // The search is finished before anything is appended, which is what lets both lists be the
    // same one.
    if (!effect || holdsStaticEffectOfKey(lookIn, target.slideableKey())) return;
    addTo.push_back(effect);
}

// Handles the node before its children, so the draws follow the tree from the top down and from
// the first child to the last.
void assignEffectsConfigured(Node& node, std::int32_t gainEnvelopeDepth, const GeneratorConfiguration& configuration,
                             const EffectPool& pool, std::span<const std::string> alwaysUseEffects, std::int32_t level,
                             float wobble, float womp, const UserBlocks& blocks) {
    if (node.imageOf) node.imageOf = withFreshParameters(node.imageOf);

    EffectList effects{std::make_shared<const StaticGainEffect>(1.0f)};
    // The comparison is for equality: with a depth of 2, nodes at level 2 get the envelope, and a
    // branch that ends at level 1 has none.
    if (level == gainEnvelopeDepth)
        effects.push_back(std::make_shared<const EnvelopeEffect>(std::make_shared<const SlideableGain>(1.0f),
                                                                 drawGainEnvelope(configuration)));
    // A womp of 0.3 adds an envelope slide when the draw is 0.2 and none when it is 0.5; wobble
    // does the same for LFO slides. Both draws are taken whatever the outcome, and a node may get
    // both slides.
    if (womp > nextFloat()) addSlide(effects, node, true, blocks);
    if (wobble > nextFloat()) addSlide(effects, node, false, blocks);
    // A key for which makeEffect returns null adds nothing.
    for (const std::string& key : alwaysUseEffects)
        if (auto effect = makeEffect(EffectParts{key, {}}, blocks)) effects.push_back(std::move(effect));
    if (!pool.empty()) {
        EffectPool choosable;
        // Chosen last, so that static effects brought in by slides or forced keys rule out pooled
        // ones of the same key. When none is left, the node goes without and no draw is made.
        for (const auto& effect : pool)
            if (!holdsStaticEffectOfKey(effects, keyOf(*effect))) choosable.push_back(effect);
        if (!choosable.empty()) effects.push_back(random::element(choosable));
    }
    node.effects = std::move(effects);

    for (Node& child : node.children)
        assignEffectsConfigured(child, gainEnvelopeDepth, configuration, pool, alwaysUseEffects, level + 1, wobble,
                                womp, blocks);
}

}  // namespace engine::StandardInstrumentConstruction
