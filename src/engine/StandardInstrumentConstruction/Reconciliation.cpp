// Child reconciliation: before a transformation combines its children frame
// by frame, every child gets the same number of onset, hold and exit frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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
FrameImage holdRun(const FrameImage& hold, std::uint64_t count, std::uint64_t offset, const FramePtr& silence) {
    FrameImage run;
    run.reserve(count);
    const std::uint64_t h = hold.size();
    for (std::uint64_t j = 0; j < count; ++j) run.push_back(h == 0 ? silence : hold[(j + offset) % h]);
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

ReconciledLengths reconciledLengths(const Node& node, const ImageLengths& longest) {
    const float lfoMs = getMaxLFODuration(node);
    float onsetMs = largestOverEnvelopes(
        node, [](const EnvelopeEffect&) { return true; },
        [](const Envelope& e) { return boundedEnvelopeTime(e.attack) + boundedEnvelopeTime(e.decay); });
    const float gainReleaseMs = largestOverEnvelopes(
        node, [](const EnvelopeEffect& e) { return e.slideable().slideableKey() == SlideableKeys::GAIN; },
        [](const Envelope& e) { return boundedEnvelopeTime(e.release); });
    // The onset becomes a whole number of the longest LFO period.
    if (lfoMs > 0.0f) onsetMs = std::ceil(onsetMs / lfoMs) * lfoMs;

    const auto atLeast = [](std::int32_t frames, std::uint64_t floor) {
        return frames > 0 ? std::max(static_cast<std::uint64_t>(frames), floor) : floor;
    };
    ReconciledLengths target;
    target.onset = atLeast(framesFromMilliseconds(onsetMs), longest.onset);
    target.hold = lfoMs > 0.0f ? atLeast(framesFromMilliseconds(lfoMs), longest.hold) : longest.hold;
    target.exitFollowsChildren = !(gainReleaseMs != 0.0f);
    target.exit = target.exitFollowsChildren ? longest.exit : atLeast(framesFromMilliseconds(gainReleaseMs), 1);
    target.holdBeforeExit = gainReleaseMs > 0.0f;
    return target;
}

ImageLengths longestOf(const std::vector<ImageLengths>& lengths) {
    ImageLengths longest;
    for (const ImageLengths& child : lengths) {
        longest.onset = std::max(longest.onset, child.onset);
        longest.hold = std::max(longest.hold, child.hold);
        longest.exit = std::max(longest.exit, child.exit);
    }
    return longest;
}

std::optional<ImageLengths> reconciledLengthsFrom(const Node& node, const std::vector<ImageLengths>& children) {
    if (children.empty()) return std::nullopt;
    const ReconciledLengths target = reconciledLengths(node, longestOf(children));
    return ImageLengths{target.onset, target.hold, 0};
}

ReconciledLengths Transformation::reconcileLengths(const Node& node, const std::vector<ImageLengths>& lengths,
                                                   const std::function<void(const ReconciledLengths&)>& make) {
    // The node's times are read before anything is printed, as they always were.
    const ReconciledLengths target = reconciledLengths(node, longestOf(lengths));
    printLine("Reconciling sizes...");
    if (lengths.empty()) throw std::out_of_range("No children to reconcile.");
    // The transformation makes this many frames next; refuse before it does.
    requireRenderableFrameCount(target.onset + target.hold + target.exit);
    if (make) make(target);
    // Every child comes out at the targets, or longer where its own onset or hold is.
    for (const ImageLengths& child : lengths)
        printLine("holdFrames size: " + std::to_string(std::max(child.hold, target.hold)) +
                  ", onsetFrames size: " + std::to_string(std::max(child.onset, target.onset)) +
                  ", exitFrames size: " + std::to_string(target.exit));
    printLine("done reconciling instruments");
    return target;
}

std::vector<StandardInstrument> Transformation::reconcileChildren(const Node& node, const RenderedChildren& children) {
    std::vector<StandardInstrument> reconciled;
    reconcileLengths(node, children.allLengths(), [&](const ReconciledLengths& target) {
        reconciled.reserve(children.read().size());
        for (const StandardInstrument& child : children.read()) {
            const FrameImage& hold = *child.holdFrames();
            const std::uint64_t h = hold.size();
            const FramePtr silence = engine::Instrument::silentFrame();

            // Onset: the padding ends on the last hold frame, so that it flows
            // into hold frame 0 when the hold begins.
            SharedFrameImage onset = child.onsetFrames();
            if (onset->size() < target.onset) {
                const std::uint64_t p = target.onset - onset->size();
                FrameImage padded = *onset;
                const std::uint64_t offset = h == 0 ? 0 : (h - p % h) % h;
                for (const FramePtr& frame : holdRun(hold, p, offset, silence)) padded.push_back(frame);
                onset = std::make_shared<const FrameImage>(std::move(padded));
            }

            // Hold: the loop repeats.
            SharedFrameImage held = child.holdFrames();
            if (h < target.hold) {
                FrameImage padded = hold;
                for (const FramePtr& frame : holdRun(hold, target.hold - h, 0, silence)) padded.push_back(frame);
                held = std::make_shared<const FrameImage>(std::move(padded));
            }

            // Exit: a gain release puts hold frames in front; otherwise silence
            // follows. Only the first target.exit frames remain.
            SharedFrameImage exit = child.exitFrames();
            if (exit->size() < target.exit) {
                const std::uint64_t p = target.exit - exit->size();
                FrameImage padded;
                padded.reserve(target.exit);
                if (target.holdBeforeExit) {
                    padded = holdRun(hold, p, 0, silence);
                    padded.insert(padded.end(), exit->begin(), exit->end());
                } else {
                    padded = *exit;
                    padded.insert(padded.end(), p, silence);
                }
                exit = std::make_shared<const FrameImage>(std::move(padded));
            } else if (exit->size() > target.exit) {
                exit = std::make_shared<const FrameImage>(exit->begin(),
                                                          exit->begin() + static_cast<std::ptrdiff_t>(target.exit));
            }
            reconciled.emplace_back(onset, held, exit);
        }
    });
    return reconciled;
}

}  // namespace engine::StandardInstrumentConstruction
