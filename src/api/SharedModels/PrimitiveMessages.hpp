/*
 * Describes three requests that each pair a name with source data for a new primitive, and the
 * payload-free answer to each. The requests differ in their data: raw samples, or a list of
 * points, with a harmonic limit added for the spectral case. The records only carry values, so
 * empty names, empty lists and out-of-range numbers pass through them unchanged. The answers hold
 * no id of the new primitive, so a caller cannot get it from the response.
 */
#pragma once
// Making user primitives: from one period of a recording, from a drawn
// amplitude graph, from a drawn spectral envelope. Every answer is success;
// the client learns of the new primitive from the pushed catalogue.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"

namespace api {

BOOST_DEFINE_ENUM_CLASS(MakePrimitiveFromMicError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(MakePrimitiveFromAmplitudeGraphError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(MakePrimitiveFromSpectralEnvelopeError, IO_FAULT_CLIENT)

using MakePrimitiveFromMicResponse = EmptyResponse<MakePrimitiveFromMicError, "api.MakePrimitiveFromMicResponse">;
using MakePrimitiveFromAmplitudeGraphResponse =
    EmptyResponse<MakePrimitiveFromAmplitudeGraphError, "api.MakePrimitiveFromAmplitudeGraphResponse">;
using MakePrimitiveFromSpectralEnvelopeResponse =
    EmptyResponse<MakePrimitiveFromSpectralEnvelopeError, "api.MakePrimitiveFromSpectralEnvelopeResponse">;

// {"first": position, "second": level}, positions in any order.
using PrimitivePoint = std::pair<float, float>;

// The whole recording travels inside the request as a JSON array of numbers, so its size grows
// with the recording's length.
struct MakePrimitiveFromMicRequest {
    using ResponseType = MakePrimitiveFromMicResponse;
    std::string name;
    std::vector<float> micSample;  // mono, any rate: the period is found in samples

    static constexpr std::string_view typeName = "MakePrimitiveFromMicRequest";
    static constexpr std::string_view serialName = "api.MakePrimitiveFromMicRequest";
    static constexpr auto fields() {
        using R = MakePrimitiveFromMicRequest;
        // Both keys use field and not fieldWithDefault, so neither may be left out, though the
        // list itself can be empty.
        return std::tuple{codec::json::field("name", &R::name), codec::json::field("micSample", &R::micSample)};
    }
    bool operator==(const MakePrimitiveFromMicRequest&) const = default;
};

struct MakePrimitiveFromAmplitudeGraphRequest {
    using ResponseType = MakePrimitiveFromAmplitudeGraphResponse;
    std::string name;
    // Order does not matter for the meaning but does for equality: (0, 1), (0.5, 0) and the same
    // two points swapped make unequal requests.
    std::vector<PrimitivePoint> amplitudeGraph;

    static constexpr std::string_view typeName = "MakePrimitiveFromAmplitudeGraphRequest";
    static constexpr std::string_view serialName = "api.MakePrimitiveFromAmplitudeGraphRequest";
    static constexpr auto fields() {
        using R = MakePrimitiveFromAmplitudeGraphRequest;
        return std::tuple{codec::json::field("name", &R::name),
                          codec::json::field("amplitudeGraph", &R::amplitudeGraph)};
    }
    bool operator==(const MakePrimitiveFromAmplitudeGraphRequest&) const = default;
};

// "cutoffFrequency" counts harmonics of the period, clamped to 1 .. 2,048.
struct MakePrimitiveFromSpectralEnvelopeRequest {
    using ResponseType = MakePrimitiveFromSpectralEnvelopeResponse;
    std::string name;
    std::vector<PrimitivePoint> spectralEnvelope;
    // Held here as sent; the clamp is applied by whoever uses it. A 0, also the default, then
    // counts as 1, and 5,000 as 2,048.
    std::int32_t cutoffFrequency = 0;

    static constexpr std::string_view typeName = "MakePrimitiveFromSpectralEnvelopeRequest";
    static constexpr std::string_view serialName = "api.MakePrimitiveFromSpectralEnvelopeRequest";
    static constexpr auto fields() {
        using R = MakePrimitiveFromSpectralEnvelopeRequest;
        return std::tuple{codec::json::field("name", &R::name),
                          codec::json::field("spectralEnvelope", &R::spectralEnvelope),
                          codec::json::field("cutoffFrequency", &R::cutoffFrequency)};
    }
    // Compares the raw cutoff, so requests with 3,000 and 5,000 are unequal although both clamp to
    // 2,048.
    bool operator==(const MakePrimitiveFromSpectralEnvelopeRequest&) const = default;
};

}  // namespace api
