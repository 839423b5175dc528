#pragma once
// The user transformations (JavaScript transformation plugins), kept in the
// store file "user_transformations", and the transformations catalogue: the
// built-in transformations, then the user ones.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/UserCatalogueStore.hpp"

namespace reporters {

struct InMemoryUserDefinedTransformation {
    std::string key;
    std::string displayName;
    std::optional<std::vector<std::string>> componentNames;
    std::optional<std::vector<float>> defaultValues;  // used when a diagram gives no values
    std::optional<std::vector<float>> minValues;
    std::optional<std::vector<float>> maxValues;
    std::string rawCode;  // the plugin's JavaScript source

    static constexpr std::string_view serialName = "reporters.InMemoryUserDefinedTransformation";
    static constexpr auto fields() {
        using R = InMemoryUserDefinedTransformation;
        return std::tuple{codec::json::field("key", &R::key),
                          codec::json::fieldWithDefault("displayName", &R::displayName),
                          codec::json::fieldWithDefault("componentNames", &R::componentNames),
                          codec::json::fieldWithDefault("defaultValues", &R::defaultValues),
                          codec::json::fieldWithDefault("minValues", &R::minValues),
                          codec::json::fieldWithDefault("maxValues", &R::maxValues),
                          codec::json::field("rawCode", &R::rawCode)};
    }
    bool operator==(const InMemoryUserDefinedTransformation&) const = default;
};

// The parameter a transformation carries, as the catalogue describes it (a
// user transformation's slideable key is its plugin key).
using BoundParameterFacade = engine::StandardInstrumentConstruction::ParameterRow;

// One transformations catalogue entry as clients see it. binary and
// flattenable only travel to clients.
struct TransformationFacade {
    std::string key;
    std::string displayName;
    bool binary = false;
    bool flattenable = false;
    std::optional<BoundParameterFacade> boundParameter;  // written as null when there is none
    std::string iconKey;

    static constexpr std::string_view serialName = "reporters.TransformationFacade";
    static constexpr auto fields() {
        using R = TransformationFacade;
        return std::tuple{codec::json::field("key", &R::key),
                          codec::json::field("displayName", &R::displayName),
                          codec::json::field("binary", &R::binary),
                          codec::json::field("flattenable", &R::flattenable),
                          codec::json::field("boundParameter", &R::boundParameter),
                          codec::json::field("iconKey", &R::iconKey)};
    }
    bool operator==(const TransformationFacade&) const = default;
};

class TransformationsReporter final
    : public UserCatalogueStore<TransformationsReporter, InMemoryUserDefinedTransformation, TransformationFacade> {
public:
    using TransformationMap = EntryMap;
    static constexpr std::string_view FILE_NAME = "user_transformations";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit TransformationsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                     platform::tasks::Scheduler* saves = nullptr)
        : UserCatalogueStore(std::move(files), FILE_NAME, saveDelay, saves) {}

    // getByKey finds the plugin stored under the map key; built-in names are
    // not looked up there.

    // The seven built-ins, then the user transformations under their map keys
    // with icon key "user" (a user key equal to a built-in one replaces it in
    // place). A user transformation without component names has no bound parameter.
    using UserCatalogueStore::buildCatalogue;
    static Catalogue buildCatalogue(const TransformationMap& transformations);
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedTransformation>;
extern template struct codec::json::RecordCodec<reporters::TransformationFacade>;
