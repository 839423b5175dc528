#pragma once
// In-memory stand-ins for the library stores: each installs itself as the
// store reader of its reporter for the scope of a test and removes itself on
// destruction. Changes replace the whole map, as the real stores do.
#include <memory>
#include <mutex>
#include <string>

#include "reporters/EffectsReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"

namespace testsupport {

template <class Reporter, class Record>
class ScopedPluginStore {
public:
    using Map = api::json::OrderedMap<std::string, Record>;

    ScopedPluginStore() {
        Reporter::installSource([this] {
            std::lock_guard lock(mutex_);
            return map_;
        });
    }
    ~ScopedPluginStore() { Reporter::installSource({}); }
    ScopedPluginStore(const ScopedPluginStore&) = delete;
    ScopedPluginStore& operator=(const ScopedPluginStore&) = delete;

    void put(Record record) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Map>(*map_);
        const std::string key = record.key;
        next->insertOrAssign(key, std::move(record));
        map_ = std::move(next);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const Map> map_ = std::make_shared<const Map>();
};

using ScopedUserEffects = ScopedPluginStore<reporters::EffectsReporter, reporters::InMemoryUserDefinedEffect>;
using ScopedUserTransformations =
    ScopedPluginStore<reporters::TransformationsReporter, reporters::InMemoryUserDefinedTransformation>;

// A fresh in-memory primitive store for the scope.
class ScopedUserPrimitives {
public:
    ScopedUserPrimitives() { reporters::PrimitivesReporter::installStore(store_); }
    ~ScopedUserPrimitives() { reporters::PrimitivesReporter::installStore(nullptr); }
    ScopedUserPrimitives(const ScopedUserPrimitives&) = delete;
    ScopedUserPrimitives& operator=(const ScopedUserPrimitives&) = delete;
    reporters::InMemoryUserPrimitiveStore& store() { return *store_; }

private:
    std::shared_ptr<reporters::InMemoryUserPrimitiveStore> store_ = std::make_shared<reporters::InMemoryUserPrimitiveStore>();
};

// An effect plugin record with the given code and value ranges.
inline reporters::InMemoryUserDefinedEffect userEffect(std::string key, std::string code,
                                                       std::vector<float> mins = {}, std::vector<float> maxs = {}) {
    std::vector<std::string> names(mins.size(), "p");
    return reporters::InMemoryUserDefinedEffect{std::move(key), "", names, mins, std::move(mins), std::move(maxs),
                                                std::move(code)};
}

}  // namespace testsupport
