#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

#include <stdexcept>
#include <string>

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

float boundedEnvelopeTime(float ms) { return ms > MAX_ENVELOPE_MILLISECONDS ? MAX_ENVELOPE_MILLISECONDS : ms; }

void requireRenderableFrameCount(std::uint64_t frames) {
    if (frames > MAX_RENDERED_FRAMES)
        throw std::invalid_argument("Diagram would render more than " + std::to_string(MAX_RENDERED_FRAMES) +
                                    " frames.");
}

}  // namespace engine::StandardInstrumentConstruction
