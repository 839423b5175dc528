#pragma once
// Tree-builder macros: named partial diagrams that clients keep for building
// diagrams. The server stores and shows them as received and never looks into
// their nodes; what a terminus means is the clients' matter.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/TreeBuilderMacroMessages.hpp"
#include "codec/Json.hpp"
#include "model/TreeBuilderMacro.hpp"

namespace api {

// ---- AddTreeBuilderMacro ---------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(AddTreeBuilderMacroError, IO_FAULT_CLIENT)
using AddTreeBuilderMacroResponse = EmptyResponse<AddTreeBuilderMacroError, "api.AddTreeBuilderMacroResponse">;

// The macro's "id" is required but not used: the stored macro gets a new one.
struct AddTreeBuilderMacroRequest {
    using ResponseType = AddTreeBuilderMacroResponse;
    model::TreeBuilderMacro macro;

    static constexpr std::string_view typeName = "AddTreeBuilderMacroRequest";
    static constexpr std::string_view serialName = "api.AddTreeBuilderMacroRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("macro", &AddTreeBuilderMacroRequest::macro)};
    }
    bool operator==(const AddTreeBuilderMacroRequest&) const = default;
};

}  // namespace api
