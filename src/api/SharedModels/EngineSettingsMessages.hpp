#pragma once
// The three engine switches a client sees in the performance report: load
// adjustment of the polyphony cutoff, the four-wide vector paths, and the
// cutoff itself. Each key is required and not nullable; nothing is saved.
#include <cstdint>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"

namespace api {

BOOST_DEFINE_ENUM_CLASS(SetAdjustDynamicallyError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(SetSIMDOptimizationError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(SetPolyphonyCutoffError, IO_FAULT_CLIENT)

using SetAdjustDynamicallyResponse = EmptyResponse<SetAdjustDynamicallyError, "api.SetAdjustDynamicallyResponse">;
using SetSIMDOptimizationResponse = EmptyResponse<SetSIMDOptimizationError, "api.SetSIMDOptimizationResponse">;
using SetPolyphonyCutoffResponse = EmptyResponse<SetPolyphonyCutoffError, "api.SetPolyphonyCutoffResponse">;

// true: each performance report sets every voice's cutoff from the load.
struct SetAdjustDynamicallyRequest {
    using ResponseType = SetAdjustDynamicallyResponse;
    bool on = false;

    static constexpr std::string_view typeName = "SetAdjustDynamicallyRequest";
    static constexpr std::string_view serialName = "api.SetAdjustDynamicallyRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("on", &SetAdjustDynamicallyRequest::on)}; }
    bool operator==(const SetAdjustDynamicallyRequest&) const = default;
};

// true: mixing and voice rendering take their four-wide loops.
struct SetSIMDOptimizationRequest {
    using ResponseType = SetSIMDOptimizationResponse;
    bool on = true;

    static constexpr std::string_view typeName = "SetSIMDOptimizationRequest";
    static constexpr std::string_view serialName = "api.SetSIMDOptimizationRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("on", &SetSIMDOptimizationRequest::on)}; }
    bool operator==(const SetSIMDOptimizationRequest&) const = default;
};

// Any 32-bit value decodes; the operation limits it to 1..16.
struct SetPolyphonyCutoffRequest {
    using ResponseType = SetPolyphonyCutoffResponse;
    std::int32_t value = 16;

    static constexpr std::string_view typeName = "SetPolyphonyCutoffRequest";
    static constexpr std::string_view serialName = "api.SetPolyphonyCutoffRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("value", &SetPolyphonyCutoffRequest::value)};
    }
    bool operator==(const SetPolyphonyCutoffRequest&) const = default;
};

}  // namespace api
