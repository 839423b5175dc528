#include "reporters/LibraryNames.hpp"

#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

namespace reporters {

std::vector<std::string> libraryTakenNames(CollectionReporter& collection, LastTenReporter& recents) {
    const auto members = collection.ensureLoaded();
    const auto recent = recents.ensureLoaded();
    std::vector<std::string> names;
    names.reserve(members->size() + recent->size());
    for (const auto& [id, member] : *members) names.push_back(nameOf(member));
    for (const auto& [id, diagram] : *recent) names.push_back(diagram.name);
    return names;
}

void installLibraryTakenNames(CollectionReporter& collection, LastTenReporter& recents) {
    engine::StandardInstrumentConstruction::installTakenNames(
        [&collection, &recents] { return libraryTakenNames(collection, recents); });
}

}  // namespace reporters
