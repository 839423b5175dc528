/*
 * Holds the built-in catalogue as five constant tables, each a function-local static handed out as
 * a read-only span. Lookups by id index straight into a table, so the position of a row matters as
 * much as its content. Transformation rows name their parameter row by id, and bound() resolves
 * that through the bound parameter table. Only effects can also be looked up by key, through a
 * linear search.
 */
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

#include <array>

#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

std::span<const InHousePrimitive> InHousePrimitive::entries() {
    // The array size is separate from the enum: a surplus row fails to compile, but a missing one
    // leaves a last entry with id 0 and empty strings.
    static const std::array<InHousePrimitive, 4> table{{
        {SINE, "Sine", "Sine", "sin"},
        {SQUARE, "Square", "Square", "square"},
        {SAW, "Saw", "Saw", "saw"},
        {TRIANGLE, "Triangle", "Triangle", "tri"},
    }};
    // The span stays valid after the return because the array is static.
    return table;
}

std::span<const InHouseUnboundParameter> InHouseUnboundParameter::entries() {
    using P = InHouseUnboundParameter;
    // The inner braces fill the ParameterRow base and the id follows. The length must equal the
    // size of all four lists, which run in parallel: component 1 of Phase Delay is Dispersion,
    // default 1, range 1 to 5.
    static const std::array<P, 8> table{{
        {{std::string(SlideableKeys::GAIN), "Gain", 1, {"Gain"}, {1.0f}, {0.0f}, {1.0f}, "gain"}, GAIN},
        {{std::string(SlideableKeys::FILTER_VALUES),
          "Filter",
          2,
          {"Cutoff Index", "Resonance"},
          {50.0f, 0.0f},
          {0.0f, 0.0f},
          {50.0f, 1.0f},
          "filter"},
         FILTER},
        {{std::string(SlideableKeys::PHASE_DELAY),
          "Phase Delay",
          3,
          {"Delay", "Dispersion", "Tilt"},
          {0.0f, 1.0f, 0.5f},
          {0.0f, 1.0f, 0.0f},
          {1.0f, 5.0f, 1.0f},
          "phase_delay"},
         PHASE_DELAY},
        {{std::string(SlideableKeys::FORMANT_SHIFT), "Formant", 1, {"Ratio"}, {1.0f}, {0.5f}, {2.0f}, "formant"},
         FORMANT},
        {{std::string(SlideableKeys::DOWN_SAMPLE_CHUNK_LENGTH),
          "Down Sample",
          1,
          {"Chunk Size"},
          {0.0f},
          {0.0f},
          {1.0f},
          "down_sample"},
         DOWN_SAMPLE},
        {{std::string(SlideableKeys::BIT_CRUSHER_RESOLUTION),
          "Bit Crusher",
          1,
          {"Resolution"},
          {0.0f},
          {0.0f},
          {1.0f},
          "bit_crusher"},
         BIT_CRUSHER},
        {{std::string(SlideableKeys::TIME_SKEW), "Skew", 1, {"Skew Factor"}, {0.5f}, {0.0f}, {1.0f}, "skew"}, SKEW},
        {{std::string(SlideableKeys::SLEW_RATE), "Slew", 1, {"Slew Rate"}, {0.0f}, {0.0f}, {1.0f}, "slew"}, SLEW},
    }};
    return table;
}

// The result points into the static table, so callers may keep it but must not free it.
const InHouseUnboundParameter* InHouseUnboundParameter::find(std::string_view slideableKey) {
    for (const InHouseUnboundParameter& entry : entries())
        if (entry.slideableKey == slideableKey) return &entry;
    return nullptr;
}

std::span<const InHouseBoundParameter> InHouseBoundParameter::entries() {
    // NONE has to stay in row 0 so that bound() can return a reference even for a transformation
    // without a parameter; its length is 0 and its lists are empty.
    static const std::array<InHouseBoundParameter, 6> table{{
        {{"", "None", 0, {}, {}, {}, {}, ""}, NONE},
        {{std::string(SlideableKeys::SUMMAND_WEIGHTS),
          "Summand Weights",
          2,
          {"Weight 1", "Weight 2"},
          {0.5f, 0.5f},
          {0.0f, 0.0f},
          {1.0f, 1.0f},
          "sum"},
         SUMMAND_WEIGHTS},
        {{std::string(SlideableKeys::MODULATION_DEPTH),
          "FM Depth",
          1,
          {"FM Depth"},
          {1.0f},
          {0.0f},
          {20.0f},
          "carrier"},
         MODULATION_DEPTH},
        {{std::string(SlideableKeys::RING_FACTOR_EXPONENTS),
          "Ring Exponents",
          2,
          {"Ring Exp 1", "Ring Exp 2"},
          {1.0f, 1.0f},
          {0.1f, 0.1f},
          {4.0f, 4.0f},
          "ring"},
         RING_FACTOR_EXPONENTS},
        {{std::string(SlideableKeys::SHAPE_DEPTH), "Shape Depth", 1, {"Shape Depth"}, {1.0f}, {0.0f}, {1.0f}, "shape"},
         SHAPE_DEPTH},
        {{std::string(SlideableKeys::LOGIC_BIAS),
          "Comparator Bias",
          1,
          {"Comparator Bias"},
          {0.5f},
          {0.0f},
          {1.0f},
          "comparator"},
         LOGIC_BIAS},
    }};
    return table;
}

std::span<const InHouseTransformation> InHouseTransformation::entries() {
    using B = InHouseBoundParameter;
    // The two flags are positional, binary before flattenable, and swapping them would still
    // compile. For FM, bound() takes MODULATION_DEPTH, which is 2, and so reaches the row with
    // range 0 to 20.
    static const std::array<InHouseTransformation, 7> table{{
        {SUM, "Sum", "Sum", false, true, B::SUMMAND_WEIGHTS, "sum"},
        {FM, "FM", "FM", true, false, B::MODULATION_DEPTH, "carrier"},
        {RING, "Ring", "Ring", false, true, B::RING_FACTOR_EXPONENTS, "ring"},
        {SHAPE, "Shape", "Shape", true, false, B::SHAPE_DEPTH, "shape"},
        {HORTERPOLATE, "Horterpolate", "Horterpolate", true, false, B::NONE, "hort"},
        {VERTERPOLATE, "Verterpolate", "Verterpolate", true, false, B::NONE, "vert"},
        {COMPARATOR, "Comparator", "Comparator", true, false, B::LOGIC_BIAS, "comparator"},
    }};
    return table;
}

std::span<const InHouseSlides> InHouseSlides::entries() {
    // Rows follow the enum here too: of(LFO) reads index 1.
    static const std::array<InHouseSlides, 2> table{{
        {ENVELOPE, "Envelope", "Envelope", "env"},
        {LFO, "LFO", "LFO", "lfo"},
    }};
    return table;
}

}  // namespace engine::StandardInstrumentConstruction
