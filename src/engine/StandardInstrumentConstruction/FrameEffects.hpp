#pragma once
// Frame effects: each turns one frame into another according to one value.
// They keep no state, never change the frame they are given, and return that
// very frame where the result would equal it by construction.
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

namespace engine::StandardInstrumentConstruction {

class UnboundParameter : public Effect {
public:
    // The effect's own setting; its key ties it to the node's slides.
    virtual const Slideable& slideableValue() const = 0;
    // Throws std::bad_variant_access for a value of the wrong kind and
    // std::invalid_argument for a null frame.
    virtual FramePtr applyParameterToFrame(const FramePtr& frame, const SlideValue& value) const = 0;
    // The frames applyParameterToFrame gives for each (frame, value) pair, in
    // order, the first failing pair throwing; effects that work on several
    // frames side by side take framesAtOnce() of them per call.
    virtual std::size_t framesAtOnce() const { return 1; }
    virtual std::vector<FramePtr> applyParameterToFrames(std::span<const FramePtr> frames,
                                                         std::span<const SlideValue> values) const {
        std::vector<FramePtr> made;
        made.reserve(frames.size());
        for (std::size_t k = 0; k < frames.size(); ++k) made.push_back(applyParameterToFrame(frames[k], values[k]));
        return made;
    }
};

// An effect whose setting is a slideable of kind S.
template <class S>
class StaticEffect : public UnboundParameter {
public:
    using Value = typename S::ValueType;

    explicit StaticEffect(std::shared_ptr<const S> slideable) : slideable_(std::move(slideable)) {
        if (!slideable_) throw std::invalid_argument("An effect needs a slideable value.");
    }
    const S& slideableValue() const override { return *slideable_; }
    FramePtr applyParameterToFrame(const FramePtr& frame, const SlideValue& value) const override {
        if (!frame) throw std::invalid_argument("An effect needs a frame.");
        return applyValue(frame, std::get<Value>(value));
    }

protected:
    virtual FramePtr applyValue(const FramePtr& frame, const Value& value) const = 0;

    std::shared_ptr<const S> slideable_;
};

// Sample i × g.
class StaticGainEffect final : public StaticEffect<SlideableGain> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticGainEffect(float gain) : StaticEffect(std::make_shared<const SlideableGain>(gain)) {}
    static FramePtr apply(const FramePtr& frame, float gain);

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

// Keeps harmonics 0 to floor(c), weights harmonic floor(c) + 1 by the
// fraction of c and removes the rest; c is 20 when absent. The resonance is
// not used.
class StaticFilterEffect final : public StaticEffect<SlideableFilterValues> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticFilterEffect(FilterValues values)
        : StaticEffect(std::make_shared<const SlideableFilterValues>(values)) {}
    static FramePtr apply(const FramePtr& frame, const FilterValues& values);
    // Value record: equal when holding the same slideable object; the hash is
    // the slideable's, the text form "StaticFilterEffect(slideableValue=...)".
    friend bool operator==(const StaticFilterEffect& a, const StaticFilterEffect& b) {
        return &a.slideableValue() == &b.slideableValue();
    }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.StaticFilterEffect";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slideableValue", &StaticFilterEffect::slideable_)};
    }

protected:
    FramePtr applyValue(const FramePtr& frame, const FilterValues& v) const override { return apply(frame, v); }
};

// Rotates the phase of each harmonic by a curve set by delay, dispersion and
// tilt; the mean and the Nyquist bin stay.
class StaticPhaseDelayEffect final : public StaticEffect<SlideablePhaseDelay> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticPhaseDelayEffect(PhaseDelay values)
        : StaticEffect(std::make_shared<const SlideablePhaseDelay>(values)) {}
    static FramePtr apply(const FramePtr& frame, const PhaseDelay& values);

protected:
    FramePtr applyValue(const FramePtr& frame, const PhaseDelay& v) const override { return apply(frame, v); }
};

// Reads the period r times as fast (r in [0.5, 2]), then fades its last 512
// samples into its first 512 so that it joins up.
class StaticFormantShiftEffect final : public StaticEffect<SlideableFormantShift> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticFormantShiftEffect(float ratio)
        : StaticEffect(std::make_shared<const SlideableFormantShift>(ratio)) {}
    static FramePtr apply(const FramePtr& frame, float ratio);

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

// Holds each block of 2^round(11 × v) samples at its first sample; a block of
// one returns the input frame. A NaN value throws std::invalid_argument.
class StaticDownSampleEffect final : public StaticEffect<SlideableDownSampleChunkLength> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticDownSampleEffect(float chunkLength)
        : StaticEffect(std::make_shared<const SlideableDownSampleChunkLength>(chunkLength)) {}
    static FramePtr apply(const FramePtr& frame, float chunkLength);

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

// Rounds to 4 × 2^(13r) steps per unit (halves to even); above 0.95 returns
// the input frame.
class StaticBitCrusherEffect final : public StaticEffect<SlideableBitCrusherResolution> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticBitCrusherEffect(float resolution)
        : StaticEffect(std::make_shared<const SlideableBitCrusherResolution>(resolution)) {}
    static FramePtr apply(const FramePtr& frame, float resolution);

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

// Reads sample i from position (i ÷ n)^s × (n − 1); within 0.01 of 1 returns
// the input frame. A negative exponent throws std::out_of_range.
class StaticTimeSkewEffect final : public StaticEffect<SlideableTimeSkew> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticTimeSkewEffect(float skew) : StaticEffect(std::make_shared<const SlideableTimeSkew>(skew)) {}
    static FramePtr apply(const FramePtr& frame, float skew);

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

// Limits the change between samples to max(0.0001, v), continuing from the
// end of the period so that the result joins up.
class StaticSlewLimitEffect final : public StaticEffect<SlideableSlewRate> {
public:
    using StaticEffect::StaticEffect;
    explicit StaticSlewLimitEffect(float rate) : StaticEffect(std::make_shared<const SlideableSlewRate>(rate)) {}
    static FramePtr apply(const FramePtr& frame, float rate);
    // Up to eight frames side by side.
    std::size_t framesAtOnce() const override;
    std::vector<FramePtr> applyParameterToFrames(std::span<const FramePtr> frames,
                                                 std::span<const SlideValue> values) const override;

protected:
    FramePtr applyValue(const FramePtr& frame, const float& v) const override { return apply(frame, v); }
};

}  // namespace engine::StandardInstrumentConstruction
