#pragma once
// The slideable kinds by key, in one table: how a slideable of each kind is
// built from a list of floats and which static effect holds it. The
// description conversion and the random generator build slideables and
// static effects from keys only through here.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/UserBlocks.hpp"

namespace engine::StandardInstrumentConstruction {

// The slideable a key names, its value taken from `values` in component
// order; a missing component takes the kind's default, extra ones are
// ignored. The thirteen built-in keys (effects and transformation parameters)
// match first; any other key gives a plugin slideable when `blocks` hold an
// effect plugin of that key. Null otherwise.
std::shared_ptr<const Slideable> makeSlideable(std::string_view key, std::span<const float> values,
                                               const UserBlocks& blocks);

// The static effect a key names, built the same way: the eight built-in
// effect keys, then an effect plugin of `blocks`. Transformation parameter
// keys are no effects of their own and count as plugin keys here. Null otherwise.
std::shared_ptr<const UnboundParameter> makeStaticEffect(std::string_view key, std::span<const float> values,
                                                         const UserBlocks& blocks);

// An effect as a description gives it: without a slides key the static effect
// of the slideable key; with the envelope or LFO slides key that slide of the
// key's slideable to the target values (the values when absent), which needs
// its envelope or period. Prints one line describing the call, always; null
// when nothing can be built.
struct EffectParts {
    std::string slideableKey;
    FloatList values;
    // Absent unless the effect slides, follows an envelope or repeats.
    std::optional<std::string> slidesKey = {};
    std::optional<FloatList> targetValues = {};
    std::optional<Envelope> envelope = {};
    std::optional<PeriodDuration> periodDuration = {};
};
std::shared_ptr<const Effect> makeEffect(const EffectParts& parts, const UserBlocks& blocks);

}  // namespace engine::StandardInstrumentConstruction
