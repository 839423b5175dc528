/*
 * Checks the conversions between plain descriptions and engine objects: toEffect and toNode build
 * engine objects, and toDescription turns a node back into a description. The fixture holds a
 * store of user blocks that a test fills before it converts, because a key that is neither built
 * in nor stored yields nothing. toEffect prints its calls, so conversions that involve effects run
 * inside printing, which captures standard output and hands the text back. Results are compared by
 * dynamic type and by value, and round trips compare descriptions rather than nodes.
 */
#include "model/Conversions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/Comparator.hpp"
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"

namespace model {
namespace {

namespace sic = engine::StandardInstrumentConstruction;
using sic::FloatList;
using sic::PeriodDuration;

// The user blocks the conversions look keys up in.
class Conversions : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so stored keys do not carry over.
    // Within a test keys are only added, so the order of storing and converting matters.
    testsupport::FakeUserBlocks blocks;

    void storeEffect(const std::string& key) { blocks.addEffect(key, ""); }
    void storeTransformation(const std::string& key) { blocks.addTransformation(key, ""); }
    // An empty frame is enough, because the tests look at a stored primitive's type and name and
    // never render it.
    void storePrimitive(const std::string& key) {
        blocks.addPrimitive(key, std::make_shared<const sic::Frame>(sic::Frame{}));
    }
};

// Runs f with standard output captured, replaces out with the captured text and returns f's
// result. f must return a value, which is held until the capture has ended. GoogleTest allows one
// capture of standard output at a time, so calls to printing can't be nested; two conversions that
// belong together go into one f.
template <class F>
auto printing(std::string& out, F f) {
    ::testing::internal::CaptureStdout();
    auto result = f();
    out = ::testing::internal::GetCapturedStdout();
    return result;
}

// Builds an effect description that has a slidesKey; static effects use the plain constructor and
// leave it null. Arguments left out stay nullopt and nothing here checks that they fit together,
// so a case can describe an "Envelope" without an envelope or an "LFO" without a period.
EffectDescription slide(std::string key, FloatList values, std::string slidesKey,
                        std::optional<FloatList> target = std::nullopt,
                        std::optional<sic::Envelope> envelope = std::nullopt,
                        std::optional<PeriodDuration> period = std::nullopt) {
    EffectDescription d(std::move(key), std::move(values));
    d.slidesKey = std::move(slidesKey);
    d.targetValues = std::move(target);
    d.envelope = envelope;
    d.periodDuration = period;
    return d;
}

std::string calledLine(const std::string& rest) { return "EffectDescription.toEffect called with " + rest + "\n"; }

// Checks both what toEffect returns and everything it prints. A case with Kind::None expects a
// null result, and its type and value are not looked at. The call line is expected even when
// nothing can be built.
TEST_F(Conversions, ToEffectBuildsStaticEffectsAndSlidesAndPrintsEveryCall) {
    storeEffect("plug");
    storeEffect("SlideableGain");  // never reached: the built-in key matches first

    enum class Kind { None, Static, Envelope, Lfo };
    struct Case {
        EffectDescription description;
        Kind kind;
        const std::type_info* type;  // of the static effect, or of the slide's slideable
        // For a slide this comes from targetValues when they are present: values {0.1} with
        // targets {0.7} gives 0.7. An empty target list still counts as present, so
        // SlideableFormantShift with values {0.2} and targets {} gets the default 1.0. With null
        // targets the slide uses values.
        sic::SlideValue value;
        std::string printed;
    };
    const sic::Envelope envelope{10.0f, 20.0f, 0.5f, 30.0f};
    const std::string envelopeText = "Envelope(attack=10.0, decay=20.0, sustain=0.5, release=30.0)";
    // Short lists are completed with defaults and long ones cut: a filter given {30} becomes 30
    // and 0, one given {} becomes 50 and 0, and a gain given {0.3, 9} keeps 0.3. Case matters in
    // slidesKey, so "envelope" builds nothing. An LFO whose slideable is found prints its second
    // line even if the missing period then makes the result null. SlideableLogicBias builds
    // nothing as a static effect, yet works as the slideable of an LFO.
    const Case cases[] = {
        {EffectDescription("SlideableGain", {}), Kind::Static, &typeid(sic::StaticGainEffect), 1.0f,
         calledLine("slideableKey SlideableGain, slidesKey null, values [], targetValues null, envelope null, "
                    "periodDuration null")},
        {EffectDescription("SlideableGain", {0.3f, 9.0f}), Kind::Static, &typeid(sic::StaticGainEffect), 0.3f,
         calledLine("slideableKey SlideableGain, slidesKey null, values [0.3, 9.0], targetValues null, envelope null, "
                    "periodDuration null")},
        {EffectDescription("SlideableFilterValues", {30.0f}), Kind::Static, &typeid(sic::StaticFilterEffect),
         sic::FilterValues{30.0f, 0.0f},
         calledLine("slideableKey SlideableFilterValues, slidesKey null, values [30.0], targetValues null, envelope "
                    "null, periodDuration null")},
        {EffectDescription("SlideableFilterValues", {}), Kind::Static, &typeid(sic::StaticFilterEffect),
         sic::FilterValues{50.0f, 0.0f},
         calledLine("slideableKey SlideableFilterValues, slidesKey null, values [], targetValues null, envelope null, "
                    "periodDuration null")},
        {EffectDescription("SlideablePhaseDelay", {1.0E7f}), Kind::Static, &typeid(sic::StaticPhaseDelayEffect),
         sic::PhaseDelay{1.0E7f, 1.0f, 0.5f},
         calledLine("slideableKey SlideablePhaseDelay, slidesKey null, values [1.0E7], targetValues null, envelope "
                    "null, periodDuration null")},
        {EffectDescription("plug", {2.0f, 3.0f}), Kind::Static, &typeid(sic::StaticUserDefinedEffect),
         FloatList{2.0f, 3.0f},
         calledLine("slideableKey plug, slidesKey null, values [2.0, 3.0], targetValues null, envelope null, "
                    "periodDuration null")},
        {EffectDescription("SlideableLogicBias", {0.2f}), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey SlideableLogicBias, slidesKey null, values [0.2], targetValues null, envelope null, "
                    "periodDuration null")},
        {EffectDescription("nope", {}), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey nope, slidesKey null, values [], targetValues null, envelope null, periodDuration "
                    "null")},
        {slide("SlideableGain", {0.2f}, "Envelope", std::nullopt, envelope), Kind::Envelope,
         &typeid(sic::SlideableGain), 0.2f,
         calledLine("slideableKey SlideableGain, slidesKey Envelope, values [0.2], targetValues null, envelope " +
                    envelopeText + ", periodDuration null")},
        {slide("SlideableFormantShift", {0.2f}, "Envelope", FloatList{}, envelope), Kind::Envelope,
         &typeid(sic::SlideableFormantShift), 1.0f,
         calledLine("slideableKey SlideableFormantShift, slidesKey Envelope, values [0.2], targetValues [], "
                    "envelope " +
                    envelopeText + ", periodDuration null")},
        {slide("SlideableGain", {0.2f}, "envelope", std::nullopt, envelope), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey SlideableGain, slidesKey envelope, values [0.2], targetValues null, envelope " +
                    envelopeText + ", periodDuration null")},
        {slide("SlideableGain", {0.2f}, "Envelope"), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey SlideableGain, slidesKey Envelope, values [0.2], targetValues null, envelope null, "
                    "periodDuration null")},
        {slide("SlideableGain", {}, "LFO"), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey SlideableGain, slidesKey LFO, values [], targetValues null, envelope null, "
                    "periodDuration null") +
             "parsed LFO effect with periodDuration null\n"},
        {slide("SlideableLogicBias", {0.1f}, "LFO", FloatList{0.7f}, std::nullopt, PeriodDuration::QUARTER), Kind::Lfo,
         &typeid(sic::SlideableLogicBias), 0.7f,
         calledLine("slideableKey SlideableLogicBias, slidesKey LFO, values [0.1], targetValues [0.7], envelope null, "
                    "periodDuration QUARTER") +
             "parsed LFO effect with periodDuration QUARTER\n"},
        {slide("SlideableSummandWeights", {}, "LFO", FloatList{0.25f, 0.75f}, std::nullopt, PeriodDuration::DOUBLE),
         Kind::Lfo, &typeid(sic::SlideableSummandWeights), FloatList{0.25f, 0.75f},
         calledLine("slideableKey SlideableSummandWeights, slidesKey LFO, values [], targetValues [0.25, 0.75], "
                    "envelope null, periodDuration DOUBLE") +
             "parsed LFO effect with periodDuration DOUBLE\n"},
        {slide("plug", {4.0f}, "LFO", std::nullopt, std::nullopt, PeriodDuration::EIGHTH), Kind::Lfo,
         &typeid(sic::UserDefinedTypedSlideable), FloatList{4.0f},
         calledLine("slideableKey plug, slidesKey LFO, values [4.0], targetValues null, envelope null, "
                    "periodDuration EIGHTH") +
             "parsed LFO effect with periodDuration EIGHTH\n"},
        // No slideable, so nothing more is printed.
        {slide("nope", {}, "LFO", std::nullopt, std::nullopt, PeriodDuration::HALF), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey nope, slidesKey LFO, values [], targetValues null, envelope null, periodDuration "
                    "HALF")},
        {slide("SlideableGain", {}, "Wobble", std::nullopt, envelope, PeriodDuration::HALF), Kind::None, nullptr, 0.0f,
         calledLine("slideableKey SlideableGain, slidesKey Wobble, values [], targetValues null, envelope " +
                    envelopeText + ", periodDuration HALF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(codec::json::textForm(c.description));
        std::string printed;
        const auto effect = printing(printed, [&] { return toEffect(c.description, blocks); });
        EXPECT_EQ(printed, c.printed);
        switch (c.kind) {
            case Kind::None: EXPECT_EQ(effect, nullptr); break;
            case Kind::Static: {
                const auto* parameter = dynamic_cast<const sic::UnboundParameter*>(effect.get());
                ASSERT_NE(parameter, nullptr);
                // typeid on the dereferenced pointer gives the object's actual class, so a class
                // derived from the expected one would not pass.
                EXPECT_EQ(typeid(*parameter), *c.type);
                EXPECT_EQ(parameter->slideableValue().slideableKey(), c.description.slideableKey);
                EXPECT_EQ(parameter->slideableValue().value(), c.value);
                break;
            }
            case Kind::Envelope:
            case Kind::Lfo: {
                // Both moving kinds share the Slides base, which gives access to the slideable.
                // The slideable is therefore checked once below, and only the envelope or the
                // period is checked per kind.
                const auto* s = dynamic_cast<const sic::Slides*>(effect.get());
                ASSERT_NE(s, nullptr);
                if (c.kind == Kind::Envelope) {
                    ASSERT_NE(dynamic_cast<const sic::EnvelopeEffect*>(s), nullptr);
                    EXPECT_EQ(dynamic_cast<const sic::EnvelopeEffect*>(s)->envelope(), *c.description.envelope);
                } else {
                    ASSERT_NE(dynamic_cast<const sic::LFOEffect*>(s), nullptr);
                    EXPECT_EQ(dynamic_cast<const sic::LFOEffect*>(s)->periodDuration(), *c.description.periodDuration);
                }
                EXPECT_EQ(typeid(s->slideable()), *c.type);
                EXPECT_EQ(s->slideable().slideableKey(), c.description.slideableKey);
                EXPECT_EQ(s->slideable().value(), c.value);
                break;
            }
        }
    }

    // A transformation parameter key is an effect only as a stored plugin.
    storeEffect("SlideableLogicBias");
    std::string printed;
    // The table above expects null for this same description, so the key must be stored after the
    // loop. Once stored, it is found as a plugin and gives a StaticUserDefinedEffect.
    const auto plugin =
        printing(printed, [&] { return toEffect(EffectDescription("SlideableLogicBias", {0.2f}), blocks); });
    EXPECT_EQ(typeid(*plugin), typeid(sic::StaticUserDefinedEffect));
}

