#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "engine/StandardInstrumentConstruction/ChildFolding.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/JsEngine.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr std::size_t N = FRAME_SIZE;

// Depth of the tree rendering visits (a leaf's children are not visited),
// measured without recursion so that bad input cannot overflow the stack.
int renderedDepth(const Node& root) {
    int deepest = 0;
    std::vector<std::pair<const Node*, int>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (depth > MAX_DIAGRAM_DEPTH) break;
        if (node->primitive) continue;
        for (const Node& child : node->children) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Children rendered at once: enough to keep the pool busy, few enough that
// a wide node holds no more than these beside what its transformation keeps.
constexpr std::size_t CHILDREN_AT_ONCE = 16;
constexpr std::array<Region, 3> ORDER{Region::ONSET, Region::HOLD, Region::EXIT};

struct PrimitiveCounts {
    std::int32_t onset = 1;
    std::int32_t hold = 1;
    std::int32_t exit = 1;
};

PrimitiveCounts primitiveCounts(const EffectList& effects);

ImageLengths lengthsOf(const StandardInstrument& instrument) {
    const auto length = [](const SharedFrameImage& image) -> std::uint64_t { return image ? image->size() : 0; };
    return {length(instrument.onsetFrames()), length(instrument.holdFrames()), length(instrument.exitFrames())};
}

// The onset and hold lengths a subtree renders to, when the diagram alone
// gives them (a plugin transformation's do not follow from it).
std::optional<ImageLengths> predictedLengths(const Node& node);

// The predicted lengths of each of the node's children; nothing when one
// has none.
std::optional<std::vector<ImageLengths>> predictedChildLengths(const Node& node) {
    std::vector<ImageLengths> children;
    children.reserve(node.children.size());
    for (const Node& child : node.children) {
        const auto lengths = predictedLengths(child);
        if (!lengths) return std::nullopt;
        children.push_back(*lengths);
    }
    return children;
}

std::optional<ImageLengths> predictedLengths(const Node& node) {
    if (node.primitive) {
        const PrimitiveCounts counts = primitiveCounts(node.effects);
        return ImageLengths{static_cast<std::uint64_t>(counts.onset), static_cast<std::uint64_t>(counts.hold), 0};
    }
    if (!node.imageOf) return std::nullopt;
    const auto children = predictedChildLengths(node);
    if (!children) return std::nullopt;
    return node.imageOf->lengthsFrom(node, *children);
}

StandardInstrument render(const Node& node);

// Renders the children a batch at a time, in order, handing each one to
// `take` (with its index) once its batch is done.
void renderChildren(const Node& node, const std::function<void(std::size_t, StandardInstrument&&)>& take) {
    const std::size_t count = node.children.size();
    std::vector<std::optional<StandardInstrument>> batch;
    for (std::size_t from = 0; from < count; from += CHILDREN_AT_ONCE) {
        batch.clear();
        batch.resize(std::min(CHILDREN_AT_ONCE, count - from));
        forEachInOrder(batch.size(), [&](std::size_t k) { batch[k].emplace(render(node.children[from + k])); });
        for (std::size_t k = 0; k < batch.size(); ++k) take(from + k, std::move(*batch[k]));
    }
}

// The targets a folding node's children will be reconciled to, when its
// onset and hold (and exit, under a gain release) are known before they
// render and within the frame budget; nothing otherwise.
std::optional<ReconciledLengths> foldingTargets(const Node& node) {
    if (!node.imageOf || node.children.empty() || !node.imageOf->foldKernel(node, Region::ONSET)) return std::nullopt;
    const auto children = predictedChildLengths(node);
    if (!children) return std::nullopt;
    const ReconciledLengths target = reconciledLengths(node, longestOf(*children));
    const std::uint64_t exit = target.exitFollowsChildren ? 0 : target.exit;
    if (!isRenderableFrameCount(target.onset + target.hold + exit)) return std::nullopt;
    return target;
}

// Each child goes into the node's three regions as soon as it is rendered and
// is dropped then; the frames, console lines and refusals are those of
// transform over all the children.
StandardInstrument renderFolding(const Node& node, const ReconciledLengths& predicted) {
    std::array<std::optional<RegionFold>, 3> folds;
    for (std::size_t r = 0; r < 3; ++r)
        folds[r].emplace(node.imageOf->foldKernel(node, ORDER[r]), ORDER[r], predicted, node.children.size());
    std::vector<ImageLengths> lengths;
    lengths.reserve(node.children.size());
    bool folding = true;
    renderChildren(node, [&](std::size_t k, StandardInstrument&& child) {
        lengths.push_back(lengthsOf(child));
        // An exit past the frame budget is refused once the children are in:
        // no frames are made for it.
        if (predicted.exitFollowsChildren &&
            !isRenderableFrameCount(predicted.onset + predicted.hold + lengths.back().exit))
            folding = false;
        if (folding) forEachInOrder(3, [&](std::size_t r) { folds[r]->add(k, child); });
    });
    std::array<FrameImage, 3> regions;
    forEachInOrder(3, [&](std::size_t r) {
        Transformation::reconcileLengths(node, lengths, [&](const ReconciledLengths& target) {
            if (target.onset != predicted.onset || target.hold != predicted.hold)
                throw std::logic_error("A folded node's children came out of other lengths than its diagram gives.");
            regions[r] = folds[r]->finish(target);
        });
    });
    return InstrumentMaker::makeFromTables(std::move(regions[0]), std::move(regions[1]), std::move(regions[2]),
                                           node.effects);
}

StandardInstrument render(const Node& node) {
    if (node.primitive) {
        return InstrumentMaker::makeFromPrimitive(node.primitive->generateFrame(), node.effects);
    }
    if (const auto target = foldingTargets(node)) return renderFolding(node, *target);
    // Sibling subtrees are independent; each one is finished as a whole. Only
    // the children the transformation reads keep their frames.
    const std::size_t count = node.children.size();
    const std::size_t read = node.imageOf ? std::min(node.imageOf->childrenRead(count), count) : 0;
    RenderedChildren children;
    renderChildren(node, [&](std::size_t k, StandardInstrument&& child) { children.add(std::move(child), k < read); });
    if (!node.imageOf) throw std::invalid_argument("Diagram node has no primitive or imageOf defined.");
    std::array<FrameImage, 3> regions;
    forEachInOrder(3, [&](std::size_t r) { regions[r] = node.imageOf->transform(node, ORDER[r], children); });
    return InstrumentMaker::makeFromTables(std::move(regions[0]), std::move(regions[1]), std::move(regions[2]),
                                           node.effects);
}

// Plugins run one call at a time in the script engine, print per call, and
// may answer differently each time: a diagram with one renders in order,
// every frame for itself.
bool usesPlugins(const Node& root) {
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (node->imageOf && node->imageOf->runsPlugin()) return true;
        for (const auto& effect : node->effects)
            if (effect && effect->runsPlugin()) return true;
        for (const Node& child : node->children) pending.push_back(&child);
    }
    return false;
}

