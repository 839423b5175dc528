/*
 * Merges two sources into one ordered catalogue, built-in primitives first and user ones second,
 * so the later insert wins when keys match. New primitives pass a frame check before they reach
 * the shared store code.
 */
#include "reporters/PrimitivesReporter.hpp"

#include <stdexcept>
#include <utility>

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

namespace reporters {

PrimitivesReporter::Catalogue PrimitivesReporter::buildCatalogue(const UserPrimitiveMap& primitives) {
    Catalogue catalogue;
    for (const auto& entry : engine::StandardInstrumentConstruction::InHousePrimitive::entries())
        catalogue.insertOrAssign(entry.key, PrimitiveFacade{entry.key, entry.displayName, entry.iconKey});
    // A user primitive stores no display name, so its key fills both facade fields.
    for (const auto& [key, primitive] : primitives)
        catalogue.insertOrAssign(key, PrimitiveFacade{primitive.key, primitive.key, "user"});
    return catalogue;
}

void PrimitivesReporter::add(InMemoryUserPrimitive primitive) {
    // Checked before the move, so a rejected primitive never reaches the store.
    if (!primitive.frame) throw std::invalid_argument("A user primitive needs a frame.");
    UserCatalogueStore::add(std::move(primitive));
}

std::vector<std::string> PrimitivesReporter::userKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, primitive] : *ensureLoaded()) keys.push_back(key);
    return keys;
}

}  // namespace reporters
