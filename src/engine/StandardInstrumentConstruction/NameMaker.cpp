#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

#include <algorithm>

#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "reporters/StoreSeam.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

reporters::StoreSeam<std::vector<std::string>>& takenNamesSource() {
    static reporters::StoreSeam<std::vector<std::string>> seam([] { return std::vector<std::string>{}; });
    return seam;
}

template <std::size_t N>
std::string_view drawFrom(const std::array<std::string_view, N>& words) {
    return random::element(std::span<const std::string_view>(words));
}

}  // namespace

void installTakenNames(std::function<std::vector<std::string>()> source) {
    takenNamesSource().install(std::move(source));
}

std::string makeName() { return makeName(takenNamesSource()()); }

std::string makeName(std::span<const std::string> takenNames) {
    // Fifteen million names: a redraw is rare and the loop ends.
    while (true) {
        std::string name;
        name.append(drawFrom(firstWords)).append(drawFrom(secondWords)).append(drawFrom(thirdWords));
        if (std::find(takenNames.begin(), takenNames.end(), name) == takenNames.end()) return name;
    }
}

}  // namespace engine::StandardInstrumentConstruction
