/*
 * Collects the names in use from both stores and passes them to the name maker, so that a
 * generated name is compared with all of them.
 */
#include "reporters/LibraryNames.hpp"

#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

namespace reporters {

std::vector<std::string> libraryTakenNames(CollectionReporter& collection, LastTenReporter& recents) {
    const auto members = collection.ensureLoaded();
    // Holding this snapshot keeps the recents alive and unchanged through the loop below.
    const auto recent = recents.ensureLoaded();
    std::vector<std::string> names;
    names.reserve(members->size() + recent->size());
    for (const auto& [id, member] : *members) names.push_back(nameOf(member));
    for (const auto& [id, diagram] : *recent) names.push_back(diagram.name);
    return names;
}

std::string makeLibraryName(CollectionReporter& collection, LastTenReporter& recents) {
    return engine::StandardInstrumentConstruction::makeName(libraryTakenNames(collection, recents));
}

}  // namespace reporters
