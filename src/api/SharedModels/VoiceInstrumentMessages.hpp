#pragma once
// The instrument a voice plays, asked for as a complete instrument; a peer
// copying an instrument from this instance asks the same way. Also starting,
// re-timing and stopping the random instrument swap.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/ConcreteInstrumentSpec.hpp"

namespace api {

// VOICE_EMPTY also answers an index outside 0 to 7.
BOOST_DEFINE_ENUM_CLASS(FetchInstrumentAtVoiceError, VOICE_EMPTY, IO_FAULT_CLIENT)

// Every key is required, the nullable ones too.
struct FetchInstrumentAtVoiceResponse {
    bool isSuccessful = true;
    std::optional<model::ConcreteInstrumentSpec> concreteInstrumentSpec;
    std::optional<FetchInstrumentAtVoiceError> error;

    static constexpr std::string_view serialName = "api.FetchInstrumentAtVoiceResponse";
    static constexpr auto fields() {
        using R = FetchInstrumentAtVoiceResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::field("concreteInstrumentSpec", &R::concreteInstrumentSpec),
                          codec::json::field("error", &R::error)};
    }
    bool operator==(const FetchInstrumentAtVoiceResponse&) const = default;
};

struct FetchInstrumentAtVoiceRequest {
    using ResponseType = FetchInstrumentAtVoiceResponse;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "FetchInstrumentAtVoiceRequest";
    static constexpr std::string_view serialName = "api.FetchInstrumentAtVoiceRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &FetchInstrumentAtVoiceRequest::voiceIndex)};
    }
    bool operator==(const FetchInstrumentAtVoiceRequest&) const = default;
};

// ---- Random swap -------------------------------------------------------------
// Neither error is ever answered: every swap and stop request succeeds.

BOOST_DEFINE_ENUM_CLASS(SwapInstrumentError, INSTRUMENT_NOT_FOUND, IO_FAULT_CLIENT)
using SwapInstrumentResponse = EmptyResponse<SwapInstrumentError, "api.SwapInstrumentResponse">;

// 0 stops a running swap and places one random instrument at once; any other
// value is the pause in seconds, values below 1 counting as 1.
struct SwapInstrumentRequest {
    using ResponseType = SwapInstrumentResponse;
    std::int32_t intervalDurationSeconds = 0;

    static constexpr std::string_view typeName = "SwapInstrumentRequest";
    static constexpr std::string_view serialName = "api.SwapInstrumentRequest";
    static constexpr auto fields() {
        return std::tuple{
            codec::json::field("intervalDurationSeconds", &SwapInstrumentRequest::intervalDurationSeconds)};
    }
    bool operator==(const SwapInstrumentRequest&) const = default;
};

BOOST_DEFINE_ENUM_CLASS(StopSwapError, SWAP_NOT_IN_PROGRESS, IO_FAULT_CLIENT)
using StopSwapResponse = EmptyResponse<StopSwapError, "api.StopSwapResponse">;

// "stop" is required but never read: false stops too.
struct StopSwapRequest {
    using ResponseType = StopSwapResponse;
    bool stop = true;

    static constexpr std::string_view typeName = "StopSwapRequest";
    static constexpr std::string_view serialName = "api.StopSwapRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("stop", &StopSwapRequest::stop)}; }
    bool operator==(const StopSwapRequest&) const = default;
};

}  // namespace api
