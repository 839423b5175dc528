/*
 * Converts periods and millisecond times for rendering, and holds one process-wide frame budget
 * that the throwing and the boolean check both read and the setter replaces.
 */
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

// The enum value is the index, so the table must follow the enumerator order.
float milliseconds(PeriodDuration period) { return PERIOD_MILLISECONDS.at(static_cast<std::size_t>(period)); }

std::int32_t framesFromMilliseconds(float ms) {
    // Multiplication first: 125 ms and 2000 ms come out exact.
    return toInt32(ms * IMAGE_FRAMES_PER_SECOND / 1000.0f);
}

// NaN fails the comparison and so passes through, as do negative times.
float boundedEnvelopeTime(float ms) { return ms > MAX_ENVELOPE_MILLISECONDS ? MAX_ENVELOPE_MILLISECONDS : ms; }

namespace {
std::atomic<std::uint64_t> renderedFrameBudget{MAX_RENDERED_FRAMES};
}  // namespace

void requireRenderableFrameCount(std::uint64_t frames) {
    // Read once, so the comparison and the message agree even if another thread changes the budget
    // in between.
    const std::uint64_t budget = renderedFrameBudget.load(std::memory_order_relaxed);
    if (frames > budget)
        throw std::invalid_argument("Diagram would render more than " + std::to_string(budget) + " frames.");
}

bool isRenderableFrameCount(std::uint64_t frames) {
    return frames <= renderedFrameBudget.load(std::memory_order_relaxed);
}

void setRenderedFrameBudget(std::uint64_t frames) {
    // Zero or anything above the maximum restores the maximum, so a caller can lower the limit but
    // not raise it.
    renderedFrameBudget.store(frames == 0 || frames > MAX_RENDERED_FRAMES ? MAX_RENDERED_FRAMES : frames,
                              std::memory_order_relaxed);
}

}  // namespace engine::StandardInstrumentConstruction
