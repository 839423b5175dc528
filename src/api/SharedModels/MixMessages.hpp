#pragma once
// Mixes and the mixer recording: recording the engine's output and turning it
// into a sampler or a stored mix, the records clients see of mixes and mix
// slots, and the operations on the eight slots and the stored mixes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/Mixes.hpp"

namespace api {

// ---- the mixer recording ------------------------------------------------------

// Entries no operation answers are declared all the same: clients know them.
BOOST_DEFINE_ENUM_CLASS(MixerRecordingControlError, NO_RECORDING_IN_PROGRESS, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(ConvertMixerRecordingToSampleError, NO_RECORDING_AVAILABLE, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(FinalizeMixerRecordingAsSampleError, NO_RECORDING_AVAILABLE, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(FinalizeMixerRecordingAsMixError, NO_RECORDING_AVAILABLE, IO_FAULT_CLIENT)

using MixerRecordingControlResponse = EmptyResponse<MixerRecordingControlError, "api.MixerRecordingControlResponse">;
using ConvertMixerRecordingToSampleResponse =
    EmptyResponse<ConvertMixerRecordingToSampleError, "api.ConvertMixerRecordingToSampleResponse">;
using FinalizeMixerRecordingAsSampleResponse =
    EmptyResponse<FinalizeMixerRecordingAsSampleError, "api.FinalizeMixerRecordingAsSampleResponse">;

// "stereo" is required but changes nothing: the tap always keeps both channels.
struct MixerRecordingControlRequest {
    using ResponseType = MixerRecordingControlResponse;
    bool start = false;
    bool stereo = true;

    static constexpr std::string_view typeName = "MixerRecordingControlRequest";
    static constexpr std::string_view serialName = "api.MixerRecordingControlRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("start", &MixerRecordingControlRequest::start),
                          codec::json::field("stereo", &MixerRecordingControlRequest::stereo)};
    }
    bool operator==(const MixerRecordingControlRequest&) const = default;
};

// Sustain points index the recording (48,000 a second from its first frame)
// and are passed on unchecked; a null end is the recording's end.
struct ConvertMixerRecordingToSampleRequest {
    using ResponseType = ConvertMixerRecordingToSampleResponse;
    std::int32_t voiceIndex = 0;
    std::int32_t sustainStart = 0;
    std::optional<std::int32_t> sustainEnd;

    static constexpr std::string_view typeName = "ConvertMixerRecordingToSampleRequest";
    static constexpr std::string_view serialName = "api.ConvertMixerRecordingToSampleRequest";
    static constexpr auto fields() {
        using R = ConvertMixerRecordingToSampleRequest;
        return std::tuple{codec::json::field("voiceIndex", &R::voiceIndex),
                          codec::json::field("sustainStart", &R::sustainStart),
                          codec::json::field("sustainEnd", &R::sustainEnd)};
    }
    bool operator==(const ConvertMixerRecordingToSampleRequest&) const = default;
};

// "name" is required but not used: the new member is named by the name maker.
struct FinalizeMixerRecordingAsSampleRequest {
    using ResponseType = FinalizeMixerRecordingAsSampleResponse;
    std::string name;
    std::int32_t sustainStart = 0;
    std::optional<std::int32_t> sustainEnd;

    static constexpr std::string_view typeName = "FinalizeMixerRecordingAsSampleRequest";
    static constexpr std::string_view serialName = "api.FinalizeMixerRecordingAsSampleRequest";
    static constexpr auto fields() {
        using R = FinalizeMixerRecordingAsSampleRequest;
        return std::tuple{codec::json::field("name", &R::name), codec::json::field("sustainStart", &R::sustainStart),
                          codec::json::field("sustainEnd", &R::sustainEnd)};
    }
    bool operator==(const FinalizeMixerRecordingAsSampleRequest&) const = default;
};

struct FinalizeMixerRecordingAsMixResponse {
    bool isSuccessful = true;
    std::optional<std::string> mixId;
    std::optional<FinalizeMixerRecordingAsMixError> error;

    static constexpr std::string_view serialName = "api.FinalizeMixerRecordingAsMixResponse";
    static constexpr auto fields() {
        using R = FinalizeMixerRecordingAsMixResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful), codec::json::field("mixId", &R::mixId),
                          codec::json::field("error", &R::error)};
    }
    bool operator==(const FinalizeMixerRecordingAsMixResponse&) const = default;
};

// No fields: the route builds it; any JSON object decodes as it.
struct FinalizeMixerRecordingAsMixRequest {
    using ResponseType = FinalizeMixerRecordingAsMixResponse;

    static constexpr std::string_view typeName = "FinalizeMixerRecordingAsMixRequest";
    static constexpr std::string_view serialName = "api.FinalizeMixerRecordingAsMixRequest";
    static constexpr auto fields() { return std::tuple{}; }
};

