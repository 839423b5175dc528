/*
 * Builds a name by drawing one word from each of three lists and joining them, and draws all three
 * again while the result is already taken.
 */
#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

#include <algorithm>

#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

template <std::size_t N>
std::string_view drawFrom(const std::array<std::string_view, N>& words) {
    return random::element(std::span<const std::string_view>(words));
}

}  // namespace

std::string makeName(std::span<const std::string> takenNames) {
    // Fifteen million names: a redraw is rare and the loop ends.
    while (true) {
        std::string name;
        name.append(drawFrom(firstWords)).append(drawFrom(secondWords)).append(drawFrom(thirdWords));
        // The check is a linear scan made once per attempt; with no taken names the first draw is
        // returned.
        if (std::find(takenNames.begin(), takenNames.end(), name) == takenNames.end()) return name;
    }
}

}  // namespace engine::StandardInstrumentConstruction
