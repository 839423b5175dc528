#pragma once
// The user transformations (JavaScript transformation plugins) as synthesis
// sees them. The store that keeps "user_transformations" installs its reader
// with installSource; until then no user transformation is stored.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/SharedModels/Json.hpp"
#include "reporters/StoreSeam.hpp"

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
        return std::tuple{api::json::field("key", &R::key),
                          api::json::fieldWithDefault("displayName", &R::displayName),
                          api::json::fieldWithDefault("componentNames", &R::componentNames),
                          api::json::fieldWithDefault("defaultValues", &R::defaultValues),
                          api::json::fieldWithDefault("minValues", &R::minValues),
                          api::json::fieldWithDefault("maxValues", &R::maxValues),
                          api::json::field("rawCode", &R::rawCode)};
    }
    bool operator==(const InMemoryUserDefinedTransformation&) const = default;
};

class TransformationsReporter {
public:
    using TransformationMap = api::json::OrderedMap<std::string, InMemoryUserDefinedTransformation>;
    using Snapshot = std::shared_ptr<const TransformationMap>;

    TransformationsReporter() = delete;

    // The store's reader: loads on its first call, then hands out the current map.
    static void installSource(StoreSeam<Snapshot>::Source source);

    // The current map, loading it on first use; never null.
    static Snapshot ensureLoaded();
    // The plugin stored under the key; built-in names are not looked up here.
    // Shares the snapshot it came from: no copy, valid after the store changes.
    static std::shared_ptr<const InMemoryUserDefinedTransformation> getByKey(std::string_view key);
};

}  // namespace reporters
