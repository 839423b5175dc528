/*
 * Builds a region by calling the user's plugin once per frame index, with that frame of each
 * reconciled child and the parameters for that moment. The code is looked up once, before the
 * loop, so a missing plugin costs no calls. Stops are checked around each call, and a failed frame
 * becomes silence without ending the region.
 */
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "platform/JsEngine.hpp"
#include "platform/PlatformSpecifics.hpp"

namespace engine::StandardInstrumentConstruction {

// Past the input buffers every frame falls back: one child still gives the lengths.
std::size_t UserDefinedTransformation::childrenRead(std::size_t count) const {
    // Within the limit every child is needed; past it one is enough, as no plugin call will be
    // made. No children gives 0.
    return count <= platform::JsEngine::INPUT_BUFFER_COUNT ? count : std::min<std::size_t>(count, 1);
}

FrameImage UserDefinedTransformation::transform(const Node& node, Region region,
                                                const RenderedChildren& children) const {
    const UserBlocks& blocks = currentUserBlocks();
    const std::string* code = blocks.transformationCode(key_);
    if (!code) {
        printLine("[Transform] FALLBACK: no transformation found for key='" + key_ + "' \u2014 returning Array(0)");
        return {};
    }
    const auto slides = slidesFor(node.effects, key_);
    const auto frames = reconciledRegionFrames(node, region, children);
    if (frames.empty()) return {};

    // A bound list wins even when it is empty; only an absent one falls back to the stored
    // defaults.
    const FloatList start = boundValues_ ? *boundValues_ : blocks.transformationDefaults(key_);
    const bool callable = children.size() <= platform::JsEngine::INPUT_BUFFER_COUNT;
    FramePtr silence;  // one silent frame serves every failed frame of the region
    // Sized once and refilled for each frame; the spans point into frames, which outlives the
    // loop.
    std::vector<std::span<const float>> inputs(frames.size());
    FrameImage out;
    out.reserve(frames[0]->size());
    for (std::size_t i = 0; i < frames[0]->size(); ++i) {
        for (std::size_t c = 0; c < frames.size(); ++c) inputs[c] = frameAt(*frames[c], i);
        // Each frame's parameters are worked out afresh from start and the index i, so nothing
        // carries over from the frame before.
        const FloatList parameters =
            slides.empty() ? start
                           : std::get<FloatList>(slideAlong(SlideValue(start), slides, static_cast<float>(i), region));
        std::vector<float> answer;
        throwIfRenderStopped();
        if (callable)
            answer = platform::PlatformSpecifics::instance().jsEngine.get().evalTransformationFrameByFrame(
                *code, parameters, std::span<const std::span<const float>>(inputs), currentRenderStop());
        // A call abandoned for a stop answers nothing: that is no plugin failure.
        throwIfRenderStopped();
        // With too many children no call is made and the answer is still empty, so those frames
        // take this path too.
        if (answer.size() != FRAME_SIZE) {
            printLine("[Transform] FALLBACK: runTransformation returned empty for key='" + key_ +
                      "' frameIndex=" + std::to_string(i) + " \u2014 returning FloatArray(4096) zeros");
            // Made on the first failure only; later failures push the same pointer.
            if (!silence) silence = engine::Instrument::silentFrame();
            out.push_back(silence);
            continue;
        }
        auto frame = engine::Instrument::newFrame();
        std::copy(answer.begin(), answer.end(), frame->begin());
        out.push_back(std::move(frame));
    }
    return out;
}

}  // namespace engine::StandardInstrumentConstruction
