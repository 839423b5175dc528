#pragma once
// The per-voice effect handed to every note the voice starts. Notes copy what
// they need at their start, so changing a voice's effect never touches notes
// already sounding.
#include <optional>
#include <string_view>
#include <tuple>

#include "codec/Record.hpp"
#include "engine/SamplerEffects.hpp"

namespace engine {

struct VoiceEffect {
    // Copy k of the four unison copies starts (1 - flange) * k quarter periods
    // after copy 0; 1 starts all four in phase.
    float flange = 0.0f;
    bool unison = false;  // notes started while true render the unison copies
    std::optional<engine::SamplerEffects> samplerEffects;

    static constexpr std::string_view serialName = "engine.VoiceEffect";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("flange", &VoiceEffect::flange),
                          codec::json::fieldWithDefault("unison", &VoiceEffect::unison),
                          codec::json::fieldWithDefault("samplerEffects", &VoiceEffect::samplerEffects)};
    }
    bool operator==(const VoiceEffect&) const = default;
};

}  // namespace engine

// Compiled once, in engine/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<engine::VoiceEffect>;
