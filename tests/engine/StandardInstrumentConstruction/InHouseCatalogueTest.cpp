/*
 * Pins the built-in tables of primitives, parameters, transformations and slides against literal
 * copies, including their order. Each table is read through entries(), where the position of a row
 * is also its id in the tables that check it. Lookups by id or key must lead to those same rows,
 * and transformations refer to the bound parameter table by id. Adding, moving or renaming a row
 * therefore means changing the matching list here.
 */
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::StandardInstrumentConstruction {
namespace {

using Strings = std::vector<std::string>;
using Floats = std::vector<float>;

// Expected content of a ParameterRow without its id, which the tests compare with the position
// instead.
struct Row {
    std::string slideableKey, displayName;
    std::int32_t length;
    Strings componentNames;
    Floats defaults, mins, maxs;
    std::string iconKey;
};

// Shared by the bound and unbound tables.
void expectRow(const ParameterRow& actual, const Row& expected) {
    // Many rows pass through the same checks, so the trace names the row that failed.
    SCOPED_TRACE(expected.displayName);
    EXPECT_EQ(actual.slideableKey, expected.slideableKey);
    EXPECT_EQ(actual.displayName, expected.displayName);
    EXPECT_EQ(actual.length, expected.length);
    EXPECT_EQ(actual.componentNames, expected.componentNames);
    EXPECT_EQ(actual.defaultValues, expected.defaults);
    EXPECT_EQ(actual.minValues, expected.mins);
    EXPECT_EQ(actual.maxValues, expected.maxs);
    EXPECT_EQ(actual.iconKey, expected.iconKey);
    // Components are matched by position across the names, defaults, minimums and maximums, so the
    // four lists must have exactly length elements. A row of length 0 has four empty lists.
    for (const auto* list : {&actual.defaultValues, &actual.minValues, &actual.maxValues})
        EXPECT_EQ(list->size(), static_cast<std::size_t>(actual.length));
    EXPECT_EQ(actual.componentNames.size(), static_cast<std::size_t>(actual.length));
}

TEST(InHouseCatalogue, Primitives) {
    const std::vector<Strings> expected{{"Sine", "Sine", "sin"},
                                        {"Square", "Square", "square"},
                                        {"Saw", "Saw", "saw"},
                                        {"Triangle", "Triangle", "tri"}};
    const auto entries = InHousePrimitive::entries();
    // Stops the test on a wrong count, because the loop indexes expected by the size of entries.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, i);
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // commas inside the braces.
        EXPECT_EQ((Strings{entries[i].key, entries[i].displayName, entries[i].iconKey}), expected[i]);
    }
    // Looks up a row by its named id, which ties the constant TRIANGLE to the right row.
    EXPECT_EQ(InHousePrimitive::of(InHousePrimitive::TRIANGLE).iconKey, "tri");
}

TEST(InHouseCatalogue, UnboundParameters) {
    // Values in a row line up by position: in Phase Delay the second component, Dispersion, starts
    // at 1 and runs from 1 to 5. The filter's Cutoff Index starts at its maximum of 50, unlike its
    // Resonance, which starts at the minimum of 0.
    const std::vector<Row> expected{
        {"SlideableGain", "Gain", 1, {"Gain"}, {1.0f}, {0.0f}, {1.0f}, "gain"},
        {"SlideableFilterValues",
         "Filter",
         2,
         {"Cutoff Index", "Resonance"},
         {50.0f, 0.0f},
         {0.0f, 0.0f},
         {50.0f, 1.0f},
         "filter"},
        {"SlideablePhaseDelay",
         "Phase Delay",
         3,
         {"Delay", "Dispersion", "Tilt"},
         {0.0f, 1.0f, 0.5f},
         {0.0f, 1.0f, 0.0f},
         {1.0f, 5.0f, 1.0f},
         "phase_delay"},
        {"SlideableFormantShift", "Formant", 1, {"Ratio"}, {1.0f}, {0.5f}, {2.0f}, "formant"},
        {"SlideableDownSampleChunkLength", "Down Sample", 1, {"Chunk Size"}, {0.0f}, {0.0f}, {1.0f}, "down_sample"},
        {"SlideableBitCrusherResolution", "Bit Crusher", 1, {"Resolution"}, {0.0f}, {0.0f}, {1.0f}, "bit_crusher"},
        {"SlideableTimeSkew", "Skew", 1, {"Skew Factor"}, {0.5f}, {0.0f}, {1.0f}, "skew"},
        {"SlideableSlewRate", "Slew", 1, {"Slew Rate"}, {0.0f}, {0.0f}, {1.0f}, "slew"},
    };
    const auto entries = InHouseUnboundParameter::entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, i);
        expectRow(entries[i], expected[i]);
        // Compares addresses: find must return the row inside the table that entries() shows, not
        // a copy.
        EXPECT_EQ(InHouseUnboundParameter::find(expected[i].slideableKey), &entries[i]);
    }
    // This key does exist, but in the bound table; the unbound lookup must not find it and reports
    // that with nullptr.
    EXPECT_EQ(InHouseUnboundParameter::find("SlideableSummandWeights"), nullptr);
    EXPECT_EQ(InHouseUnboundParameter::find(""), nullptr);
}

