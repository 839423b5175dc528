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

// A generated name that none of them has at the time of the call. Two calls at
// the same moment may return the same name.
std::string makeLibraryName(CollectionReporter& collection, LastTenReporter& recents);

}  // namespace reporters
