#pragma once
// The user effects (JavaScript effect plugins), kept in the store file
// "user_effects", and the effects catalogue: the built-in effects, then the
// user ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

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

class EffectsReporter {
public:
    using EffectMap = codec::json::OrderedMap<std::string, InMemoryUserDefinedEffect>;
    using Snapshot = std::shared_ptr<const EffectMap>;
    using Catalogue = codec::json::OrderedMap<std::string, UnboundParameterFacade>;
    static constexpr std::string_view FILE_NAME = "user_effects";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit EffectsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                          platform::tasks::Scheduler* saves = nullptr);
    EffectsReporter(const EffectsReporter&) = delete;
    EffectsReporter& operator=(const EffectsReporter&) = delete;

    // The current map, loading the file on first use (empty when it is
    // missing or unreadable); replaced as a whole on every change. Never null.
    Snapshot ensureLoaded();
    // By map key. Shares the snapshot it came from: no copy, valid after the
    // store changes.
    std::shared_ptr<const InMemoryUserDefinedEffect> getByKey(std::string_view key);

    // The eight built-in effects keyed by slideable key, then the user effects
    // under their map keys with icon key "user" (a user key equal to a
    // built-in key replaces that entry in place).
    Catalogue buildCatalogue();
    static Catalogue buildCatalogue(const EffectMap& effects);

    // The key a plugin reporting this name is stored under: the key of the
    // first entry named so (an unnamed entry by its key), else a new UUID.
    std::string keyForName(std::string_view name);
    // Puts the effect under its key (an existing key keeps its place, a new
    // one goes last), then notifyAndDebounce.
    void add(InMemoryUserDefinedEffect effect);
    // Publishes the catalogue; the file is written 2,000 ms after the last call.
    void notifyAndDebounce();
    // Receives every catalogue published, in the order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish);
    // Writes a pending save now.
    void flush() { store_.flush(); }

private:
    JsonStore<EffectMap> store_;
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedEffect>;
