#pragma once
// A sampler's envelope, sustain points and playback flags, carried per voice
// in engine::VoiceEffect; standard and one-shot instruments ignore it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "codec/Record.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

namespace engine {

struct SamplerEffects {
    engine::StandardInstrumentConstruction::Envelope envelope;
    std::int32_t sustainStart = 0;           // ms from the start of the sample
    std::optional<std::int32_t> sustainEnd;  // ms; none means the end of the sample
    bool loopInRelease = false;
    bool chipmunk = false;
    bool passDirectlyToHold = false;

    static constexpr std::string_view serialName = "api.SamplerEffects";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("envelope", &SamplerEffects::envelope),
                          codec::json::field("sustainStart", &SamplerEffects::sustainStart),
                          codec::json::field("sustainEnd", &SamplerEffects::sustainEnd),
                          codec::json::field("loopInRelease", &SamplerEffects::loopInRelease),
                          codec::json::field("chipmunk", &SamplerEffects::chipmunk),
                          codec::json::fieldWithDefault("passDirectlyToHold", &SamplerEffects::passDirectlyToHold)};
    }
    bool operator==(const SamplerEffects&) const = default;
};

}  // namespace engine

// Compiled once, in engine/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<engine::SamplerEffects>;
