#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

float milliseconds(PeriodDuration period) {
    return PERIOD_MILLISECONDS.at(static_cast<std::size_t>(period));
}

std::int32_t framesFromMilliseconds(float ms) {
    // Multiplication first: 125 ms and 2000 ms come out exact.
    return toInt32(ms * IMAGE_FRAMES_PER_SECOND / 1000.0f);
}

}  // namespace engine::StandardInstrumentConstruction
