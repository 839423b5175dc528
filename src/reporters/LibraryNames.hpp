#pragma once
// The names the name maker must not repeat: those of the collection's members
// and of the recents.
#include <string>
#include <vector>

#include "reporters/CollectionReporter.hpp"
#include "reporters/LastTenReporter.hpp"

namespace reporters {

// The members' names, then the recents', each store loaded first.
std::vector<std::string> libraryTakenNames(CollectionReporter& collection, LastTenReporter& recents);

// Makes these stores' names the name maker's taken names; they outlive its use.
void installLibraryTakenNames(CollectionReporter& collection, LastTenReporter& recents);

}  // namespace reporters
