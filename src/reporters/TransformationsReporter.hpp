#pragma once
// The user transformations (JavaScript transformation plugins), kept in the
// store file "user_transformations", and the transformations catalogue: the
// built-in transformations, then the user ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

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

class TransformationsReporter {
public:
    using TransformationMap = codec::json::OrderedMap<std::string, InMemoryUserDefinedTransformation>;
    using Snapshot = std::shared_ptr<const TransformationMap>;
    using Catalogue = codec::json::OrderedMap<std::string, TransformationFacade>;
    static constexpr std::string_view FILE_NAME = "user_transformations";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit TransformationsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                  platform::tasks::Scheduler* saves = nullptr);
    TransformationsReporter(const TransformationsReporter&) = delete;
    TransformationsReporter& operator=(const TransformationsReporter&) = delete;

    // The current map, loading the file on first use (empty when it is
    // missing or unreadable); replaced as a whole on every change. Never null.
    Snapshot ensureLoaded();
    // The plugin stored under the map key; built-in names are not looked up
    // here. Shares the snapshot it came from: no copy, valid after the store changes.
    std::shared_ptr<const InMemoryUserDefinedTransformation> getByKey(std::string_view key);

    // The seven built-ins, then the user transformations under their map keys
    // with icon key "user" (a user key equal to a built-in one replaces it in
    // place). A user transformation without component names has no bound parameter.
    Catalogue buildCatalogue();
    static Catalogue buildCatalogue(const TransformationMap& transformations);

    // The key a plugin declaring this name is stored under: the key of the
    // first entry named so (an unnamed entry by its key), else a new UUID.
    std::string keyForName(std::string_view name);
    // Puts the transformation under its key (an existing key keeps its place,
    // a new one goes last), then notifyAndDebounce.
    void add(InMemoryUserDefinedTransformation transformation);
    // Publishes the catalogue; the file is written 2,000 ms after the last call.
    void notifyAndDebounce();
    // Receives every catalogue published, in the order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish);
    // Writes a pending save now.
    void flush() { store_.flush(); }

private:
    JsonStore<TransformationMap> store_;
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::InMemoryUserDefinedTransformation>;
extern template struct codec::json::RecordCodec<reporters::TransformationFacade>;