TEST(InHouseCatalogue, BoundParameters) {
    // The first row has length 0 and stands for having no parameter, so a transformation without
    // one can still refer to a row. Sum and Ring rows list two components, while the other
    // parameters have one.
    const std::vector<Row> expected{
        {"", "None", 0, {}, {}, {}, {}, ""},
        {"SlideableSummandWeights",
         "Summand Weights",
         2,
         {"Weight 1", "Weight 2"},
         {0.5f, 0.5f},
         {0.0f, 0.0f},
         {1.0f, 1.0f},
         "sum"},
        {"SlideableModulationDepth", "FM Depth", 1, {"FM Depth"}, {1.0f}, {0.0f}, {20.0f}, "carrier"},
        {"SlideableRingFactorExponents",
         "Ring Exponents",
         2,
         {"Ring Exp 1", "Ring Exp 2"},
         {1.0f, 1.0f},
         {0.1f, 0.1f},
         {4.0f, 4.0f},
         "ring"},
        {"SlideableShapeDepth", "Shape Depth", 1, {"Shape Depth"}, {1.0f}, {0.0f}, {1.0f}, "shape"},
        {"SlideableLogicBias", "Comparator Bias", 1, {"Comparator Bias"}, {0.5f}, {0.0f}, {1.0f}, "comparator"},
    };
    const auto entries = InHouseBoundParameter::entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, i);
        expectRow(entries[i], expected[i]);
    }
}

TEST(InHouseCatalogue, Transformations) {
    using B = InHouseBoundParameter;
    // Transformations have flags and a parameter id in place of value ranges, so Row does not fit
    // them.
    struct Expected {
        std::string key, displayName;
        bool binary, flattenable;
        B::Id bound;
        std::string iconKey;
    };
    // In this table the two flags are opposites: Sum and Ring can be flattened and are not binary,
    // while the others are binary and cannot be flattened. Horterpolate and Verterpolate take no
    // parameter and so use NONE.
    const std::vector<Expected> expected{
        {"Sum", "Sum", false, true, B::SUMMAND_WEIGHTS, "sum"},
        {"FM", "FM", true, false, B::MODULATION_DEPTH, "carrier"},
        {"Ring", "Ring", false, true, B::RING_FACTOR_EXPONENTS, "ring"},
        {"Shape", "Shape", true, false, B::SHAPE_DEPTH, "shape"},
        {"Horterpolate", "Horterpolate", true, false, B::NONE, "hort"},
        {"Verterpolate", "Verterpolate", true, false, B::NONE, "vert"},
        {"Comparator", "Comparator", true, false, B::LOGIC_BIAS, "comparator"},
    };
    const auto entries = InHouseTransformation::entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(entries[i].id, i);
        EXPECT_EQ(entries[i].key, expected[i].key);
        EXPECT_EQ(entries[i].displayName, expected[i].displayName);
        EXPECT_EQ(entries[i].binary, expected[i].binary);
        EXPECT_EQ(entries[i].flattenable, expected[i].flattenable);
        EXPECT_EQ(entries[i].boundParameter, expected[i].bound);
        // The addresses must match, so bound() has to return a reference to the very row that the
        // id selects, for NONE as well.
        EXPECT_EQ(&entries[i].bound(), &B::of(expected[i].bound));
        EXPECT_EQ(entries[i].iconKey, expected[i].iconKey);
    }
}

TEST(InHouseCatalogue, Slides) {
    const auto entries = InHouseSlides::entries();
    // The rows are indexed directly below, so a wrong count has to end the test here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ((Strings{entries[0].key, entries[0].displayName, entries[0].iconKey}),
              (Strings{"Envelope", "Envelope", "env"}));
    EXPECT_EQ((Strings{entries[1].key, entries[1].displayName, entries[1].iconKey}), (Strings{"LFO", "LFO", "lfo"}));
    // The named id must lead to a row that carries the same id.
    EXPECT_EQ(InHouseSlides::of(InHouseSlides::LFO).id, InHouseSlides::LFO);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
