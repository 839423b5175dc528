/*
 * Computes a parameter's value for one frame by moving a start value towards a target with a
 * weight k. slidesFor picks a key's slides out of an effect list, and slideAlong passes the value
 * through them in turn. Each slide gives its slideable the value, a stored target and its timing;
 * the slideable turns the timing into k with getFrameOffsetEnvelope or getFrameWeightLFO and
 * applies its step. No slide keeps state between frames, so frames can be computed in any order.
 */
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace floatSteps {
float scale(float start, float, float k) { return start * k; }
float linear(float start, float target, float k) { return start + (target - start) * k; }
float linearUnit(float start, float target, float k) { return clampTo(linear(start, target, k), 0.0f, 1.0f); }
float skew(float start, float target, float k) {
    // Maps v = 0, 0.5 and 1 to exponents -1, 0 and 1, hence to 0.2, 1 and 5. v is not clamped, so
    // 1.5 gives 25.
    const float exponent = (linear(start, target, k) - 0.5f) * 2.0f;
    return exponent == 0.0f ? 1.0f : powf32(5.0f, exponent);
}
float slew(float start, float target, float k) {
    const float c = linearUnit(start, target, k);
    // The cube gives finer control near 0 and the offset keeps the result above zero: c = 0 gives
    // 0.001, 0.5 gives about 0.126, 1 gives 1.
    return c * c * c * 0.999f + 0.001f;
}
}  // namespace floatSteps

namespace {

// Envelope times become frames dividing first (d ÷ 1000 × 64), unlike the
// truncated frame counts of rendering; the result keeps its fraction.
float envelopeFrames(float ms) { return ms / 1000.0f * IMAGE_FRAMES_PER_SECOND; }

// Bounded as rendering counts them, so that a curve ends within its region.
float envelopeTimeFrames(float ms) { return envelopeFrames(boundedEnvelopeTime(ms)); }

using floatSteps::linear;

// A missing target keeps the start, and a missing start stays missing even when the target has a
// value.
std::optional<float> linearIfBoth(const std::optional<float>& start, const std::optional<float>& target, float k) {
    if (start && target) return linear(*start, *target, k);
    return start;
}

}  // namespace

// Takes frame counted from the beginning of the region. With an attack of 8 frames, a decay of 16
// and a sustain of 0.5, onset frame 4 gives 4 ÷ 8 = 0.5 and frame 16 is halfway through the decay,
// giving 1 - 0.5 × 0.5 = 0.75.
float Slideable::getFrameOffsetEnvelope(const Envelope& envelope, float frame, Region region) {
    const float sustain = envelope.sustain;
    switch (region) {
        case Region::ONSET: {
            const float attack = envelopeTimeFrames(envelope.attack);
            const float decayEnd = envelopeTimeFrames(envelope.decay) + attack;
            if (frame < attack) {
                // Frames 0 and 1 both give 1 ÷ A; below one frame it exceeds 1.
                return attack > 0.01f ? std::max(1.0f, frame) / attack : 1.0f;
            }
            if (frame < decayEnd) {
                const float span = decayEnd - attack;
                const float progress = span > 0.01f ? (frame - attack) / span : 1.0f;
                return 1.0f - (1.0f - sustain) * progress;
            }
            return sustain;
        }
        case Region::HOLD: return sustain;
        case Region::EXIT: {
            const float release = envelopeTimeFrames(envelope.release);
            // The negated test also catches a NaN release, and no division by a near-zero release
            // follows.
            if (!(release > 0.01f)) return 0.0f;
            // Falls from sustain, whatever level the onset reached: release 8, sustain 0.5 and
            // frame 2 give 0.75 × 0.5 = 0.375. The clamp holds later frames at 0.
            return clampTo(1.0f - frame / release, 0.0f, 1.0f) * sustain;
        }
    }
    throw std::invalid_argument("Unknown region.");
}

