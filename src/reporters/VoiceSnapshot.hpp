#pragma once
// The record of one voice as the voice store keeps it and clients see it;
// its own header so the live state tree can carry it without the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"
#include "engine/VoiceEffect.hpp"
#include "engine/VoiceState.hpp"
#include "model/InstrumentType.hpp"

namespace reporters {

// What is stored and shown of one voice. Immutable: changes make copies.
struct VoiceSnapshot {
    std::int32_t voiceIndex = 0;
    engine::VoiceState voiceState = engine::VoiceState::MUTED;
    // A collection member's id, "transient_<voice>" or "default_saw".
    std::string instrumentCacheId;
    model::InstrumentType instrumentType = model::InstrumentType::STANDARD;
    float panBias = 0.0f;  // the mixer voice's pan when last synchronised
    float gain = 1.0f;
    std::optional<engine::VoiceEffect> voiceEffect;
    std::optional<std::string> instrumentName;
    std::optional<std::string> activeSequenceId;  // filled in when reported
    // A sampler's sustain points (sample indexes) and length in seconds.
    std::optional<std::int32_t> sustainStart;
    std::optional<std::int32_t> sustainEnd;
    std::optional<float> sampleLength;

    static constexpr std::string_view serialName = "reporters.VoiceSnapshot";
    static constexpr auto fields() {
        using R = VoiceSnapshot;
        using codec::json::field;
        using codec::json::fieldWithDefault;
        return std::tuple{field("voiceIndex", &R::voiceIndex),
                          field("voiceState", &R::voiceState),
                          field("instrumentCacheId", &R::instrumentCacheId),
                          field("instrumentType", &R::instrumentType),
                          field("panBias", &R::panBias),
                          fieldWithDefault("gain", &R::gain),
                          field("voiceEffect", &R::voiceEffect),
                          field("instrumentName", &R::instrumentName),
                          field("activeSequenceId", &R::activeSequenceId),
                          fieldWithDefault("sustainStart", &R::sustainStart),
                          fieldWithDefault("sustainEnd", &R::sustainEnd),
                          fieldWithDefault("sampleLength", &R::sampleLength)};
    }
    bool operator==(const VoiceSnapshot&) const = default;
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::VoiceSnapshot>;
