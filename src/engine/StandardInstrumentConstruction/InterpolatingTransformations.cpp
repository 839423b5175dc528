/*
 * Makes the frames of a node that blends two rendered children, one region per call. Horterpolate
 * has the children reconciled, then builds frame i from frame i of both, reusing results through a
 * key of the two frame addresses. Verterpolate takes the children as they are: its segment helper
 * makes the onset and the exit, and the hold is derived from an onset morph made afresh in the
 * same call. With fewer than two children, both give empty lengths and no frames.
 */
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr std::size_t N = FRAME_SIZE;

// Frame `index` of an array, or silence outside it (or for a missing frame).
const Frame& frameOrSilence(const FrameImage& frames, std::int64_t index, const Frame& silence) {
    // The segment code passes -1 for an empty child, whose last index is -1, so such a child reads
    // as silence instead of being indexed. The result may refer to `silence`, which must outlive
    // it.
    if (index < 0 || static_cast<std::uint64_t>(index) >= frames.size()) return silence;
    const FramePtr& frame = frames[static_cast<std::size_t>(index)];
    return frame ? *frame : silence;
}

}  // namespace

std::size_t Horterpolate::childrenRead(std::size_t count) const { return std::min<std::size_t>(count, 2); }

std::optional<ImageLengths> Horterpolate::lengthsFrom(const Node& node,
                                                      const std::vector<ImageLengths>& children) const {
    // Has to agree with transform, which makes no frames for fewer than two children.
    if (children.size() < 2) return ImageLengths{};
    return reconciledLengthsFrom(node, children);
}

FrameImage Horterpolate::transform(const Node& node, Region region, const RenderedChildren& children) const {
    if (children.size() < 2) return {};
    const auto frames = reconciledRegionFrames(node, region, children);
    const FrameImage& a = *frames[0];
    const FrameImage& b = *frames[1];
    constexpr std::size_t SPAN = 512;
    constexpr std::size_t OFFSET = N - SPAN;  // where child 1's closing samples start
    // Both arrays are indexed up to a.size(), so this relies on the reconciled b being at least as
    // long as a.
    return makeOncePerKey(
        a.size(),
        [&](std::size_t i) {
            // The samples depend on the two source frames and not on i, so the two addresses are
            // the whole key. A formula that used i would need it added here.
            ReuseKey key;
            key.add(&frameAt(a, i));
            key.add(&frameAt(b, i));
            return key;
        },
        [&](std::size_t i) -> FramePtr {
            const Frame& x = *a[i];
            const Frame& y = *b[i];
            auto frame = engine::Instrument::newFrame();
            for (std::size_t j = 0; j < N; ++j) {
                const float t = static_cast<float>(j) * (1.0f / 4096.0f);
                // For j = 2048, t is 0.5 and e is 255.5, so f = 255, g = 256 and r = 0.5. Opening
                // and closing each lie midway between two neighbouring samples, and the output is
                // their mean.
                const float e = t * static_cast<float>(SPAN - 1);
                const auto f = static_cast<std::size_t>(toInt32(e));
                // Capping g at 511 keeps OFFSET + g at or below N - 1, the last sample of y.
                const std::size_t g = std::min(f + 1, SPAN - 1);
                const float r = e - static_cast<float>(f);
                const float opening = x[f] + (x[g] - x[f]) * r;
                const float closing = y[OFFSET + f] + (y[OFFSET + g] - y[OFFSET + f]) * r;
                (*frame)[j] = t * closing + (1.0f - t) * opening;
            }
            return frame;
        });
}

