/*
 * Declares the messages for recording a sample from the microphone and handing it over, as five
 * request types with a response type each. A request holds no data, so its type alone says what is
 * asked. Each names its response through ResponseType, which lets generic code that accepts a
 * Request find the answer's type at compile time. No request carries an id for a session or a
 * sample, so what it acts on must come from state kept by the receiver. Nothing here enforces an
 * order between the five.
 */
#pragma once
// Sampling the server's microphone into the collection: five operations
// without fields either way; every answer is {"isSuccessful":true,"error":null}
// and what changed reaches clients through the collection on "/ws".
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"

namespace api {

// ---- StartSamplingFromMic ------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(StartSamplingFromMicError, IO_FAULT_CLIENT)
using StartSamplingFromMicResponse = EmptyResponse<StartSamplingFromMicError, "api.StartSamplingFromMicResponse">;

// Satisfies ExpectsResponse through typeName, serialName and ResponseType together; dropping one
// of them makes the concept fail for this type.
struct StartSamplingFromMicRequest {
    using ResponseType = StartSamplingFromMicResponse;

    // Kept without the "api." prefix that serialName has. The route derives from this string, so
    // changing it moves the operation for existing clients.
    static constexpr std::string_view typeName = "StartSamplingFromMicRequest";
    static constexpr std::string_view serialName = "api.StartSamplingFromMicRequest";
    // The empty tuple tells the codec there is no key to read or write.
    static constexpr auto fields() { return std::tuple{}; }
    // With no members to compare, two requests of this type are always equal, so equality cannot
    // tell a repeated request from the first.
    bool operator==(const StartSamplingFromMicRequest&) const = default;
};

// ---- CaptureSampleSustainStart -------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(CaptureSampleSustainStartError, IO_FAULT_CLIENT)
using CaptureSampleSustainStartResponse =
    EmptyResponse<CaptureSampleSustainStartError, "api.CaptureSampleSustainStartResponse">;

// Carries no position or time: the sustain start can only be taken from when the request is
// handled.
struct CaptureSampleSustainStartRequest {
    using ResponseType = CaptureSampleSustainStartResponse;

    static constexpr std::string_view typeName = "CaptureSampleSustainStartRequest";
    static constexpr std::string_view serialName = "api.CaptureSampleSustainStartRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const CaptureSampleSustainStartRequest&) const = default;
};

// ---- CaptureSampleSustainEnd ---------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(CaptureSampleSustainEndError, IO_FAULT_CLIENT)
using CaptureSampleSustainEndResponse =
    EmptyResponse<CaptureSampleSustainEndError, "api.CaptureSampleSustainEndResponse">;

// Like the start marker it has no position, so a delay in delivery shifts the marked point.
struct CaptureSampleSustainEndRequest {
    using ResponseType = CaptureSampleSustainEndResponse;

    static constexpr std::string_view typeName = "CaptureSampleSustainEndRequest";
    static constexpr std::string_view serialName = "api.CaptureSampleSustainEndRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const CaptureSampleSustainEndRequest&) const = default;
};

// ---- StopSamplingFromMic -------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(StopSamplingFromMicError, IO_FAULT_CLIENT)
using StopSamplingFromMicResponse = EmptyResponse<StopSamplingFromMicError, "api.StopSamplingFromMicResponse">;

// Has no field to say whether the recording is kept or dropped.
struct StopSamplingFromMicRequest {
    using ResponseType = StopSamplingFromMicResponse;

    static constexpr std::string_view typeName = "StopSamplingFromMicRequest";
    static constexpr std::string_view serialName = "api.StopSamplingFromMicRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const StopSamplingFromMicRequest&) const = default;
};

// ---- SendMicSampleToCollection -------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SendMicSampleToCollectionError, IO_FAULT_CLIENT)
using SendMicSampleToCollectionResponse =
    EmptyResponse<SendMicSampleToCollectionError, "api.SendMicSampleToCollectionResponse">;

// Holds neither a name nor audio, so the sample has to be on the receiver's side already.
struct SendMicSampleToCollectionRequest {
    using ResponseType = SendMicSampleToCollectionResponse;

    static constexpr std::string_view typeName = "SendMicSampleToCollectionRequest";
    static constexpr std::string_view serialName = "api.SendMicSampleToCollectionRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const SendMicSampleToCollectionRequest&) const = default;
};

}  // namespace api
