#pragma once
// The live state tree: everything a browser client sees, pushed whole on "/ws"
// and answered by GET /serverTree. Never stored.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/MixMessages.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/SequenceMessages.hpp"
#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "model/ControlMapping.hpp"
#include "model/Descriptions.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "platform/HardwareTrigger.hpp"
#include "reporters/CollectionMemberDescription.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/VoiceSnapshot.hpp"

namespace api {

namespace tree {
// id -> member, in the collection's order
using Collection = codec::json::OrderedMap<std::string, reporters::CollectionMemberDescription>;
// id -> stored sequence, in the order first stored
using Sequences = codec::json::OrderedMap<std::string, model::InMemorySequence>;
// id -> diagram, newest first
using LastTen = codec::json::OrderedMap<std::string, model::DiagramDescription>;
// one per mixer voice, in voice order
using VoiceSnapshots = std::vector<reporters::VoiceSnapshot>;
// Each catalogue as its store builds it.
using PrimitivesCatalogue = reporters::PrimitivesReporter::Catalogue;
using EffectsCatalogue = reporters::EffectsReporter::Catalogue;
using TransformationsCatalogue = reporters::TransformationsReporter::Catalogue;
// id -> macro, in the order they were stored
using TreeBuilderMacros = codec::json::OrderedMap<std::string, model::TreeBuilderMacro>;
using ControlMapping = model::ControlMappingConfiguration;
using CursorState = model::CursorState;
using BankState = model::BankState;
using LearnedTrigger = std::optional<platform::HardwareTrigger>;
using GeneratorConfiguration = engine::StandardInstrumentConstruction::GeneratorConfiguration;
// id -> mix description, in the mix store's order
using Mixes = model::MixDescriptions;
// one per mix slot, in slot order
using MixVoices = model::MixVoiceSnapshots;
}  // namespace tree

// Elements are shared, never copied: a value handed to the hub is never
// changed afterwards, so a tree can be encoded while the stores go on
// changing. A default tree holds every element's initial value.
struct ServerTree {
    template <class T>
    using Shared = std::shared_ptr<const T>;

    Shared<tree::Collection> collection = std::make_shared<const tree::Collection>();
    Shared<tree::Sequences> sequences = std::make_shared<const tree::Sequences>();
    Shared<tree::LastTen> lastTen = std::make_shared<const tree::LastTen>();
    Shared<tree::PrimitivesCatalogue> primitivesCatalogue = std::make_shared<const tree::PrimitivesCatalogue>();
    Shared<tree::EffectsCatalogue> effectsCatalogue = std::make_shared<const tree::EffectsCatalogue>();
    Shared<tree::TransformationsCatalogue> transformationsCatalogue =
        std::make_shared<const tree::TransformationsCatalogue>();
    Shared<tree::VoiceSnapshots> voiceSnapshots = std::make_shared<const tree::VoiceSnapshots>();
    Shared<tree::TreeBuilderMacros> treeBuilderMacros = std::make_shared<const tree::TreeBuilderMacros>();
    Shared<tree::ControlMapping> controlMapping = std::make_shared<const tree::ControlMapping>();
    Shared<tree::CursorState> cursorState = std::make_shared<const tree::CursorState>();
    Shared<tree::BankState> bankState = std::make_shared<const tree::BankState>();
    Shared<tree::LearnedTrigger> learnedTrigger = std::make_shared<const tree::LearnedTrigger>();
    Shared<tree::GeneratorConfiguration> generatorConfiguration =
        std::make_shared<const tree::GeneratorConfiguration>(tree::GeneratorConfiguration::makeDefault());
    Shared<tree::Mixes> mixes = std::make_shared<const tree::Mixes>();
    Shared<tree::MixVoices> mixVoices = std::make_shared<const tree::MixVoices>();

    static constexpr std::string_view serialName = "api.ServerTree";
    static constexpr auto fields() {
        using T = ServerTree;
        using codec::json::field;
        using codec::json::fieldWithDefault;
        return std::tuple{field("collection", &T::collection),
                          field("sequences", &T::sequences),
                          field("lastTen", &T::lastTen),
                          field("primitivesCatalogue", &T::primitivesCatalogue),
                          field("effectsCatalogue", &T::effectsCatalogue),
                          field("transformationsCatalogue", &T::transformationsCatalogue),
                          field("voiceSnapshots", &T::voiceSnapshots),
                          fieldWithDefault("treeBuilderMacros", &T::treeBuilderMacros),
                          fieldWithDefault("controlMapping", &T::controlMapping),
                          fieldWithDefault("cursorState", &T::cursorState),
                          fieldWithDefault("bankState", &T::bankState),
                          fieldWithDefault("learnedTrigger", &T::learnedTrigger),
                          fieldWithDefault("generatorConfiguration", &T::generatorConfiguration),
                          fieldWithDefault("mixes", &T::mixes),
                          fieldWithDefault("mixVoices", &T::mixVoices)};
    }
};

// ---- ServerTree --------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(ServerTreeError, IO_FAULT_CLIENT)

struct ServerTreeResponse {
    bool isSuccessful = true;
    std::optional<ServerTree> serverTree;
    std::optional<ServerTreeError> error;

    static constexpr std::string_view serialName = "api.ServerTreeResponse";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("isSuccessful", &ServerTreeResponse::isSuccessful),
                          codec::json::field("serverTree", &ServerTreeResponse::serverTree),
                          codec::json::field("error", &ServerTreeResponse::error)};
    }
};

struct ServerTreeRequest {
    using ResponseType = ServerTreeResponse;

    static constexpr std::string_view typeName = "ServerTreeRequest";
    static constexpr std::string_view serialName = "api.ServerTreeRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const ServerTreeRequest&) const = default;
};

}  // namespace api

// Compiled once, in api/SharedModels/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<api::ServerTree>;
extern template struct codec::json::RecordCodec<api::ServerTreeResponse>;
