#pragma once
// A sampler's envelope, sustain points and playback flags, carried per voice
// in engine::VoiceEffect; standard and one-shot instruments ignore it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "api/SharedModels/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

namespace api {

struct SamplerEffects {
    engine::StandardInstrumentConstruction::Envelope envelope;
    std::int32_t sustainStart = 0;             // ms from the start of the sample
    std::optional<std::int32_t> sustainEnd;    // ms; none means the end of the sample
    bool loopInRelease = false;
    bool chipmunk = false;
    bool passDirectlyToHold = false;

    static constexpr std::string_view serialName = "api.SamplerEffects";
    static constexpr auto fields() {
        return std::tuple{api::json::field("envelope", &SamplerEffects::envelope),
                          api::json::field("sustainStart", &SamplerEffects::sustainStart),
                          api::json::field("sustainEnd", &SamplerEffects::sustainEnd),
                          api::json::field("loopInRelease", &SamplerEffects::loopInRelease),
                          api::json::field("chipmunk", &SamplerEffects::chipmunk),
                          api::json::fieldWithDefault("passDirectlyToHold",
                                                      &SamplerEffects::passDirectlyToHold)};
    }
    bool operator==(const SamplerEffects&) const = default;
};

}  // namespace api
