#pragma once
// Display names for items the system names itself: one word from each of the
// three word lists of Util, joined without spaces ("RadiantAbstractStorm").
#include <span>
#include <string>
#include <vector>

namespace engine::StandardInstrumentConstruction {

// A name that is none of `takenNames` (exact comparison). The library's own
// taken names are the reporters' business (makeLibraryName).
std::string makeName(std::span<const std::string> takenNames = {});

}  // namespace engine::StandardInstrumentConstruction