// Builds a node that has only a transformation, checks its engine class, then describes the node
// again. Describing it back is what reveals the defaults, since the input list may be empty.
TEST_F(Conversions, ToNodeBuildsTransformationsFromTheirParameterValues) {
    storeTransformation("ut");
    storeTransformation("Sum");  // never reached: the built-in key matches first
    struct Case {
        TransformationDescription description;
        const std::type_info* type;  // null: no transformation
        std::int32_t n;              // Sum and Ring only
        std::optional<TransformationDescription> describedBack;
    };
    // The given parameter key decides nothing here: "whatever" on Sum comes back as
    // SlideableSummandWeights, and "other" on the stored "ut" comes back as "ut". Sum and Ring
    // take n from the number of values, so {0.2, 0.3, 0.5} gives 3, while {} gives 2, with 0.5
    // each for Sum and 1.0 each for Ring. Comparator keeps the first of {0.9, 4.0}, and
    // Horterpolate drops its parameter. The lower-case key "sum" finds nothing.
    const Case cases[] = {
        {{"Sum", {"", {}}},
         &typeid(sic::Sum),
         2,
         TransformationDescription{"Sum", {"SlideableSummandWeights", {0.5f, 0.5f}}}},
        {{"Sum", {"whatever", {0.2f, 0.3f, 0.5f}}},
         &typeid(sic::Sum),
         3,
         TransformationDescription{"Sum", {"SlideableSummandWeights", {0.2f, 0.3f, 0.5f}}}},
        {{"FM", {"SlideableModulationDepth", {2.5f}}},
         &typeid(sic::FM),
         0,
         TransformationDescription{"FM", {"SlideableModulationDepth", {2.5f}}}},
        {{"FM", {"", {}}}, &typeid(sic::FM), 0, TransformationDescription{"FM", {"SlideableModulationDepth", {1.0f}}}},
        {{"Ring", {"", {}}},
         &typeid(sic::Ring),
         2,
         TransformationDescription{"Ring", {"SlideableRingFactorExponents", {1.0f, 1.0f}}}},
        {{"Ring", {"", {0.5f, 2.0f, 1.5f}}},
         &typeid(sic::Ring),
         3,
         TransformationDescription{"Ring", {"SlideableRingFactorExponents", {0.5f, 2.0f, 1.5f}}}},
        {{"Shape", {"", {}}},
         &typeid(sic::Shape),
         0,
         TransformationDescription{"Shape", {"SlideableShapeDepth", {1.0f}}}},
        {{"Shape", {"SlideableShapeDepth", {0.25f}}},
         &typeid(sic::Shape),
         0,
         TransformationDescription{"Shape", {"SlideableShapeDepth", {0.25f}}}},
        {{"Comparator", {"", {0.9f, 4.0f}}},
         &typeid(sic::Comparator),
         0,
         TransformationDescription{"Comparator", {"SlideableLogicBias", {0.9f}}}},
        {{"Comparator", {"", {}}},
         &typeid(sic::Comparator),
         0,
         TransformationDescription{"Comparator", {"SlideableLogicBias", {0.5f}}}},
        {{"Horterpolate", {"SlideableGain", {1.0f}}},
         &typeid(sic::Horterpolate),
         0,
         TransformationDescription{"Horterpolate", {"", {}}}},
        {{"Verterpolate", {"", {}}},
         &typeid(sic::Verterpolate),
         0,
         TransformationDescription{"Verterpolate", {"", {}}}},
        {{"ut", {"ut", {}}}, &typeid(sic::UserDefinedTransformation), 0, TransformationDescription{"ut", {"ut", {}}}},
        {{"ut", {"other", {0.1f}}},
         &typeid(sic::UserDefinedTransformation),
         0,
         TransformationDescription{"ut", {"ut", {0.1f}}}},
        {{"sum", {"", {}}}, nullptr, 0, std::nullopt},
        {{"", {"", {}}}, nullptr, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(codec::json::textForm(c.description));
        NodeDescription d;
        d.transformation = c.description;
        const sic::Node node = toNode(d, blocks);
        if (!c.type) {
            EXPECT_EQ(node.imageOf, nullptr);
        } else {
            ASSERT_NE(node.imageOf, nullptr);
            EXPECT_EQ(typeid(*node.imageOf), *c.type);
        }
        // dynamic_cast gives null for another class and for a null imageOf, so this check and the
        // two after it run just for the cases they concern.
        if (const auto* sum = dynamic_cast<const sic::Sum*>(node.imageOf.get())) {
            EXPECT_EQ(sum->n(), c.n);
        }
        if (const auto* ring = dynamic_cast<const sic::Ring*>(node.imageOf.get())) {
            EXPECT_EQ(ring->n(), c.n);
        }
        if (const auto* hort = dynamic_cast<const sic::Horterpolate*>(node.imageOf.get())) {
            EXPECT_TRUE(hort->boundParameters().empty());
        }
        EXPECT_EQ(toDescription(node).transformation, c.describedBack);
    }
    // The table expects an empty list back for "ut", which does not show what the engine object
    // holds. Looking at the object itself shows that an empty list has become nullopt.
    NodeDescription noValues;
    noValues.transformation = TransformationDescription{"ut", {"ut", {}}};
    EXPECT_EQ(dynamic_cast<const sic::UserDefinedTransformation&>(*toNode(noValues, blocks).imageOf).boundValues(),
              std::nullopt);
}

// Checks that a part which can't be built does not stop the rest of the node: it is left out, and
// what remains keeps its order.
TEST_F(Conversions, ToNodeKeepsWhatCanBeBuiltInOrder) {
    storePrimitive("mine");
    // Of the four effects two survive: "gone" is not stored, and the slidesKey "envelope" in lower
    // case matches no kind. The time skew stays at index 0 and the gain moves from index 3 to
    // index 1.
    const auto nodeWith = [](std::string primitive) {
        NodeDescription d;
        d.primitive = PrimitiveDescription{std::move(primitive)};
        d.effects = {EffectDescription("SlideableTimeSkew", {0.2f}), EffectDescription("gone", {}),
                     slide("SlideableGain", {}, "envelope"), EffectDescription("SlideableGain", {0.5f})};
        d.children = {NodeDescription{}, NodeDescription{}};
        return d;
    };
    struct Case {
        std::string primitive;
        const std::type_info* type;
    };
    const Case cases[] = {{"Sine", &typeid(sic::Sine)},
                          {"Triangle", &typeid(sic::Triangle)},
                          {"mine", &typeid(sic::UserPrimitive)},
                          {"sine", nullptr},
                          {"gone", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitive);
        std::string printed;
        const sic::Node node = printing(printed, [&] { return toNode(nodeWith(c.primitive), blocks); });
        if (!c.type) {
            EXPECT_EQ(node.primitive, nullptr);
        } else {
            ASSERT_NE(node.primitive, nullptr);
            EXPECT_EQ(typeid(*node.primitive), *c.type);
            EXPECT_EQ(node.primitive->getName(), c.primitive);
        }
        // The size is asserted before the elements are indexed. These checks run for a primitive
        // that was not found as well, since effects and children do not depend on it.
        ASSERT_EQ(node.effects.size(), 2u);
        EXPECT_NE(dynamic_cast<const sic::StaticTimeSkewEffect*>(node.effects[0].get()), nullptr);
        EXPECT_NE(dynamic_cast<const sic::StaticGainEffect*>(node.effects[1].get()), nullptr);
        EXPECT_EQ(node.children.size(), 2u);
        EXPECT_EQ(node.imageOf, nullptr);
    }
    // A node left with neither block converts, and only rendering refuses it.
    std::string printed;
    const sic::Node empty =
        printing(printed, [&] { return toNode(codec::json::decode<NodeDescription>("{}"), blocks); });
    EXPECT_THROW(sic::createInstrumentFromDiagram(empty), std::invalid_argument);
}

// A trip through a node turns a loosely filled description into its full form, the one
// toDescription writes.
TEST_F(Conversions, DescriptionsNormaliseThroughANode) {
    storeEffect("plug");
    NodeDescription d;
    d.primitive = PrimitiveDescription{"Saw"};
    // The phase delay {0.25} is filled to {0.25, 1.0, 0.5}, the gain {0.5, 7.0} is cut to {0.5},
    // and "plug" stays because it is stored. SlideableShapeDepth is a transformation's parameter
    // and no stored plugin, so it disappears. The slide loses its values {9.0}, since its
    // slideable holds one value, taken from the target: {30.0} filled to {30.0, 0.0}.
    d.effects = {EffectDescription("SlideablePhaseDelay", {0.25f}), EffectDescription("SlideableGain", {0.5f, 7.0f}),
                 slide("SlideableFilterValues", {9.0f}, "Envelope", FloatList{30.0f}, sic::Envelope{1, 2, 0.5f, 3}),
                 EffectDescription("plug", {}), EffectDescription("SlideableShapeDepth", {0.5f})};
    NodeDescription expected;
    expected.primitive = d.primitive;
    // The slide's one value is written twice, as values and as targetValues, so converting this
    // result again would choose the same value.
    expected.effects = {
        EffectDescription("SlideablePhaseDelay", {0.25f, 1.0f, 0.5f}), EffectDescription("SlideableGain", {0.5f}),
        slide("SlideableFilterValues", {30.0f, 0.0f}, "Envelope", FloatList{30.0f, 0.0f}, sic::Envelope{1, 2, 0.5f, 3}),
        EffectDescription("plug", {})};
    std::string printed;
    EXPECT_EQ(printing(printed, [&] { return toDescription(toNode(d, blocks)); }), expected);
}

// Starts from engine objects made by hand, so the describing direction is tested without a lookup
// in the store.
TEST_F(Conversions, DescribingAPluginEffectAndTransformationKeepsTheirKeys) {
    sic::Node node;
    node.imageOf = std::make_shared<const sic::UserDefinedTransformation>("t", FloatList{0.5f});
    node.effects = {
        std::make_shared<const sic::StaticUserDefinedEffect>("e", FloatList{1.0f, 2.0f}),
        std::make_shared<const sic::LFOEffect>(
            std::make_shared<const sic::UserDefinedTypedSlideable>("e", FloatList{3.0f}), PeriodDuration::WHOLE)};
    const NodeDescription d = toDescription(node);
    EXPECT_EQ(d.transformation, (TransformationDescription{"t", {"t", {0.5f}}}));
    ASSERT_EQ(d.effects.size(), 2u);
    EXPECT_EQ(d.effects[0], EffectDescription("e", {1.0f, 2.0f}));
    EXPECT_EQ(d.effects[1], slide("e", {3.0f}, "LFO", FloatList{3.0f}, std::nullopt, PeriodDuration::WHOLE));

    // Without their plugins stored they do not come back.
    std::string printed;
    // This test stores nothing, so toNode can't find "t" or "e". It leaves them out without
    // throwing.
    const sic::Node back = printing(printed, [&] { return toNode(d, blocks); });
    EXPECT_EQ(back.imageOf, nullptr);
    EXPECT_TRUE(back.effects.empty());
}

// Generated diagrams hold only what descriptions carry, so describing one,
// rebuilding it and describing it again changes nothing, JSON included.
TEST_F(Conversions, GeneratedDiagramsSurviveTheRoundTrip) {
    sic::GeneratorConfiguration configuration = sic::GeneratorConfiguration::makeDefault();
    configuration.alwaysUse.effects = {"SlideableSlewRate"};
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        // The seed has to be set before the diagram is generated, so that the number in the
        // failure trace belongs to that diagram.
        sic::random::setSeed(seed);
        std::string printed;
        const NodeDescription d =
            printing(printed, [&] { return toDescription(sic::generateConfiguredDiagram(configuration, blocks)); });
        // The store is empty in this test, so a generated key that is not built in would be
        // dropped here and make the comparison below fail.
        const NodeDescription again = printing(printed, [&] { return toDescription(toNode(d, blocks)); });
        ASSERT_EQ(again, d);
        // Equality covers the float lists too, so the JSON text has to carry the floats without
        // loss.
        ASSERT_EQ(codec::json::decode<NodeDescription>(codec::json::encode(d)), d);
    }
}

}  // namespace
}  // namespace model