float Slideable::getFrameWeightLFO(float frame, PeriodDuration period) {
    const float periodFrames = envelopeFrames(milliseconds(period));
    // The shift by a quarter turn starts the sine at its lowest point. For a period of 64 frames,
    // frame 0 gives 0, frame 16 gives 0.5 and frame 32 gives 1.
    return (sinf32(frame / periodFrames * 6.2831855f - 1.5707964f) + 1.0f) * 0.5f;
}

// ---- structured kinds -------------------------------------------------------

std::string_view SlideableFilterValues::slideableKey() const { return SlideableKeys::FILTER_VALUES; }
FilterValues SlideableFilterValues::step(const FilterValues& start, const FilterValues& target, float k) const {
    return {linearIfBoth(start.cutoffIndex, target.cutoffIndex, k), linearIfBoth(start.resonance, target.resonance, k)};
}

std::string_view SlideablePhaseDelay::slideableKey() const { return SlideableKeys::PHASE_DELAY; }
PhaseDelay SlideablePhaseDelay::step(const PhaseDelay& start, const PhaseDelay& target, float k) const {
    return {linear(start.delay, target.delay, k), linear(start.dispersion, target.dispersion, k),
            linear(start.tilt, target.tilt, k)};
}

FloatList ListSlideable::step(const FloatList& start, const FloatList& target, float k) const {
    FloatList result(start.size());
    // Only the target is read with a bounds check, since i runs over the start; surplus target
    // elements are ignored.
    for (std::size_t i = 0; i < start.size(); ++i) result[i] = linear(start[i], target.at(i), k);
    return result;
}

std::string_view SlideableSummandWeights::slideableKey() const { return SlideableKeys::SUMMAND_WEIGHTS; }

std::string_view SlideableRingFactorExponents::slideableKey() const { return SlideableKeys::RING_FACTOR_EXPONENTS; }

// ---- slides -----------------------------------------------------------------

namespace {
std::shared_ptr<const Slideable> required(std::shared_ptr<const Slideable> slideable) {
    if (!slideable) throw std::invalid_argument("A slide needs a slideable.");
    return slideable;
}
}  // namespace

// Members initialise in declaration order, so slideable_ is checked and set before target_ reads
// its value. Keep that order in the class. Storing the target saves fetching it for each frame.
EnvelopeEffect::EnvelopeEffect(std::shared_ptr<const Slideable> slideable, Envelope envelope)
    : slideable_(required(std::move(slideable))), envelope_(envelope), target_(slideable_->value()) {}

SlideValue EnvelopeEffect::getFrameValue(const SlideValue& value, float frame, Region region) const {
    return slideable_->getNextValueEnvelopeAny(value, target_, envelope_, frame, region);
}

LFOEffect::LFOEffect(std::shared_ptr<const Slideable> slideable, PeriodDuration periodDuration)
    : slideable_(required(std::move(slideable))), period_(periodDuration), target_(slideable_->value()) {}

SlideValue LFOEffect::getFrameValue(const SlideValue& value, float frame, Region) const {
    return slideable_->getNextValueLFOAny(value, target_, frame, period_);
}

std::vector<const Slides*> slidesFor(const EffectList& effects, std::string_view key) {
    std::vector<const Slides*> slides;
    for (const auto& effect : effects) {
        // The cast gives null for effects that are not slides and for null entries, so both are
        // skipped. The pointers collected do not own the slides and are valid only while something
        // else, such as the effect list, does.
        const auto* slide = dynamic_cast<const Slides*>(effect.get());
        if (slide && slide->slideable().slideableKey() == key) slides.push_back(slide);
    }
    return slides;
}

SlideValue slideAlong(SlideValue start, std::span<const Slides* const> slides, float frame, Region region) {
    // Each result is the next slide's start, so order matters: from 0, linear slides at k = 0.5 to
    // 1 and then to 0 give 0.25, but 0.5 the other way round.
    for (const Slides* slide : slides) start = slide->getFrameValue(start, frame, region);
    return start;
}

}  // namespace engine::StandardInstrumentConstruction
