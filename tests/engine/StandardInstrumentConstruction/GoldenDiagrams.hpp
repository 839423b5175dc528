/*
 * Builds fixed node trees and reduces a rendered instrument to one 64-bit number. A leaf node
 * carries a primitive; a composite node carries a transformation in imageOf, with its inputs as
 * children. Both kinds can carry an effect list, in which a static effect is followed by the slide
 * that moves the same parameter. Altering a number in a tree can change the rendered samples, and
 * with them the checksum.
 */
#pragma once
// Three diagrams of different shapes whose renders are pinned by the golden
// fixture (GoldenRenderTest) and timed by bench/RenderBench.cpp.
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction::golden {

struct GoldenDiagram {
    std::string name;
    Node root;
};

// The envelope slides a gain whose own value is 1. In the trees it comes right after a
// StaticGainEffect, which supplies the value the slide starts from.
inline std::shared_ptr<const Effect> gainEnvelope(Envelope envelope) {
    return std::make_shared<EnvelopeEffect>(std::make_shared<SlideableGain>(1.0f), envelope);
}

// Leaves imageOf and children unset, which is what sets a leaf apart from the composite nodes
// below.
inline Node leaf(std::shared_ptr<const Primitive> primitive, EffectList effects = {}) {
    Node node;
    node.primitive = std::move(primitive);
    node.effects = std::move(effects);
    return node;
}

// A saw whose low-pass cutoff an LFO sweeps from harmonic 4 towards 40.
inline Node leafWithLfoSlidFilter() {
    // Order matters in this list: the static filter sets harmonic 4, the LFO then slides it
    // towards 40, and the gain pair follows. The second filter value is left unset in both places.
    return leaf(std::make_shared<Saw>(),
                {std::make_shared<StaticFilterEffect>(FilterValues{4.0f, std::nullopt}),
                 std::make_shared<LFOEffect>(std::make_shared<SlideableFilterValues>(FilterValues{40.0f, std::nullopt}),
                                             PeriodDuration::QUARTER),
                 std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({50, 100, 0.6f, 300})});
}

// A sine modulating a triangle, the depth breathing under an LFO.
inline Node fmPair() {
    Node node;
    // The depth of 40 belongs to the transformation itself, so the LFO on SlideableModulationDepth
    // at the end of the effects has no static effect before it.
    node.imageOf = std::make_shared<FM>(std::make_shared<ModulationDepthParameter>(40.0f));
    // Child order carries meaning: the modulating sine comes first and the triangle it modulates
    // second.
    node.children = {
        leaf(std::make_shared<Sine>(), {std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({20, 200, 0.4f, 400})}),
        leaf(std::make_shared<Triangle>())};
    node.effects = {
        std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({10, 300, 0.7f, 500}),
        std::make_shared<LFOEffect>(std::make_shared<SlideableModulationDepth>(2.0f), PeriodDuration::HALF)};
    return node;
}

// The signed product of three children, bit-crushed with a sliding resolution.
inline Node ringOfThreeCrushed() {
    Node node;
    // The count of 3, the three exponents and the three children below must agree.
    node.imageOf =
        std::make_shared<Ring>(3, std::make_shared<RingFactorExponentParameter>(FloatList{1.0f, 0.5f, 2.0f}));
    node.children = {
        leaf(std::make_shared<Sine>()),
        leaf(std::make_shared<Square>(), {std::make_shared<StaticFormantShiftEffect>(1.5f)}),
        leaf(std::make_shared<Saw>(), {std::make_shared<StaticTimeSkewEffect>(2.0f), gainEnvelope({0, 0, 1, 200})})};
    // The static resolution of 0.3 is the start and 0.9 the target of the envelope that follows
    // it.
    node.effects = {std::make_shared<StaticBitCrusherEffect>(0.3f),
                    std::make_shared<EnvelopeEffect>(std::make_shared<SlideableBitCrusherResolution>(0.9f),
                                                     Envelope{200, 0, 1, 100}),
                    std::make_shared<StaticGainEffect>(1.0f), gainEnvelope({0, 0, 1, 250})};
    return node;
}

// Trees are built afresh on each call, so callers share no nodes.
inline std::vector<GoldenDiagram> goldenDiagrams() {
    return {{"leaf-lfo-filter", leafWithLfoSlidFilter()},
            {"fm-pair", fmPair()},
            {"ring-of-three-crushed", ringOfThreeCrushed()}};
}

// FNV-1a over the bit patterns of all samples: onset, hold, then exit.
inline std::uint64_t imageChecksum(const StandardInstrument& instrument) {
    std::uint64_t hash = 14695981039346656037ull;
    // The accessors return references to handles, so the loop dereferences twice to reach the
    // frames. The order of the three regions is part of the result.
    for (const auto* image : {&instrument.onsetFrames(), &instrument.holdFrames(), &instrument.exitFrames()})
        for (const FramePtr& frame : **image)
            for (float sample : *frame) {
                // Hashing bits rather than values makes a change in the last place visible, and
                // also tells -0 from 0.
                const auto bits = std::bit_cast<std::uint32_t>(sample);
                for (int byte = 0; byte < 4; ++byte) {
                    // Bytes are taken lowest first by shifting, so the result does not depend on
                    // the machine's byte order: 1.0f, or 0x3f800000, feeds 00, 00, 80, 3f. FNV-1a
                    // requires the XOR before the multiplication, which wraps modulo 2^64.
                    hash ^= (bits >> (8 * byte)) & 0xffu;
                    hash *= 1099511628211ull;
                }
            }
    return hash;
}

}  // namespace engine::StandardInstrumentConstruction::golden
