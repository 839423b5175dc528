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

#include "api/SharedModels/Descriptions.hpp"
#include "api/SharedModels/Json.hpp"
#include "api/SharedModels/OperationMessages.hpp"

namespace api {

// A diagram node's keys plus "terminus"; children are macro nodes again.
struct TreeBuilderMacroNodeDescription {
    std::vector<TreeBuilderMacroNodeDescription> children;
    std::optional<TransformationDescription> transformation;
    std::optional<PrimitiveDescription> primitive;
    std::vector<EffectDescription> effects;
    bool terminus = false;

    static constexpr std::string_view serialName = "api.TreeBuilderMacroNodeDescription";
    static constexpr auto fields() {
        using R = TreeBuilderMacroNodeDescription;
        return std::tuple{json::fieldWithDefault("children", &R::children),
                          json::fieldWithDefault("transformation", &R::transformation),
                          json::fieldWithDefault("primitive", &R::primitive),
                          json::fieldWithDefault("effects", &R::effects),
                          json::fieldWithDefault("terminus", &R::terminus)};
    }
    bool operator==(const TreeBuilderMacroNodeDescription&) const = default;
};

// Stored under its id, a UUID the server gives it.
struct TreeBuilderMacro {
    std::string id;
    std::string name;
    TreeBuilderMacroNodeDescription node;

    static constexpr std::string_view serialName = "api.TreeBuilderMacro";
    static constexpr auto fields() {
        using R = TreeBuilderMacro;
        return std::tuple{json::field("id", &R::id), json::field("name", &R::name), json::field("node", &R::node)};
    }
    bool operator==(const TreeBuilderMacro&) const = default;
};

// ---- AddTreeBuilderMacro ---------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(AddTreeBuilderMacroError, IO_FAULT_CLIENT)
using AddTreeBuilderMacroResponse = EmptyResponse<AddTreeBuilderMacroError, "api.AddTreeBuilderMacroResponse">;

// The macro's "id" is required but not used: the stored macro gets a new one.
struct AddTreeBuilderMacroRequest {
    using ResponseType = AddTreeBuilderMacroResponse;
    TreeBuilderMacro macro;

    static constexpr std::string_view typeName = "AddTreeBuilderMacroRequest";
    static constexpr std::string_view serialName = "api.AddTreeBuilderMacroRequest";
    static constexpr auto fields() { return std::tuple{json::field("macro", &AddTreeBuilderMacroRequest::macro)}; }
    bool operator==(const AddTreeBuilderMacroRequest&) const = default;
};

}  // namespace api
