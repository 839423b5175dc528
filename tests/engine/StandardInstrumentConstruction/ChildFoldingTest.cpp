// A folding node (Sum, Comparator) takes each child in as soon as it is
// rendered; its instrument and console lines must be those of transform over
// all the children at once, which is rendered here as the reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

std::shared_ptr<const Effect> gainEnvelope(Envelope envelope) {
    return std::make_shared<EnvelopeEffect>(std::make_shared<SlideableGain>(1.0f), envelope);
}

std::shared_ptr<const Effect> gainLfo(PeriodDuration period) {
    return std::make_shared<LFOEffect>(std::make_shared<SlideableGain>(0.2f), period);
}

// Children of different onsets, holds and exits: the k-th of `count`.
Node child(std::size_t k) {
    // Three remainders with different periods vary the children: the primitive repeats every 4,
    // the envelope times every 7, the LFO every 3. For k = 4 that gives a Saw, ms = 80, an
    // envelope of {80, 160, 0.5, 240} and a QUARTER LFO; for k = 0 the times are all zero and
    // there is no LFO.
    Node node;
    switch (k % 4) {
        case 0: node.primitive = std::make_shared<Saw>(); break;
        case 1: node.primitive = std::make_shared<Sine>(); break;
        case 2: node.primitive = std::make_shared<Square>(); break;
        default: node.primitive = std::make_shared<Triangle>(); break;
    }
    const float ms = 20.0f * static_cast<float>(k % 7);
    node.effects = {std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({ms, 2 * ms, 0.5f, 3 * ms})};
    if (k % 3 == 1) node.effects.push_back(gainLfo(k % 2 ? PeriodDuration::EIGHTH : PeriodDuration::QUARTER));
    return node;
}

// Children and weights are given separately, so a case can have fewer weights than children, or
// more.
Node sumOf(std::size_t count, FloatList weights, EffectList effects = {}) {
    Node node;
    node.imageOf = std::make_shared<Sum>(static_cast<std::int32_t>(weights.size()),
                                         std::make_shared<SummandWeightParameter>(std::move(weights)));
    for (std::size_t k = 0; k < count; ++k) node.children.push_back(child(k));
    node.effects = std::move(effects);
    return node;
}

Node comparatorOf(std::size_t count, float bias, EffectList effects = {}) {
    Node node;
    node.imageOf = std::make_shared<Comparator>(std::make_shared<LogicBiasParameter>(bias));
    for (std::size_t k = 0; k < count; ++k) node.children.push_back(child(k));
    node.effects = std::move(effects);
    return node;
}

struct Rendered {
    // Samples are kept as bit patterns because float comparison would call a NaN unequal to itself
    // and 0.0 equal to -0.0; here the frames have to match bit for bit.
    std::vector<std::vector<std::uint32_t>> bits;  // onset, hold, exit frames in order
    std::size_t distinct = 0;                      // distinct frames
    std::string console;
};

Rendered summarize(const StandardInstrument& instrument, std::string console) {
    Rendered out;
    std::set<const Frame*> distinct;
    for (const auto& image : {instrument.onsetFrames(), instrument.holdFrames(), instrument.exitFrames()})
        for (const FramePtr& frame : *image) {
            // Counts addresses, not contents: a frame used in several places counts once, so the
            // total shows how far the instrument shares its frames.
            distinct.insert(frame.get());
            std::vector<std::uint32_t> bits;
            for (float x : *frame) bits.push_back(std::bit_cast<std::uint32_t>(x));
            out.bits.push_back(std::move(bits));
        }
    out.distinct = distinct.size();
    out.console = std::move(console);
    return out;
}

template <class Render>
Rendered capturing(Render render) {
    // The local buffer replaces that of std::cout while render runs. It has to be taken out again
    // on both ways out, by return and by exception, since std::cout would otherwise keep pointing
    // at a destroyed buffer.
    std::ostringstream console;
    std::streambuf* saved = std::cout.rdbuf(console.rdbuf());
    std::optional<StandardInstrument> made;
    try {
        made.emplace(render());
    } catch (...) {
        std::cout.rdbuf(saved);
        throw;
    }
    std::cout.rdbuf(saved);
    return summarize(*made, console.str());
}