// Written without early exits so that the compiler can vectorise them.
bool isFinite(const Frame& frame) {
    std::uint32_t nonFinite = 0;
    for (float x : frame) nonFinite |= (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u;
    return nonFinite == 0;
}

float peakOf(const Frame& frame) {
    constexpr std::size_t LANES = 8;
    std::array<float, LANES> peaks{};
    for (std::size_t i = 0; i < N; i += LANES)
        for (std::size_t k = 0; k < LANES; ++k) peaks[k] = std::max(peaks[k], std::fabs(frame[i + k]));
    return *std::max_element(peaks.begin(), peaks.end());
}

// Replaces frames holding NaN or infinite samples by new frames with 0 there;
// a frame shared by several positions is cleaned once.
void silenceNonFinite(FrameImage& frames, std::unordered_map<const Frame*, FramePtr>& cleaned) {
    for (FramePtr& frame : frames) {
        if (!frame) throw std::invalid_argument("Missing frame.");
        if (isFinite(*frame)) continue;
        FramePtr& replacement = cleaned[frame.get()];
        if (!replacement) {
            auto fresh = engine::Instrument::newFrame();
            for (std::size_t j = 0; j < N; ++j) (*fresh)[j] = std::isfinite((*frame)[j]) ? (*frame)[j] : 0.0f;
            replacement = std::move(fresh);
        }
        frame = replacement;
    }
}

FramePtr dividedBy(const Frame& frame, float peak) {
    auto fresh = engine::Instrument::newFrame();
#pragma GCC ivdep
    for (std::size_t j = 0; j < N; ++j) (*fresh)[j] = frame[j] / peak;
    return fresh;
}

FrameImage normalize(const FrameImage& frames, float peak, std::unordered_map<const Frame*, FramePtr>& done) {
    if (!(peak > 0.0f)) return frames;
    FrameImage out;
    out.reserve(frames.size());
    for (const FramePtr& frame : frames) {
        if (!frame) throw std::invalid_argument("Missing frame.");
        FramePtr& result = done[frame.get()];
        if (!result) result = dividedBy(*frame, peak);
        out.push_back(result);
    }
    return out;
}

bool isSilent(const Frame& frame) {
    // A NaN counts as sound.
    return std::all_of(frame.begin(), frame.end(), [](float x) { return x == 0.0f; });
}

// Keeps one silent frame after the last frame with sound; frame 0 always stays.
void cutTrailingSilence(FrameImage& exit) {
    if (exit.size() < 2) return;
    std::size_t lastSound = 0;
    for (std::size_t k = exit.size() - 1; k >= 1; --k)
        if (!isSilent(*exit[k])) {
            lastSound = k;
            break;
        }
    exit.resize(std::min(lastSound + 1, exit.size() - 1) + 1);
}

struct Largest {
    bool any = false;
    float value = 0.0f;
    void offer(float v) {
        value = any ? maxOrNaN(value, v) : v;
        any = true;
    }
};

}  // namespace

