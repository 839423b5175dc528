#pragma once
// The user effects (JavaScript effect plugins), kept in the store file
// "user_effects", and the effects catalogue: the built-in effects, then the
// user ones.
#include <chrono>
#include <cstdint>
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

struct InMemoryUserDefinedEffect {
    std::string key;
    std::string displayName;
    std::vector<std::string> componentNames;
    std::vector<float> defaultValues;
    std::vector<float> minValues;
    std::vector<float> maxValues;
    std::string rawCode;  // the plugin's JavaScript source

    static constexpr std::string_view serialName = "reporters.InMemoryUserDefinedEffect";
    static constexpr auto fields() {
        using R = InMemoryUserDefinedEffect;
        return std::tuple{codec::json::field("key", &R::key),
                          codec::json::fieldWithDefault("displayName", &R::displayName),
                          codec::json::field("componentNames", &R::componentNames),
                          codec::json::field("defaultValues", &R::defaultValues),
                          codec::json::field("minValues", &R::minValues),
                          codec::json::field("maxValues", &R::maxValues),
                          codec::json::field("rawCode", &R::rawCode)};
    }
    bool operator==(const InMemoryUserDefinedEffect&) const = default;
};

// One effects catalogue entry as clients see it.
using UnboundParameterFacade = engine::StandardInstrumentConstruction::ParameterRow;

class EffectsReporter final
    : public UserCatalogueStore<EffectsReporter, InMemoryUserDefinedEffect, UnboundParameterFacade> {
public:
    using EffectMap = EntryMap;
    static constexpr std::string_view FILE_NAME = "user_effects";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit EffectsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                             platform::tasks::Scheduler* saves = nullptr)
        : UserCatalogueStore(std::move(files), FILE_NAME, saveDelay, saves) {}

    // The eight built-in effects keyed by slideable key, then the user effects
    // under their map keys with icon key "user" (a user key equal to a
    // built-in key replaces that entry in place).
    using UserCatalogueStore::buildCatalogue;
    static Catalogue buildCatalogue(const EffectMap& effects);
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedEffect>;
