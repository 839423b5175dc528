/*
 * Turns a stored voice index of any value into a usable slot.
 */
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"

#include <algorithm>

namespace engine::StandardInstrumentConstruction {

std::size_t GeneratorConfiguration::voiceSlot() const {
    // Clamping comes before the unsigned cast, so -3 gives 0, not a huge index; 12 gives 7.
    return static_cast<std::size_t>(std::clamp<std::int32_t>(voiceIndex, 0, 7));
}

}  // namespace engine::StandardInstrumentConstruction
