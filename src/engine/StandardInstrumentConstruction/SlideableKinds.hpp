#pragma once
// The slideable kinds by key, in one table: how a slideable of each kind is
// built from a list of floats and which static effect holds it. The
// description conversion and the random generator build slideables and
// static effects from keys only through here.
#include <memory>
#include <span>
#include <string_view>

#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"

namespace engine::StandardInstrumentConstruction {

// The slideable a key names, its value taken from `values` in component
// order; a missing component takes the kind's default, extra ones are
// ignored. The thirteen built-in keys (effects and transformation parameters)
// match first; any other key gives a plugin slideable when the user effects
// store holds it. Null otherwise.
std::shared_ptr<const Slideable> makeSlideable(std::string_view key, std::span<const float> values = {});

// The static effect a key names, built the same way: the eight built-in
// effect keys, then a stored plugin effect. Transformation parameter keys are
// no effects of their own and count as plugin keys here. Null otherwise.
std::shared_ptr<const UnboundParameter> makeStaticEffect(std::string_view key, std::span<const float> values = {});

}  // namespace engine::StandardInstrumentConstruction