StandardInstrument createInstrumentFromDiagram(const Node& root, RenderMode mode) {
    return createInstrumentFromDiagram(root, UserBlocks::none(), mode);
}

StandardInstrument createInstrumentFromDiagram(const Node& root, const UserBlocks& blocks, RenderMode mode) {
    if (renderedDepth(root) > MAX_DIAGRAM_DEPTH) throw std::invalid_argument("Diagram is deeper than 64 levels.");
    platform::keepFreedHeapForReuse();
    const RenderModeScope renderMode(usesPlugins(root) ? RenderMode::Serial : mode, blocks);
    // A plugin the engine stopped (time or heap limit) on one frame is not run
    // again for the later frames: one limit per render, not one per frame.
    const platform::JsEngine::StoppedPluginScope stoppedPlugins;
    return render(root);
}

namespace {

PrimitiveCounts primitiveCounts(const EffectList& effects) {
    Largest attack, decay, release, gainRelease;
    const LFOEffect* longestLfo = nullptr;
    for (const auto& effect : effects) {
        if (const auto* envelope = dynamic_cast<const EnvelopeEffect*>(effect.get())) {
            const Envelope& times = envelope->envelope();
            attack.offer(boundedEnvelopeTime(times.attack));
            decay.offer(boundedEnvelopeTime(times.decay));
            release.offer(boundedEnvelopeTime(times.release));
            if (envelope->slideable().slideableKey() == SlideableKeys::GAIN)
                gainRelease.offer(boundedEnvelopeTime(times.release));
        } else if (const auto* lfo = dynamic_cast<const LFOEffect*>(effect.get())) {
            if (!longestLfo || milliseconds(lfo->periodDuration()) > milliseconds(longestLfo->periodDuration()))
                longestLfo = lfo;
        }
    }
    // The largest attack and the largest decay, even from different envelopes.
    const float onsetMs = attack.value + decay.value;
    const float releaseMs = gainRelease.any ? gainRelease.value : release.value;
    PrimitiveCounts counts;
    counts.exit = std::max(1, framesFromMilliseconds(releaseMs));
    counts.onset = std::max(1, framesFromMilliseconds(onsetMs));
    if (longestLfo) {
        // The hold is one LFO period and the onset a whole number of them.
        const float periodMs = milliseconds(longestLfo->periodDuration());
        const std::int32_t periodFrames = std::max(1, framesFromMilliseconds(periodMs));
        counts.hold = periodFrames;
        counts.onset = std::max(1, toInt32(static_cast<float>(periodFrames) * std::ceil(onsetMs / periodMs)));
    }
    return counts;
}

}  // namespace

StandardInstrument InstrumentMaker::makeFromPrimitive(FramePtr frame, const EffectList& effects) {
    if (!frame) throw std::invalid_argument("A primitive gave no frame.");
    const PrimitiveCounts counts = primitiveCounts(effects);
    return finalizeInstrument(effects, counts.onset, counts.hold, counts.exit,
                              [&frame](std::int32_t, Region) { return frame; });
}

StandardInstrument InstrumentMaker::makeFromTables(FrameImage onset, FrameImage hold, FrameImage exit,
                                                   const EffectList& effects) {
    const auto count = [](const FrameImage& frames) {
        return static_cast<std::int32_t>(std::min<std::size_t>(frames.size(), INT32_MAX));
    };
    return finalizeInstrument(
        effects, count(onset), count(hold), count(exit), [&](std::int32_t i, Region region) -> FramePtr {
            const FrameImage& frames = region == Region::ONSET ? onset : region == Region::HOLD ? hold : exit;
            return frames.at(static_cast<std::size_t>(i));
        });
}

