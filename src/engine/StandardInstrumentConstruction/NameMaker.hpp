#pragma once
// Display names for items the system names itself: one word from each of the
// three word lists of Util, joined without spaces ("RadiantAbstractStorm").
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace engine::StandardInstrumentConstruction {

// The names a new name must not repeat: those of the collection's members and
// of the recent diagrams. The library installs its reader at start-up; until
// then no name is taken.
void installTakenNames(std::function<std::vector<std::string>()> source);

// A name that is not taken at the time of the call (exact comparison). Two
// calls at the same moment may return the same name.
std::string makeName();
std::string makeName(std::span<const std::string> takenNames);

}  // namespace engine::StandardInstrumentConstruction
