#pragma once
// Diagram rendering: a recursive walk that makes a leaf from its primitive's
// frame and an inner node from its transformation, then passes every frame
// through the node's own effects and normalises the node to a peak of 1.
// Runs ahead of play; it shares no mutable state.
#include <cstdint>
#include <functional>

#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Slideable.hpp"

namespace engine::StandardInstrumentConstruction {

using engine::Instrument::StandardInstrument;

// Renders a diagram. Throws std::invalid_argument for a node with neither a
// primitive nor a transformation (after its children are rendered), before
// any work for a tree deeper than 64 levels, and before making its frames for
// a node whose image would pass MAX_RENDERED_FRAMES; errors of primitives,
// transformations and effects pass through. Envelope times count as at most
// MAX_ENVELOPE_MILLISECONDS.
// Independent parts run on the task pool in Parallel mode (the default), with
// the same frames and console lines as Serial; a diagram with plugins always
// renders serially. User primitives and plugins are looked up in `blocks`
// only, through the whole render.
StandardInstrument createInstrumentFromDiagram(const Node& root, const UserBlocks& blocks,
                                               RenderMode mode = RenderMode::Parallel);
// A diagram of built-in blocks only: user primitives render silence and
// plugins fall back.
StandardInstrument createInstrumentFromDiagram(const Node& root, RenderMode mode = RenderMode::Parallel);

// Lowers the frame limit of every later render in the process below
// MAX_RENDERED_FRAMES (a fuzzer keeps renders small this way); 0 restores it.
void setRenderedFrameBudget(std::uint64_t frames);

class InstrumentMaker {
public:
    InstrumentMaker() = delete;

    // The unprocessed frame for a frame index of a region; it may return one
    // frame for several indexes (frames are never changed in place).
    using FrameSource = std::function<FramePtr(std::int32_t index, Region region)>;
    using RegionSource = std::function<FramePtr(std::int32_t index)>;

    // Frame counts from the effect list's envelopes and LFOs; the one frame
    // stands for every index of every region.
    static StandardInstrument makeFromPrimitive(FramePtr frame, const EffectList& effects);

    // The three arrays a transformation made, with the node's effects.
    static StandardInstrument makeFromTables(FrameImage onset, FrameImage hold, FrameImage exit,
                                             const EffectList& effects);

    // Makes the three regions, silences non-finite samples, normalises to a
    // peak of 1 and cuts the exit's trailing silence. Throws
    // std::invalid_argument, before making any frame, when the three counts
    // together pass MAX_RENDERED_FRAMES.
    static StandardInstrument finalizeInstrument(const EffectList& effects, std::int32_t onsetCount,
                                                 std::int32_t holdCount, std::int32_t exitCount,
                                                 const FrameSource& source);

    // `count` frames, each passed through the node's unbound-parameter effects
    // (gains last), with the values the node's slides give for that frame.
    static FrameImage makeRegion(const EffectList& effects, std::int32_t count, Region region,
                                 const RegionSource& source);

    // New frames divided by the peak; a peak of 0 or less leaves the frames.
    static FrameImage normalizeRegion(const FrameImage& frames, float peak);
};

}  // namespace engine::StandardInstrumentConstruction
