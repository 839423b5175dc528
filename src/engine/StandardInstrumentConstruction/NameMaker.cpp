#include "engine/StandardInstrumentConstruction/NameMaker.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

using TakenNames = std::function<std::vector<std::string>()>;

// The installed reader, swapped whole; it is called outside the lock, as it
// may be slow (a first load) and may be replaced while a call runs.
struct TakenNamesSource {
    std::mutex mutex;
    std::shared_ptr<const TakenNames> reader;
};

TakenNamesSource& takenNamesSource() {
    static TakenNamesSource source;
    return source;
}

std::vector<std::string> takenNames() {
    std::shared_ptr<const TakenNames> reader;
    {
        TakenNamesSource& source = takenNamesSource();
        std::lock_guard lock(source.mutex);
        reader = source.reader;
    }
    return reader ? (*reader)() : std::vector<std::string>{};
}

template <std::size_t N>
std::string_view drawFrom(const std::array<std::string_view, N>& words) {
    return random::element(std::span<const std::string_view>(words));
}

}  // namespace

void installTakenNames(std::function<std::vector<std::string>()> source) {
    auto reader = source ? std::make_shared<const TakenNames>(std::move(source)) : nullptr;
    TakenNamesSource& names = takenNamesSource();
    std::lock_guard lock(names.mutex);
    names.reader = std::move(reader);
}

std::string makeName() { return makeName(takenNames()); }

std::string makeName(std::span<const std::string> takenNames) {
    // Fifteen million names: a redraw is rare and the loop ends.
    while (true) {
        std::string name;
        name.append(drawFrom(firstWords)).append(drawFrom(secondWords)).append(drawFrom(thirdWords));
        if (std::find(takenNames.begin(), takenNames.end(), name) == takenNames.end()) return name;
    }
}

}  // namespace engine::StandardInstrumentConstruction