// Every child rendered whole, then transform over all of them.
StandardInstrument reference(const Node& node) {
    std::vector<StandardInstrument> children;
    // Children render serially here, so their console lines come in child order, and the parallel
    // folding has to reproduce that same text.
    for (const Node& c : node.children) children.push_back(createInstrumentFromDiagram(c, RenderMode::Serial));
    const RenderedChildren all(std::move(children));
    // The node's effects come in at two points: transform receives the whole node, which is how a
    // slide on the weights or the bias reaches the mix, and makeFromTables gets the effect list
    // for the finished tables.
    return InstrumentMaker::makeFromTables(node.imageOf->transform(node, Region::ONSET, all),
                                           node.imageOf->transform(node, Region::HOLD, all),
                                           node.imageOf->transform(node, Region::EXIT, all), node.effects);
}

TEST(ChildFolding, FoldedNodesMakeTheFramesAndLinesOfTheWholeTransform) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto slidWeights = std::make_shared<LFOEffect>(
        std::make_shared<SlideableSummandWeights>(FloatList{0.9f, -0.4f, 0.3f}), PeriodDuration::EIGHTH);
    const auto slidBias =
        std::make_shared<EnvelopeEffect>(std::make_shared<SlideableLogicBias>(0.9f), Envelope{100, 50, 0.5f, 200});
    struct Case {
        std::string what;
        Node node;
    };
    // Each case bends one rule of the folding. In the sum of two out of seven, children 0 and 1
    // have releases of 0 and 60, while child 6, which is no summand, has 360: the result must
    // still match what transform makes of all seven.
    const std::vector<Case> cases = {
        {"a sum of two", sumOf(2, {0.5f, 0.5f})},
        {"a sum whose children pad their onsets from their holds", sumOf(6, FloatList(6, 0.25f))},
        {"a sum under an LFO and a gain release",
         sumOf(5, FloatList(5, 0.3f), {gainLfo(PeriodDuration::HALF), gainEnvelope({30, 60, 0.5f, 700})})},
        {"a sum under a negative release", sumOf(4, FloatList(4, 0.3f), {gainEnvelope({0, 0, 1, -50})})},
        {"a sum of the first two of seven, the longest exits among the others", sumOf(7, {0.7f, 0.2f})},
        {"a sum with weights past the children and a NaN", sumOf(3, {0.5f, nan, 0.25f, 1.0f, 2.0f})},
        {"a sum whose weights slide", sumOf(3, {0.1f, 0.5f, 0.2f}, {slidWeights})},
        {"a sum of no summands", sumOf(3, {})},
        {"a sum wider than a batch of children", sumOf(40, FloatList(40, 1.0f / 40.0f))},
        {"a comparator of three", comparatorOf(3, 0.5f)},
        {"a wide comparator whose bias slides", comparatorOf(37, 0.2f, {slidBias, gainEnvelope({0, 0, 1, 300})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One reference serves both modes, so serial and parallel rendering are also held equal to
        // each other.
        const Rendered whole = capturing([&] { return reference(c.node); });
        for (RenderMode mode : {RenderMode::Serial, RenderMode::Parallel}) {
            const Rendered folded = capturing([&] { return createInstrumentFromDiagram(c.node, mode); });
            ASSERT_EQ(folded.bits.size(), whole.bits.size());
            // Compared inside EXPECT_TRUE, a mismatch reports just true or false instead of
            // printing nested vectors of sample bits.
            EXPECT_TRUE(folded.bits == whole.bits);
            // Equal samples are not enough: the folded instrument must also share frames to the
            // same extent as the reference.
            EXPECT_EQ(folded.distinct, whole.distinct);
            EXPECT_EQ(folded.console, whole.console);
        }
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
