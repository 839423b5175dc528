/*
 * Tests the JSON form, equality, hash and text form of descriptions, and the JSON form of tree
 * builder macros. Two tables decode a text as a given type, encode the result and compare it with
 * the expected output, so one row checks reading and writing together. A text that must be
 * rejected expects nullopt, which reencode returns when the codec throws DecodeError. The other
 * tests check that order counts in comparisons, that hash and text form follow fixed rules, and
 * that nesting depth has a limit.
 */
#include "model/Descriptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "model/TreeBuilderMacro.hpp"

namespace model {
namespace {

// Decodes as T and encodes again; nullopt when decoding fails.
template <class T>
std::optional<std::string> reencode(std::string_view text) {
    try {
        // Only DecodeError is turned into nullopt. Another exception leaves the function and fails
        // the test, so it can't pass for a rejected document.
        return codec::json::encode(codec::json::decode<T>(text));
    } catch (const codec::json::DecodeError&) {
        return std::nullopt;
    }
}

// Absent keys are written out as null or as an empty list, and in this order, so the comparison
// with the encoded text is exact.
constexpr const char* EMPTY_NODE = R"({"children":[],"transformation":null,"primitive":null,"effects":[]})";

TEST(Descriptions, DecodeAndWriteEveryKey) {
    struct Case {
        const char* label;
        // Holds reencode for one type, which lets rows for nodes, effects, transformations,
        // diagrams and instruments share one table.
        std::function<std::optional<std::string>(std::string_view)> reencode;
        const char* input;
        std::optional<std::string> written;  // nullopt: the document fails to decode
    };
    const std::string sine = R"({"children":[],"transformation":null,"primitive":{"key":"Sine"},"effects":[]})";
    // Keys are written in a fixed order whatever the input's order: a diagram read as node, name,
    // id comes out as id, name, node. Unknown keys are skipped at any depth, but a missing
    // required key rejects the document. A list that may be absent may still not be null, as
    // "children" shows. For instruments the type decides which keys count, so a Sampler given a
    // node loses it, while a Standard without one is rejected.
    const Case cases[] = {
        {"empty node", reencode<NodeDescription>, "{}", EMPTY_NODE},
        {"static effect", reencode<EffectDescription>, R"({"slideableKey":"SlideableGain","values":[0.5]})",
         R"({"slideableKey":"SlideableGain","values":[0.5],"slidesKey":null,"targetValues":null,"envelope":null,"periodDuration":null})"},
        {"effect without values", reencode<EffectDescription>, R"({"slideableKey":"SlideableGain"})", std::nullopt},
        {"period in capitals", reencode<EffectDescription>,
         R"({"slideableKey":"k","values":[],"slidesKey":"LFO","periodDuration":"QUARTER"})",
         R"({"slideableKey":"k","values":[],"slidesKey":"LFO","targetValues":null,"envelope":null,"periodDuration":"QUARTER"})"},
        {"period in lower case", reencode<EffectDescription>,
         R"({"slideableKey":"k","values":[],"periodDuration":"quarter"})", std::nullopt},
        {"envelope lacking a key", reencode<EffectDescription>,
         R"({"slideableKey":"k","values":[],"envelope":{"attack":1,"decay":2,"sustain":0.5}})", std::nullopt},
        {"transformation without its parameter", reencode<TransformationDescription>, R"({"key":"Sum"})", std::nullopt},
        {"transformation with a null parameter", reencode<TransformationDescription>,
         R"({"key":"Sum","boundParameter":null})", std::nullopt},
        {"parameter without values", reencode<TransformationDescription>,
         R"({"key":"Sum","boundParameter":{"slideableKey":""}})", std::nullopt},
        {"unknown keys at any level", reencode<NodeDescription>,
         R"({"x":1,"children":[{"primitive":{"key":"Sine","y":[]}}],"z":null})",
         R"({"children":[)" + sine + R"(],"transformation":null,"primitive":null,"effects":[]})"},
        {"null children", reencode<NodeDescription>, R"({"children":null})", std::nullopt},
        {"diagram without node", reencode<DiagramDescription>, R"({"id":"a","name":"b"})", std::nullopt},
        {"diagram", reencode<DiagramDescription>, R"({"node":{},"name":"b","id":"a"})",
         std::string(R"({"id":"a","name":"b","node":)") + EMPTY_NODE + "}"},
        {"standard instrument", reencode<InstrumentDescription>, R"({"id":"i","name":"n","node":{},"type":"Standard"})",
         std::string(R"({"type":"Standard","id":"i","name":"n","node":)") + EMPTY_NODE + "}"},
        {"sampler with a node", reencode<InstrumentDescription>, R"({"type":"Sampler","id":"c","name":"n","node":{}})",
         R"({"type":"Sampler","id":"c","name":"n"})"},
        {"one-shot", reencode<InstrumentDescription>, R"({"type":"OneShot","id":"c","name":"n"})",
         R"({"type":"OneShot","id":"c","name":"n"})"},
        {"standard without node", reencode<InstrumentDescription>, R"({"type":"Standard","id":"i","name":"n"})",
         std::nullopt},
        {"instrument without type", reencode<InstrumentDescription>, R"({"id":"c","name":"n"})", std::nullopt},
        {"instrument of no kind", reencode<InstrumentDescription>, R"({"type":"Mix","id":"c","name":"n"})",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reencode(c.input), c.written) << c.label;
}

TEST(Descriptions, CompareAndHashByValueInOrder) {
    const auto effect = [](std::string key) { return EffectDescription(std::move(key), {0.5f}); };
    NodeDescription a;
    // The two children differ, as do the two effects below, so that swapping them gives a
    // different value.
    a.children = {NodeDescription{}, NodeDescription{{}, std::nullopt, PrimitiveDescription{"Saw"}, {}}};
    a.transformation = TransformationDescription{"Sum", {"SlideableSummandWeights", {0.5f, 0.5f}}};
    a.effects = {effect("SlideableGain"), effect("SlideableTimeSkew")};
    // Going through JSON gives a separate object with equal content, so equality and hash can't
    // rest on identity.
    const NodeDescription same = codec::json::decode<NodeDescription>(codec::json::encode(a));
    EXPECT_EQ(same, a);
    EXPECT_EQ(codec::json::hashOf(same), codec::json::hashOf(a));

    NodeDescription childrenSwapped = a;
    std::swap(childrenSwapped.children[0], childrenSwapped.children[1]);
    NodeDescription effectsSwapped = a;
    std::swap(effectsSwapped.effects[0], effectsSwapped.effects[1]);
    EXPECT_NE(childrenSwapped, a);
    EXPECT_NE(effectsSwapped, a);
    EXPECT_NE(codec::json::hashOf(childrenSwapped), codec::json::hashOf(a));

    // 31 × h + hash(field), from 0; a string is 31 × h + unit over its UTF-16 units.
    EXPECT_EQ(codec::json::hashOf(PrimitiveDescription{"Sine"}), 2577069u);
    // An empty list hashes to 1 and a null to 0, so the four fields give 1, then 31, then 961,
    // then 31 × 961 + 1 = 29792. For "Sine" above, the units 83, 105, 110 and 101 give 83, 2678,
    // 83128 and 2577069, and a record with one field has that field's hash.
    EXPECT_EQ(codec::json::hashOf(NodeDescription{}), 31u * 31u * 31u * 1u + 1u);  // two empty lists, two nulls
}

TEST(Descriptions, TextFormsNameTheRecordAndItsFields) {
    EXPECT_EQ(codec::json::textForm(NodeDescription{}),
              "NodeDescription(children=[], transformation=null, primitive=null, effects=[])");
    EffectDescription slide("SlideableGain", {0.3f, 9.0f});
    slide.slidesKey = "Envelope";
    slide.envelope = engine::StandardInstrumentConstruction::Envelope{10.0f, 20.0f, 0.5f, 30.0f};
    EXPECT_EQ(codec::json::textForm(slide),
              "EffectDescription(slideableKey=SlideableGain, values=[0.3, 9.0], slidesKey=Envelope, targetValues=null, "
              "envelope=Envelope(attack=10.0, decay=20.0, sustain=0.5, release=30.0), periodDuration=null)");
    // An instrument is printed under the name of its kind, not as InstrumentDescription.
    EXPECT_EQ(codec::json::textForm(InstrumentDescription{InstrumentDescriptionKind::Sampler{"c", "n"}}),
              "Sampler(id=c, name=n)");
    EXPECT_EQ(codec::json::textForm(InstrumentDescription{InstrumentDescriptionKind::OneShot{"c", "n"}}),
              "OneShot(id=c, name=n)");
    // rfind with position 0 can match only at the start, so this checks the beginning of the text
    // and leaves the node's own form to the check above.
    EXPECT_EQ(codec::json::textForm(InstrumentDescription{InstrumentDescriptionKind::Standard{"i", "n", {}}})
                  .rfind("Standard(id=i, name=n, node=NodeDescription(", 0),
              0u);
    EXPECT_EQ(idOf(InstrumentDescription{InstrumentDescriptionKind::OneShot{"c", "n"}}), "c");
}

// Nesting is bounded by the codec: deeper documents fail to decode instead
// of exhausting the stack anywhere further on.
TEST(Descriptions, DepthIsBoundedByTheCodecsNestingLimit) {
    // Wraps an empty node in the given number of parents: 2 gives
    // {"children":[{"children":[{}]}]}. Each level adds an object and an array, so 200 levels make
    // 401 containers inside one another and 300 make 601.
    const auto nested = [](int levels) {
        std::string text;
        for (int k = 0; k < levels; ++k) text += R"({"children":[)";
        text += "{}";
        for (int k = 0; k < levels; ++k) text += "]}";
        return text;
    };
    EXPECT_NO_THROW(codec::json::decode<NodeDescription>(nested(200)));
    EXPECT_THROW(codec::json::decode<NodeDescription>(nested(300)), codec::json::DecodeError);
    // Macro nodes are a type of their own, so the limit is checked for them separately.
    EXPECT_NO_THROW(codec::json::decode<TreeBuilderMacroNodeDescription>(nested(200)));
    EXPECT_THROW(codec::json::decode<TreeBuilderMacroNodeDescription>(nested(300)), codec::json::DecodeError);
}

TEST(TreeBuilderMacros, NodesHaveTheDiagramKeysAndATerminus) {
    struct Case {
        const char* label;
        const char* input;
        std::optional<std::string> written;
    };
    // The input leaf has no terminus, and false is written for it.
    const std::string sineLeaf =
        R"({"children":[],"transformation":null,"primitive":{"key":"Sine"},"effects":[],"terminus":false})";
    // An absent terminus, children or effects gets a default, but an explicit null for one of them
    // rejects the macro. An empty id or name is accepted, while a missing id or a null name is
    // not. A node may carry a transformation and a primitive together, and both are written back.
    const Case cases[] = {
        {"a leaf written in full", R"({"id":"","name":"M","node":{"primitive":{"key":"Sine"}}})",
         R"({"id":"","name":"M","node":)" + sineLeaf + "}"},
        {"an empty node", R"({"id":"a","name":"","node":{}})",
         R"({"id":"a","name":"","node":{"children":[],"transformation":null,"primitive":null,"effects":[],"terminus":false}})"},
        {"terminus with children, both blocks",
         R"({"id":"a","name":"M","node":{"terminus":true,"children":[{"primitive":{"key":"Sine"}}],"primitive":{"key":"Saw"},"transformation":{"key":"FM","boundParameter":{"slideableKey":"","values":[]}}}})",
         R"({"id":"a","name":"M","node":{"children":[)" + sineLeaf +
             R"(],"transformation":{"key":"FM","boundParameter":{"slideableKey":"","values":[]}},"primitive":{"key":"Saw"},"effects":[],"terminus":true}})"},
        {"null children", R"({"id":"a","name":"M","node":{"children":null}})", std::nullopt},
        {"null effects", R"({"id":"a","name":"M","node":{"effects":null}})", std::nullopt},
        {"null terminus", R"({"id":"a","name":"M","node":{"terminus":null}})", std::nullopt},
        {"no id", R"({"name":"M","node":{}})", std::nullopt},
        {"null name", R"({"id":"a","name":null,"node":{}})", std::nullopt},
        {"transformation without parameter", R"({"id":"a","name":"M","node":{"transformation":{"key":"FM"}}})",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(reencode<TreeBuilderMacro>(c.input), c.written) << c.label;
}

}  // namespace
}  // namespace model