StandardInstrument InstrumentMaker::finalizeInstrument(const EffectList& effects, std::int32_t onsetCount,
                                                       std::int32_t holdCount, std::int32_t exitCount,
                                                       const FrameSource& source) {
    const auto frames = [](std::int32_t count) { return static_cast<std::uint64_t>(std::max(count, 0)); };
    requireRenderableFrameCount(frames(onsetCount) + frames(holdCount) + frames(exitCount));
    const auto regionSource = [&source](Region region) {
        return [&source, region](std::int32_t i) { return source(i, region); };
    };
    std::array<FrameImage, 3> regions;
    const std::array<std::pair<Region, std::int32_t>, 3> order{
        {{Region::ONSET, onsetCount}, {Region::HOLD, holdCount}, {Region::EXIT, exitCount}}};
    forEachInOrder(3, [&](std::size_t r) {
        const auto [region, count] = order[r];
        regions[r] = makeRegion(effects, count, region, regionSource(region));
    });
    FrameImage onset = std::move(regions[0]);
    FrameImage hold = std::move(regions[1]);
    FrameImage exit = std::move(regions[2]);

    // Non-finite samples never reach a finished instrument: one NaN would
    // otherwise make the whole instrument NaN after normalisation.
    std::unordered_map<const Frame*, FramePtr> cleaned;
    for (FrameImage* region : {&onset, &hold, &exit}) silenceNonFinite(*region, cleaned);

    // Each distinct frame is measured and divided once, on the task pool;
    // the samples are finite by now, so the largest peak is the same in any order.
    std::vector<const FramePtr*> distinct;
    std::unordered_map<const Frame*, std::size_t> slotOf;
    for (const FrameImage* region : {&onset, &hold, &exit})
        for (const FramePtr& frame : *region)
            if (slotOf.try_emplace(frame.get(), distinct.size()).second) distinct.push_back(&frame);
    std::vector<float> peaks(distinct.size(), 0.0f);
    forEachInOrder(distinct.size(), [&](std::size_t k) { peaks[k] = peakOf(**distinct[k]); });
    float peak = 0.0f;
    for (float p : peaks) peak = std::max(peak, p);

    if (peak > 0.0f) {
        std::vector<FramePtr> divided(distinct.size());
        forEachInOrder(distinct.size(), [&](std::size_t k) { divided[k] = dividedBy(**distinct[k], peak); });
        for (FrameImage* region : {&onset, &hold, &exit})
            for (FramePtr& frame : *region) frame = divided[slotOf.at(frame.get())];
    }
    cutTrailingSilence(exit);
    return StandardInstrument(std::move(onset), std::move(hold), std::move(exit));
}

FrameImage InstrumentMaker::makeRegion(const EffectList& effects, std::int32_t count, Region region,
                                       const RegionSource& source) {
    // Gains after all other effects, each group in list order.
    struct Step {
        const UnboundParameter* effect;
        SlideValue setting;
        std::vector<const Slides*> slides;
    };
    std::vector<Step> steps;
    for (bool gains : {false, true})
        for (const auto& effect : effects) {
            const auto* parameter = dynamic_cast<const UnboundParameter*>(effect.get());
            if (!parameter || (dynamic_cast<const StaticGainEffect*>(parameter) != nullptr) != gains) continue;
            const Slideable& setting = parameter->slideableValue();
            steps.push_back({parameter, setting.value(), slidesFor(effects, setting.slideableKey())});
        }

    const auto frameByFrame = [&] {
        FrameImage frames;
        frames.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (std::int32_t i = 0; i < count; ++i) {
            FramePtr frame = source(i);
            for (const Step& step : steps) {
                const SlideValue value = slideAlong(step.setting, step.slides, static_cast<float>(i), region);
                frame = step.effect->applyParameterToFrame(frame, value);
            }
            frames.push_back(std::move(frame));
        }
        return frames;
    };
    const bool plugin =
        std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.effect->runsPlugin(); });
    if (plugin) return frameByFrame();

    // Effect by effect over all frames, each distinct (frame, value) once:
    // padding repeats frames and many values hold still.
    try {
        const auto n = static_cast<std::size_t>(std::max(count, 0));
        FrameImage frames;
        frames.reserve(n);
        for (std::int32_t i = 0; i < count; ++i) frames.push_back(source(i));
        std::vector<SlideValue> values(n);
        for (const Step& step : steps) {
            frames = makeOncePerKeyInBatches(
                n, step.effect->framesAtOnce(),
                [&](std::size_t i) {
                    values[i] = slideAlong(step.setting, step.slides, static_cast<float>(i), region);
                    ReuseKey key;
                    key.add(frames[i].get());
                    key.add(values[i]);
                    return key;
                },
                [&](std::span<const std::size_t> firsts) {
                    std::vector<FramePtr> inputs;
                    std::vector<SlideValue> settings;
                    for (std::size_t i : firsts) {
                        inputs.push_back(frames[i]);
                        settings.push_back(values[i]);
                    }
                    return step.effect->applyParameterToFrames(inputs, settings);
                });
        }
        return frames;
    } catch (...) {
        // Raise what the frame-by-frame order meets first.
        return frameByFrame();
    }
}

FrameImage InstrumentMaker::normalizeRegion(const FrameImage& frames, float peak) {
    std::unordered_map<const Frame*, FramePtr> done;
    return normalize(frames, peak, done);
}

}  // namespace engine::StandardInstrumentConstruction
