/*
 * Checks how the whole server state is read from and written to JSON, alone and wrapped in its
 * response. A sample tree is encoded once, and the tests then cut keys out of that text or insert
 * foreign ones before decoding it again. Results are compared by encoding them once more, so the
 * comparison is on text and does not rely on the identity of the shared elements. Adding or moving
 * a key of the tree changes the counts and positions used here.
 */
#include "api/SharedModels/ServerTree.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/JsonMembers.hpp"

namespace {

using testsupport::JsonMember;
using testsupport::jsonMembers;
using testsupport::jsonObject;

// Moves a value into a shared pointer to const, the form in which the tree holds its elements.
template <class T>
std::shared_ptr<const T> shared(T value) {
    return std::make_shared<const T>(std::move(value));
}

// Every element away from its default, so a key that is dropped shows.
api::ServerTree sampleTree() {
    api::ServerTree tree;
    api::tree::Collection collection;
    collection.insertOrAssign("m2", reporters::CollectionMemberDescriptionKind::Sampler{"m2", "S", "m2"});
    tree.collection = shared(std::move(collection));
    reporters::VoiceSnapshot voice;
    voice.voiceIndex = 2;
    voice.instrumentCacheId = "default_saw";
    voice.instrumentName = "Saw";
    tree.voiceSnapshots = shared(api::tree::VoiceSnapshots{voice});
    // Decoded from JSON because that is shorter than building a node by hand; keys the node leaves
    // out take their defaults.
    tree.treeBuilderMacros = shared(codec::json::decode<api::tree::TreeBuilderMacros>(
        R"({"x":{"id":"x","name":"M","node":{"primitive":{"key":"Sine"}}}})"));
    api::tree::ControlMapping mapping;
    mapping.masterAddress = "10.0.0.2";
    tree.controlMapping = shared(mapping);
    api::tree::CursorState cursors;
    cursors.cursoredVoiceIndex = 3;
    tree.cursorState = shared(cursors);
    tree.learnedTrigger = shared(api::tree::LearnedTrigger{platform::KeyboardKeyTrigger{"30"}});
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = 9;
    tree.generatorConfiguration = shared(configuration);
    // One occupied and one empty slot, so both a present and a null mix id appear in the text.
    tree.mixVoices = shared(api::tree::MixVoices{{0, "m1"}, {1, std::nullopt}});
    return tree;
}

TEST(ServerTree, TheFirstSevenKeysAreRequiredTheLastEightTakeTheirDefaults) {
    const api::ServerTree sample = sampleTree();
    const auto members = jsonMembers(codec::json::encode(sample));
    ASSERT_EQ(members.size(), 15u);
    // Relies on the encoder writing keys in declaration order, so the first seven members are the
    // required ones.
    const std::vector<JsonMember> firstSeven(members.begin(), members.begin() + 7);

    // Copying two elements is enough: the other five required ones are left at their defaults in
    // the sample.
    api::ServerTree expected;  // the sample's first seven, defaults after them
    expected.collection = sample.collection;
    expected.voiceSnapshots = sample.voiceSnapshots;
    const std::string defaulted = codec::json::encode(expected);
    // The comma in this pattern and the closing brace in the next one pin position too:
    // learnedTrigger is not last, and mixes and mixVoices end the object.
    EXPECT_NE(defaulted.find(R"("learnedTrigger":null,)"), std::string::npos);
    EXPECT_NE(defaulted.find(R"("mixes":{},"mixVoices":[]})"), std::string::npos);

    EXPECT_EQ(codec::json::encode(codec::json::decode<api::ServerTree>(jsonObject(firstSeven))), defaulted);
    const auto response = codec::json::decode<api::ServerTreeResponse>(R"({"isSuccessful":true,"serverTree":)" +
                                                                       jsonObject(firstSeven) + R"(,"error":null})");
    // Stops the test here if the tree is absent, since the next line dereferences it.
    ASSERT_TRUE(response.serverTree);
    EXPECT_EQ(codec::json::encode(*response.serverTree), defaulted);

    // Removes one required key at a time and leaves the other fourteen, so k = 0 drops only the
    // first member and the failure can be laid to it.
    for (std::size_t k = 0; k < 7; ++k) {
        std::vector<JsonMember> without = members;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(k));
        const std::string text = jsonObject(without);
        EXPECT_THROW(codec::json::decode<api::ServerTree>(text), codec::json::DecodeError) << members[k].key;
        EXPECT_THROW(codec::json::decode<api::ServerTreeResponse>(R"({"isSuccessful":true,"serverTree":)" + text + "}"),
                     codec::json::DecodeError)
            << members[k].key;
    }
}

TEST(ServerTree, UnknownKeysAreSkippedAtEveryLevel) {
    const std::string text = codec::json::encode(sampleTree());
    struct Case {
        std::string where;
        std::string anchor;  // the unknown key goes just before it
    };
    // The anchors rely on values set in sampleTree, such as cursoredVoiceIndex 3 and meanDepth 9,
    // to single out the intended object. Changing the sample means changing them as well.
    const std::vector<Case> cases = {
        {"tree", R"("collection":)"},
        {"tree, last", R"("mixVoices":)"},
        {"collection member", R"("id":"m2")"},
        {"voice snapshot", R"("voiceIndex":2)"},
        {"macro node", R"("primitive":{)"},
        {"control mapping", R"("mappings":)"},
        {"cursor state", R"("cursoredVoiceIndex":3)"},
        {"learned trigger", R"("code":"30")"},
        {"generator configuration", R"("meanDepth":9)"},
        {"mix slot", R"("slotIndex":1)"},
    };
    for (const Case& c : cases) {
        // find returns the first match, so an anchor must not occur earlier in the text than the
        // place it stands for.
        const auto at = text.find(c.anchor);
        ASSERT_NE(at, std::string::npos) << c.where;
        std::string extended = text;
        // The inserted member ends in a comma and lands before an existing key, which keeps the
        // JSON well formed. Its nested list and object make the decoder skip a whole value, not
        // just a scalar.
        extended.insert(at, R"("unheardOf":{"nested":[1,{"deeper":null}],"flag":true},)");
        const std::string response = R"({"isSuccessful":true,"serverTree":)" + extended + R"(,"error":null,"x":1})";
        // Comparing with the untouched text shows both that the unknown key is gone and that its
        // neighbours survived.
        EXPECT_EQ(codec::json::encode(codec::json::decode<api::ServerTree>(extended)), text) << c.where;
        EXPECT_EQ(codec::json::encode(*codec::json::decode<api::ServerTreeResponse>(response).serverTree), text)
            << c.where;
    }
}

}  // namespace
