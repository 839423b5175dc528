#pragma once
// SetGeneratorConfig: a client replaces the random generator's configuration
// as a whole; it is stored and pushed exactly as sent.
#include <string_view>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"

namespace api {

// Declared for clients; the server never answers it.
BOOST_DEFINE_ENUM_CLASS(SetGeneratorConfigError, IO_FAULT_CLIENT)

using SetGeneratorConfigResponse = EmptyResponse<SetGeneratorConfigError, "api.SetGeneratorConfigResponse">;

struct SetGeneratorConfigRequest {
    using ResponseType = SetGeneratorConfigResponse;
    engine::StandardInstrumentConstruction::GeneratorConfiguration configuration;

    static constexpr std::string_view typeName = "SetGeneratorConfigRequest";
    static constexpr std::string_view serialName = "api.SetGeneratorConfigRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("configuration", &SetGeneratorConfigRequest::configuration)};
    }
};

}  // namespace api