FrameImage Verterpolate::verterpolateSegment(const FrameImage& a, const FrameImage& b) {
    const std::size_t na = a.size(), nb = b.size();
    if (na == 0 && nb == 0) return {};
    const std::size_t n = std::max(na, nb);
    // With na = 80, lenA is 10 and spanA 9, so u climbs from 0 towards 9. At 8 frames or fewer the
    // span is 0 and frame 0 alone counts.
    const float lenA = std::max(1.0f, static_cast<float>(na) * 0.125f);
    const float spanA = lenA - 1.0f;
    const float lenB = std::max(1.0f, static_cast<float>(nb) * 0.125f);
    // With nb = 80, startB is 70 and w climbs from 70 towards 79, the last frame. An empty child
    // gets 0 here instead of -1.
    const float startB = std::max(0.0f, static_cast<float>(nb) - lenB);
    const float spanB = lenB - 1.0f;
    const auto lastA = static_cast<std::int64_t>(na) - 1;
    const auto lastB = static_cast<std::int64_t>(nb) - 1;
    const Frame silence{};

    // Every frame has its own t: nothing repeats, but the frames are independent.
    FrameImage out(n);
    // A call writes to its own out[l] alone, and `out` already has its full size, so no call moves
    // another's slot.
    forEachInOrder(n, [&](std::size_t l) {
        // With n = 80 the last t is 79/80, so the final frame still holds 1/80 of a.
        const float t = static_cast<float>(l) / static_cast<float>(n);
        const float u = spanA * t;
        const std::int64_t v = toInt32(u);
        const Frame& a0 = frameOrSilence(a, v, silence);
        const Frame& a1 = frameOrSilence(a, std::min(v + 1, lastA), silence);
        const float w = spanB * t + startB;
        // For an empty b the range shrinks to 0..0, and frameOrSilence then returns silence for
        // frame 0.
        const std::int64_t c = std::clamp<std::int64_t>(toInt32(w), 0, std::max<std::int64_t>(0, lastB));
        const Frame& b0 = frameOrSilence(b, c, silence);
        const Frame& b1 = frameOrSilence(b, std::min(c + 1, lastB), silence);
        const float fa = u - static_cast<float>(v);
        const float fb = w - static_cast<float>(c);
        auto frame = engine::Instrument::newFrame();
#pragma GCC ivdep
        for (std::size_t s = 0; s < N; ++s)
            (*frame)[s] = (a0[s] + (a1[s] - a0[s]) * fa) * (1.0f - t) + (b0[s] + (b1[s] - b0[s]) * fb) * t;
        out[l] = std::move(frame);
    });
    return out;
}

std::size_t Verterpolate::childrenRead(std::size_t count) const { return std::min<std::size_t>(count, 2); }

// The onset morph is as long as the longer onset, the hold as the morph.
std::optional<ImageLengths> Verterpolate::lengthsFrom(const Node&, const std::vector<ImageLengths>& children) const {
    if (children.size() < 2) return ImageLengths{};
    const std::uint64_t onset = std::max(children[0].onset, children[1].onset);
    return ImageLengths{onset, onset, 0};
}

FrameImage Verterpolate::transform(const Node&, Region region, const RenderedChildren& children) const {
    if (children.size() < 2) return {};
    const StandardInstrument& a = children.read().at(0);
    const StandardInstrument& b = children.read().at(1);
    // The hold is as long as the onset.
    const std::uint64_t onsetLength = std::max(a.onsetFrames()->size(), b.onsetFrames()->size());
    // Checked whichever region is asked for. Onsets of 100 and 60 with exits of 30 and 50 count as
    // 2 * 100 + 50 = 250.
    requireRenderableFrameCount(2 * onsetLength + std::max(a.exitFrames()->size(), b.exitFrames()->size()));
    switch (region) {
        case Region::ONSET: return verterpolateSegment(*a.onsetFrames(), *b.onsetFrames());
        // The order is swapped: the exit starts in child 1's opening exit frames and ends in child
        // 0's closing ones.
        case Region::EXIT: return verterpolateSegment(*b.exitFrames(), *a.exitFrames());
        case Region::HOLD: break;
    }
    // The hold plays the onset morph backwards from its last frame, blended
    // towards that frame over the first and last 16 frames so the loop closes.
    const FrameImage onset = verterpolateSegment(*a.onsetFrames(), *b.onsetFrames());
    if (onset.empty()) return {};
    const Frame& last = *onset.back();
    const std::size_t m = onset.size();
    FrameImage out;
    out.reserve(m);
    // With m = 100, j = 0 has phi 0 and gives `last` itself; j = 8 mixes onset[91] and `last` half
    // and half; j = 16 to 83 pass unblended; j = 84 has phi 15/16, falling to 0 at j = 99.
    for (std::size_t j = 0; j < m; ++j) {
        const FramePtr& reversed = onset[m - 1 - j];
        float phi;
        if (j <= 15)
            phi = static_cast<float>(j) / 16.0f;
        else if (j + 16 >= m)
            phi = static_cast<float>(m - 1 - j) / 16.0f;
        else {
            // Shares the onset's frame instead of copying it, which holds only as long as finished
            // frames are not changed in place.
            out.push_back(reversed);
            continue;
        }
        auto frame = engine::Instrument::newFrame();
#pragma GCC ivdep
        for (std::size_t s = 0; s < N; ++s) (*frame)[s] = (*reversed)[s] * phi + last[s] * (1.0f - phi);
        out.push_back(std::move(frame));
    }
    return out;
}

}  // namespace engine::StandardInstrumentConstruction
