#pragma once
// Mute, gate lock, pan, gain and voice effect of one mixer voice. The records set no range on
// any value: an index outside 0 to 7 decodes and is the operation's to refuse.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "engine/SamplerEffects.hpp"

namespace api {

BOOST_DEFINE_ENUM_CLASS(VoicePanError, VOICE_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(VoiceGainError, VOICE_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(VoiceEffectError, VOICE_NOT_FOUND, IO_FAULT_CLIENT)

using VoicePanResponse = EmptyResponse<VoicePanError, "api.VoicePanResponse">;
using VoiceGainResponse = EmptyResponse<VoiceGainError, "api.VoiceGainResponse">;
using VoiceEffectResponse = EmptyResponse<VoiceEffectError, "api.VoiceEffectResponse">;

// -1 full left, 0 centre, 1 full right; the mixer clamps when mixing, so the
// voice holds what was sent until the pans are next spread.
struct VoicePanRequest {
    using ResponseType = VoicePanResponse;
    std::int32_t voiceIndex = 0;
    float pan = 0.0f;

    static constexpr std::string_view typeName = "VoicePanRequest";
    static constexpr std::string_view serialName = "api.VoicePanRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &VoicePanRequest::voiceIndex),
                          codec::json::field("pan", &VoicePanRequest::pan)};
    }
    bool operator==(const VoicePanRequest&) const = default;
};

// A linear factor, neither bounded nor clamped.
struct VoiceGainRequest {
    using ResponseType = VoiceGainResponse;
    std::int32_t voiceIndex = 0;
    float gain = 1.0f;

    static constexpr std::string_view typeName = "VoiceGainRequest";
    static constexpr std::string_view serialName = "api.VoiceGainRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &VoiceGainRequest::voiceIndex),
                          codec::json::field("gain", &VoiceGainRequest::gain)};
    }
    bool operator==(const VoiceGainRequest&) const = default;
};

// Replaces the voice's effect whole: only a null "flange" keeps what the voice
// has (0 for a voice without an effect); a missing "unison" turns unison off
// and a missing "samplerEffects" removes them. "flange" must be present, also
// as null. A plain request: compared by identity, so no equality here.
struct VoiceEffectRequest {
    using ResponseType = VoiceEffectResponse;
    std::int32_t voiceIndex = 0;
    std::optional<float> flange;
    bool unison = false;
    std::optional<engine::SamplerEffects> samplerEffects;

    static constexpr std::string_view typeName = "VoiceEffectRequest";
    static constexpr std::string_view serialName = "api.VoiceEffectRequest";
    static constexpr auto fields() {
        using R = VoiceEffectRequest;
        return std::tuple{codec::json::field("voiceIndex", &R::voiceIndex), codec::json::field("flange", &R::flange),
                          codec::json::fieldWithDefault("unison", &R::unison),
                          codec::json::fieldWithDefault("samplerEffects", &R::samplerEffects)};
    }
};

// A muted voice becomes active, any other muted; the pans of the unmuted
// voices are spread anew.
BOOST_DEFINE_ENUM_CLASS(ToggleMuteError, IO_FAULT_CLIENT)
using ToggleMuteResponse = EmptyResponse<ToggleMuteError, "api.ToggleMuteResponse">;

struct ToggleMuteRequest {
    using ResponseType = ToggleMuteResponse;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "ToggleMuteRequest";
    static constexpr std::string_view serialName = "api.ToggleMuteRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &ToggleMuteRequest::voiceIndex)};
    }
    bool operator==(const ToggleMuteRequest&) const = default;
};

// A gate-locked voice becomes active and releases the notes the lock held;
// any other becomes gate-locked.
BOOST_DEFINE_ENUM_CLASS(ToggleGateLockError, IO_FAULT_CLIENT)
using ToggleGateLockResponse = EmptyResponse<ToggleGateLockError, "api.ToggleGateLockResponse">;

struct ToggleGateLockRequest {
    using ResponseType = ToggleGateLockResponse;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "ToggleGateLockRequest";
    static constexpr std::string_view serialName = "api.ToggleGateLockRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &ToggleGateLockRequest::voiceIndex)};
    }
    bool operator==(const ToggleGateLockRequest&) const = default;
};

}  // namespace api
