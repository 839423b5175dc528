#include "reporters/PrimitivesReporter.hpp"

#include <stdexcept>

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

namespace reporters {

PrimitivesReporter::PrimitivesReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                 platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), [] { return UserPrimitiveMap{}; }, saveDelay, saves) {}

std::shared_ptr<const UserPrimitiveMap> PrimitivesReporter::ensureLoaded() { return store_.ensureLoaded(); }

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
    store_.update([&](const UserPrimitiveMap& current) {
        UserPrimitiveMap next = current;
        next.insertOrAssign(primitive.key, primitive);
        return next;
    });
}

void PrimitivesReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void PrimitivesReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    store_.setPublisher([publish = std::move(publish)](std::shared_ptr<const UserPrimitiveMap> primitives) {
        publish(std::make_shared<const Catalogue>(buildCatalogue(*primitives)));
    });
}

std::vector<std::string> PrimitivesReporter::userKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, primitive] : *ensureLoaded()) keys.push_back(key);
    return keys;
}

}  // namespace reporters
