#pragma once
// The user effects (JavaScript effect plugins) as the rest of the system sees
// them, and the effects catalogue: the built-in effects, then the user ones.
// The store that keeps "user_effects" installs its reader with installSource;
// until then no user effect is stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/SharedModels/Json.hpp"
#include "reporters/StoreSeam.hpp"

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
        return std::tuple{api::json::field("key", &R::key),
                          api::json::fieldWithDefault("displayName", &R::displayName),
                          api::json::field("componentNames", &R::componentNames),
                          api::json::field("defaultValues", &R::defaultValues),
                          api::json::field("minValues", &R::minValues),
                          api::json::field("maxValues", &R::maxValues),
                          api::json::field("rawCode", &R::rawCode)};
    }
    bool operator==(const InMemoryUserDefinedEffect&) const = default;
};

// One effects catalogue entry as clients see it.
struct UnboundParameterFacade {
    std::string slideableKey;
    std::string displayName;
    std::int32_t length = 0;
    std::vector<std::string> componentNames;
    std::vector<float> defaultValues;
    std::vector<float> minValues;
    std::vector<float> maxValues;
    std::string iconKey;

    static constexpr std::string_view serialName = "reporters.UnboundParameterFacade";
    static constexpr auto fields() {
        using R = UnboundParameterFacade;
        return std::tuple{api::json::field("slideableKey", &R::slideableKey),
                          api::json::field("displayName", &R::displayName),
                          api::json::field("length", &R::length),
                          api::json::field("componentNames", &R::componentNames),
                          api::json::field("defaultValues", &R::defaultValues),
                          api::json::field("minValues", &R::minValues),
                          api::json::field("maxValues", &R::maxValues),
                          api::json::field("iconKey", &R::iconKey)};
    }
    bool operator==(const UnboundParameterFacade&) const = default;
};

class EffectsReporter {
public:
    using EffectMap = api::json::OrderedMap<std::string, InMemoryUserDefinedEffect>;
    using Snapshot = std::shared_ptr<const EffectMap>;

    EffectsReporter() = delete;

    // The store's reader: loads on its first call, then hands out the current
    // map (replaced as a whole on every change, never changed in place).
    static void installSource(StoreSeam<Snapshot>::Source source);

    // The current map, loading it on first use; never null.
    static Snapshot ensureLoaded();
    // Shares the snapshot it came from: no copy, valid after the store changes.
    static std::shared_ptr<const InMemoryUserDefinedEffect> getByKey(std::string_view key);

    // The eight built-in effects keyed by slideable key, then the user effects
    // keyed by plugin key with icon key "user" (a user key equal to a built-in
    // key replaces that entry in place).
    static api::json::OrderedMap<std::string, UnboundParameterFacade> buildCatalogue();
};

}  // namespace reporters
