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

#include "codec/Json.hpp"
#include "model/Descriptions.hpp"

namespace model {

// A diagram node's keys plus "terminus"; children are macro nodes again.
struct TreeBuilderMacroNodeDescription {
    std::vector<TreeBuilderMacroNodeDescription> children;
    std::optional<TransformationDescription> transformation;
    std::optional<PrimitiveDescription> primitive;
    std::vector<EffectDescription> effects;
    bool terminus = false;

    static constexpr bool treeNode = true;  // counted against the codec's TreeBounds
    static constexpr std::string_view serialName = "api.TreeBuilderMacroNodeDescription";
    static constexpr auto fields() {
        using R = TreeBuilderMacroNodeDescription;
        return std::tuple{codec::json::fieldWithDefault("children", &R::children),
                          codec::json::fieldWithDefault("transformation", &R::transformation),
                          codec::json::fieldWithDefault("primitive", &R::primitive),
                          codec::json::fieldWithDefault("effects", &R::effects),
                          codec::json::fieldWithDefault("terminus", &R::terminus)};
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
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("name", &R::name),
                          codec::json::field("node", &R::node)};
    }
    bool operator==(const TreeBuilderMacro&) const = default;
};

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::TreeBuilderMacroNodeDescription>;
extern template struct codec::json::RecordCodec<model::TreeBuilderMacro>;
