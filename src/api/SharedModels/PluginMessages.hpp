#pragma once
// Submitting a user plugin written in JavaScript: an effect plugin or a
// transformation plugin, each as its complete source text.
#include <string>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"

namespace api {

BOOST_DEFINE_ENUM_CLASS(SubmitPluginError, COMPILATION_ERROR, RUNTIME_ERROR, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(SubmitTransformationPluginError, COMPILATION_ERROR, RUNTIME_ERROR, IO_FAULT_CLIENT)

using SubmitPluginResponse = EmptyResponse<SubmitPluginError, "api.SubmitPluginResponse">;
using SubmitTransformationPluginResponse =
    EmptyResponse<SubmitTransformationPluginError, "api.SubmitTransformationPluginResponse">;

// Two requests with the same code are still two submissions: no equality.
struct SubmitPluginRequest {
    using ResponseType = SubmitPluginResponse;
    std::string code;

    static constexpr std::string_view typeName = "SubmitPluginRequest";
    static constexpr std::string_view serialName = "api.SubmitPluginRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("code", &SubmitPluginRequest::code)}; }
};

struct SubmitTransformationPluginRequest {
    using ResponseType = SubmitTransformationPluginResponse;
    std::string code;

    static constexpr std::string_view typeName = "SubmitTransformationPluginRequest";
    static constexpr std::string_view serialName = "api.SubmitTransformationPluginRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("code", &SubmitTransformationPluginRequest::code)};
    }
};

}  // namespace api
