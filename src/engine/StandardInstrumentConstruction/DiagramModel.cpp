#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

float milliseconds(PeriodDuration period) { return PERIOD_MILLISECONDS.at(static_cast<std::size_t>(period)); }

std::int32_t framesFromMilliseconds(float ms) {
    // Multiplication first: 125 ms and 2000 ms come out exact.
    return toInt32(ms * IMAGE_FRAMES_PER_SECOND / 1000.0f);
}

float boundedEnvelopeTime(float ms) { return ms > MAX_ENVELOPE_MILLISECONDS ? MAX_ENVELOPE_MILLISECONDS : ms; }

std::size_t diagramNodeCount(const Node& root) {
    std::size_t count = 0;
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        ++count;
        for (const Node& child : node->children) pending.push_back(&child);
    }
    return count;
}

std::string diagramTooLargeMessage(std::size_t nodes) {
    return "A diagram may have at most " + std::to_string(MAX_DIAGRAM_NODES) + " nodes, not " + std::to_string(nodes);
}

namespace {
std::atomic<std::uint64_t> renderedFrameBudget{MAX_RENDERED_FRAMES};
}  // namespace

void requireRenderableFrameCount(std::uint64_t frames) {
    const std::uint64_t budget = renderedFrameBudget.load(std::memory_order_relaxed);
    if (frames > budget)
        throw std::invalid_argument("Diagram would render more than " + std::to_string(budget) + " frames.");
}

bool isRenderableFrameCount(std::uint64_t frames) {
    return frames <= renderedFrameBudget.load(std::memory_order_relaxed);
}

void setRenderedFrameBudget(std::uint64_t frames) {
    renderedFrameBudget.store(frames == 0 || frames > MAX_RENDERED_FRAMES ? MAX_RENDERED_FRAMES : frames,
                              std::memory_order_relaxed);
}

}  // namespace engine::StandardInstrumentConstruction
