#include "reporters/PrimitivesReporter.hpp"

#include "reporters/StoreSeam.hpp"

namespace reporters {

namespace {

StoreSeam<std::shared_ptr<UserPrimitiveStore>>& currentStore() {
    static StoreSeam<std::shared_ptr<UserPrimitiveStore>> seam(
        [process = std::make_shared<InMemoryUserPrimitiveStore>()]() -> std::shared_ptr<UserPrimitiveStore> {
            return process;
        });
    return seam;
}

}  // namespace

std::shared_ptr<const UserPrimitiveMap> InMemoryUserPrimitiveStore::snapshot() {
    std::lock_guard lock(mutex_);
    return map_;
}

void InMemoryUserPrimitiveStore::add(InMemoryUserPrimitive primitive) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<UserPrimitiveMap>(*map_);
    const std::string key = primitive.key;
    next->insertOrAssign(key, std::move(primitive));
    map_ = std::move(next);
}

void PrimitivesReporter::installStore(std::shared_ptr<UserPrimitiveStore> store) {
    if (!store) {
        currentStore().install({});
        return;
    }
    currentStore().install([store] { return store; });
}

std::shared_ptr<const UserPrimitiveMap> PrimitivesReporter::ensureLoaded() {
    auto map = currentStore()()->snapshot();
    return map ? map : std::make_shared<const UserPrimitiveMap>();
}

void PrimitivesReporter::add(InMemoryUserPrimitive primitive) { currentStore()()->add(std::move(primitive)); }

std::vector<std::string> PrimitivesReporter::userKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, primitive] : *ensureLoaded()) keys.push_back(key);
    return keys;
}

engine::StandardInstrumentConstruction::UserPrimitiveLookup PrimitivesReporter::lookup() {
    return [](std::string_view key) -> engine::Instrument::FramePtr {
        const auto map = ensureLoaded();
        const InMemoryUserPrimitive* primitive = map->find(key);
        return primitive ? primitive->frame : nullptr;
    };
}

}  // namespace reporters