// ---- mix slots and stored mixes -----------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SendMixToMixVoiceError, MIX_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(ControlPlayOfMixError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(DeleteMixError, IO_FAULT_CLIENT)
// The one enumeration without the closing client entry.
BOOST_DEFINE_ENUM_CLASS(GetMixAmplitudesError, NOT_FOUND)

using SendMixToMixVoiceResponse = EmptyResponse<SendMixToMixVoiceError, "api.SendMixToMixVoiceResponse">;
using ControlPlayOfMixResponse = EmptyResponse<ControlPlayOfMixError, "api.ControlPlayOfMixResponse">;
using DeleteMixResponse = EmptyResponse<DeleteMixError, "api.DeleteMixResponse">;

// A carried mix is stored as a new mix and "mixId" is not read; both keys
// must be present, either may be null.
struct SendMixToMixVoiceRequest {
    using ResponseType = SendMixToMixVoiceResponse;
    std::optional<std::string> mixId;
    std::optional<model::ConcreteMixSpec> concreteMixSpec;
    std::int32_t slotIndex = 0;

    static constexpr std::string_view typeName = "SendMixToMixVoiceRequest";
    static constexpr std::string_view serialName = "api.SendMixToMixVoiceRequest";
    static constexpr auto fields() {
        using R = SendMixToMixVoiceRequest;
        return std::tuple{codec::json::field("mixId", &R::mixId),
                          codec::json::field("concreteMixSpec", &R::concreteMixSpec),
                          codec::json::field("slotIndex", &R::slotIndex)};
    }
    bool operator==(const SendMixToMixVoiceRequest&) const = default;
};

// Starts or stops the slot where it stands.
struct ControlPlayOfMixRequest {
    using ResponseType = ControlPlayOfMixResponse;
    std::int32_t slotIndex = 0;
    bool start = false;

    static constexpr std::string_view typeName = "ControlPlayOfMixRequest";
    static constexpr std::string_view serialName = "api.ControlPlayOfMixRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slotIndex", &ControlPlayOfMixRequest::slotIndex),
                          codec::json::field("start", &ControlPlayOfMixRequest::start)};
    }
    bool operator==(const ControlPlayOfMixRequest&) const = default;
};

struct DeleteMixRequest {
    using ResponseType = DeleteMixResponse;
    std::string id;

    static constexpr std::string_view typeName = "DeleteMixRequest";
    static constexpr std::string_view serialName = "api.DeleteMixRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("id", &DeleteMixRequest::id)}; }
    bool operator==(const DeleteMixRequest&) const = default;
};

// Only "isSuccessful" is required when read; the rest default.
struct GetMixAmplitudesResponse {
    bool isSuccessful = true;
    std::vector<float> amplitudes;
    std::int32_t lengthInFrames = 0;
    std::optional<GetMixAmplitudesError> error;

    static constexpr std::string_view serialName = "api.GetMixAmplitudesResponse";
    static constexpr auto fields() {
        using R = GetMixAmplitudesResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::fieldWithDefault("amplitudes", &R::amplitudes),
                          codec::json::fieldWithDefault("lengthInFrames", &R::lengthInFrames),
                          codec::json::fieldWithDefault("error", &R::error)};
    }
    bool operator==(const GetMixAmplitudesResponse&) const = default;
};

struct GetMixAmplitudesRequest {
    using ResponseType = GetMixAmplitudesResponse;
    std::string id;

    static constexpr std::string_view typeName = "GetMixAmplitudesRequest";
    static constexpr std::string_view serialName = "api.GetMixAmplitudesRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("id", &GetMixAmplitudesRequest::id)}; }
    bool operator==(const GetMixAmplitudesRequest&) const = default;
};

// No "error" key: a failure shows only as "isSuccessful" false.
struct GetMixPlaybackPositionResponse {
    bool isSuccessful = true;
    std::int32_t positionFrames = 0;
    bool active = false;

    static constexpr std::string_view serialName = "api.GetMixPlaybackPositionResponse";
    static constexpr auto fields() {
        using R = GetMixPlaybackPositionResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::fieldWithDefault("positionFrames", &R::positionFrames),
                          codec::json::fieldWithDefault("active", &R::active)};
    }
    bool operator==(const GetMixPlaybackPositionResponse&) const = default;
};

struct GetMixPlaybackPositionRequest {
    using ResponseType = GetMixPlaybackPositionResponse;
    std::int32_t slotIndex = 0;

    static constexpr std::string_view typeName = "GetMixPlaybackPositionRequest";
    static constexpr std::string_view serialName = "api.GetMixPlaybackPositionRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slotIndex", &GetMixPlaybackPositionRequest::slotIndex)};
    }
    bool operator==(const GetMixPlaybackPositionRequest&) const = default;
};

}  // namespace api
