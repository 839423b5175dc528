#include "reporters/PrimitivesReporter.hpp"

#include <stdexcept>

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

namespace {

ProcessStore<UserPrimitiveMap>& store() {
    static ProcessStore<UserPrimitiveMap> primitives("user_primitives", [] { return UserPrimitiveMap{}; });
    return primitives;
}

}  // namespace

std::shared_ptr<const UserPrimitiveMap> PrimitivesReporter::ensureLoaded() { return store().get()->ensureLoaded(); }

PrimitivesReporter::Catalogue PrimitivesReporter::buildCatalogue() { return buildCatalogue(*ensureLoaded()); }

PrimitivesReporter::Catalogue PrimitivesReporter::buildCatalogue(const UserPrimitiveMap& primitives) {
    Catalogue catalogue;
    for (const auto& entry : engine::StandardInstrumentConstruction::InHousePrimitive::entries())
        catalogue.insertOrAssign(entry.key, PrimitiveFacade{entry.key, entry.displayName, entry.iconKey});
    for (const auto& [key, primitive] : primitives)
        catalogue.insertOrAssign(key, PrimitiveFacade{primitive.key, primitive.key, "user"});
    return catalogue;
}

void PrimitivesReporter::add(InMemoryUserPrimitive primitive) {
    if (!primitive.frame) throw std::invalid_argument("A user primitive needs a frame.");
    store().get()->update([&](const UserPrimitiveMap& current) {
        UserPrimitiveMap next = current;
        next.insertOrAssign(primitive.key, primitive);
        return next;
    });
}

void PrimitivesReporter::notifyAndDebounce() { store().get()->notifyAndDebounce(); }

void PrimitivesReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    if (!publish) {
        store().setPublisher({});
        return;
    }
    store().setPublisher([publish = std::move(publish)](std::shared_ptr<const UserPrimitiveMap> primitives) {
        publish(std::make_shared<const Catalogue>(buildCatalogue(*primitives)));
    });
}

void PrimitivesReporter::restart(platform::tasks::Scheduler* saves) { store().restart(saves); }

std::vector<std::string> PrimitivesReporter::userKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, primitive] : *ensureLoaded()) keys.push_back(key);
    return keys;
}

}  // namespace reporters
