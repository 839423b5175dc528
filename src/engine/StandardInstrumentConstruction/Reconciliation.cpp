// Child reconciliation: before a transformation combines its children frame
// by frame, every child gets the same number of onset, hold and exit frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/Console.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

float longestOwnLfo(const Node& node) {
    float longest = 0.0f;
    for (const auto& effect : node.effects)
        if (const auto* lfo = dynamic_cast<const LFOEffect*>(effect.get()))
            longest = std::max(longest, milliseconds(lfo->periodDuration()));
    return longest;
}

// The largest of a value over the node's own envelopes; 0 when none counts.
template <class Pick, class Value>
float largestOverEnvelopes(const Node& node, Pick pick, Value value) {
    bool any = false;
    float largest = 0.0f;
    for (const auto& effect : node.effects) {
        const auto* envelope = dynamic_cast<const EnvelopeEffect*>(effect.get());
        if (!envelope || !pick(*envelope)) continue;
        const float v = value(envelope->envelope());
        largest = any ? maxOrNaN(largest, v) : v;
        any = true;
    }
    return largest;
}

// Frame j of a run of `count` frames read from the hold image, starting at
// hold index `offset` and wrapping; silence when the hold is empty.
FrameImage holdRun(const FrameImage& hold, std::uint64_t count, std::uint64_t offset,
                   const FramePtr& silence) {
    FrameImage run;
    run.reserve(count);
    const std::uint64_t h = hold.size();
    for (std::uint64_t j = 0; j < count; ++j)
        run.push_back(h == 0 ? silence : hold[(j + offset) % h]);
    return run;
}

}  // namespace

float getMaxLFODuration(const Node& node) {
    // Walks the whole subtree, children of leaves included, without recursion.
    float longest = 0.0f;
    std::vector<const Node*> pending{&node};
    while (!pending.empty()) {
        const Node* current = pending.back();
        pending.pop_back();
        longest = std::max(longest, longestOwnLfo(*current));
        for (const Node& child : current->children) pending.push_back(&child);
    }
    return longest;
}

std::vector<StandardInstrument> Transformation::reconcileChildren(
    const Node& node, const std::vector<StandardInstrument>& children) {
    const float lfoMs = getMaxLFODuration(node);
    float onsetMs = largestOverEnvelopes(
        node, [](const EnvelopeEffect&) { return true; },
        [](const Envelope& e) { return boundedEnvelopeTime(e.attack) + boundedEnvelopeTime(e.decay); });
    const float gainReleaseMs = largestOverEnvelopes(
        node,
        [](const EnvelopeEffect& e) { return e.slideable().slideableKey() == SlideableKeys::GAIN; },
        [](const Envelope& e) { return boundedEnvelopeTime(e.release); });
    // The onset becomes a whole number of the longest LFO period.
    if (lfoMs > 0.0f) onsetMs = std::ceil(onsetMs / lfoMs) * lfoMs;

    printLine("Reconciling sizes...");
    if (children.empty()) throw std::out_of_range("No children to reconcile.");

    std::uint64_t maxOnset = 0, maxHold = 0, maxExit = 0;
    for (const StandardInstrument& child : children) {
        maxOnset = std::max<std::uint64_t>(maxOnset, child.onsetFrames()->size());
        maxHold = std::max<std::uint64_t>(maxHold, child.holdFrames()->size());
        maxExit = std::max<std::uint64_t>(maxExit, child.exitFrames()->size());
    }
    const auto atLeast = [](std::int32_t frames, std::uint64_t floor) {
        return frames > 0 ? std::max(static_cast<std::uint64_t>(frames), floor) : floor;
    };
    const std::uint64_t onsetTarget = atLeast(framesFromMilliseconds(onsetMs), maxOnset);
    const std::uint64_t holdTarget =
        lfoMs > 0.0f ? atLeast(framesFromMilliseconds(lfoMs), maxHold) : maxHold;
    const std::uint64_t exitTarget =
        gainReleaseMs != 0.0f ? atLeast(framesFromMilliseconds(gainReleaseMs), 1) : maxExit;
    // The transformation makes this many frames next; refuse before it does.
    requireRenderableFrameCount(onsetTarget + holdTarget + exitTarget);

    std::vector<StandardInstrument> reconciled;
    reconciled.reserve(children.size());
    for (const StandardInstrument& child : children) {
        const FrameImage& hold = *child.holdFrames();
        const std::uint64_t h = hold.size();
        const FramePtr silence = engine::Instrument::silentFrame();

        // Onset: the padding ends on the last hold frame, so that it flows
        // into hold frame 0 when the hold begins.
        SharedFrameImage onset = child.onsetFrames();
        if (onset->size() < onsetTarget) {
            const std::uint64_t p = onsetTarget - onset->size();
            FrameImage padded = *onset;
            const std::uint64_t offset = h == 0 ? 0 : (h - p % h) % h;
            for (const FramePtr& frame : holdRun(hold, p, offset, silence)) padded.push_back(frame);
            onset = std::make_shared<const FrameImage>(std::move(padded));
        }

        // Hold: the loop repeats.
        SharedFrameImage held = child.holdFrames();
        if (h < holdTarget) {
            FrameImage padded = hold;
            for (const FramePtr& frame : holdRun(hold, holdTarget - h, 0, silence))
                padded.push_back(frame);
            held = std::make_shared<const FrameImage>(std::move(padded));
        }

        // Exit: a gain release puts hold frames in front; otherwise silence
        // follows. Only the first exitTarget frames remain.
        SharedFrameImage exit = child.exitFrames();
        if (exit->size() < exitTarget) {
            const std::uint64_t p = exitTarget - exit->size();
            FrameImage padded;
            padded.reserve(exitTarget);
            if (gainReleaseMs > 0.0f) {
                padded = holdRun(hold, p, 0, silence);
                padded.insert(padded.end(), exit->begin(), exit->end());
            } else {
                padded = *exit;
                padded.insert(padded.end(), p, silence);
            }
            exit = std::make_shared<const FrameImage>(std::move(padded));
        } else if (exit->size() > exitTarget) {
            exit = std::make_shared<const FrameImage>(
                exit->begin(), exit->begin() + static_cast<std::ptrdiff_t>(exitTarget));
        }

        reconciled.emplace_back(onset, held, exit);
        const StandardInstrument& made = reconciled.back();
        printLine("holdFrames size: " + std::to_string(made.holdFrames()->size()) +
                  ", onsetFrames size: " + std::to_string(made.onsetFrames()->size()) +
                  ", exitFrames size: " + std::to_string(made.exitFrames()->size()));
    }
    printLine("done reconciling instruments");
    return reconciled;
}

}  // namespace engine::StandardInstrumentConstruction
