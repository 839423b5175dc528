#pragma once
// The plugin effect: a user's JavaScript effect, kept in the user-effects
// store under its key, run on each frame by the plugin host.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"

namespace engine::StandardInstrumentConstruction {

// Its value is one float per plugin parameter; its slideable's key is the
// plugin's key, so slides of that key move the parameters. The plugin is
// looked up in the render's user blocks at every frame, so a plugin replaced
// in the store is used in its new form from the next rendering on. A missing plugin or a failed call
// prints an "[Effect] FALLBACK" line and returns the very frame it was given.
class StaticUserDefinedEffect final : public StaticEffect<UserDefinedTypedSlideable> {
public:
    using StaticEffect::StaticEffect;
    StaticUserDefinedEffect(std::string pluginKey, FloatList values)
        : StaticEffect(std::make_shared<const UserDefinedTypedSlideable>(std::move(pluginKey), std::move(values))) {}

    // Value record: equal when holding the same slideable object; the hash is
    // the slideable's, the text form "StaticUserDefinedEffect(slideableValue=...)".
    friend bool operator==(const StaticUserDefinedEffect& a, const StaticUserDefinedEffect& b) {
        return &a.slideableValue() == &b.slideableValue();
    }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.StaticUserDefinedEffect";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slideableValue", &StaticUserDefinedEffect::slideable_)};
    }

protected:
    FramePtr applyValue(const FramePtr& frame, const FloatList& values) const override;
    bool runsPlugin() const override { return true; }
};

}  // namespace engine::StandardInstrumentConstruction
