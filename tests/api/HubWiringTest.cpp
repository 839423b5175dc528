// The stores and the live state hub together, through the real server on a
// loopback port, a storage root of its own and real "/ws" clients.
#include "api/HubWiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Module.hpp"
#include "api/SocketManager.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/JsonMembers.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The parts of a pushed tree these tests look into.
struct TreeProbe {
    api::tree::EffectsCatalogue effectsCatalogue;
    api::tree::TransformationsCatalogue transformationsCatalogue;
    api::tree::TreeBuilderMacros treeBuilderMacros;
    api::tree::Collection collection;
    api::tree::Sequences sequences;
    api::tree::LastTen lastTen;
    api::tree::VoiceSnapshots voiceSnapshots;
    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{field("collection", &TreeProbe::collection),
                          field("sequences", &TreeProbe::sequences),
                          field("lastTen", &TreeProbe::lastTen),
                          field("voiceSnapshots", &TreeProbe::voiceSnapshots),
                          field("effectsCatalogue", &TreeProbe::effectsCatalogue),
                          field("transformationsCatalogue", &TreeProbe::transformationsCatalogue),
                          field("treeBuilderMacros", &TreeProbe::treeBuilderMacros)};
    }
};

template <class Map>
std::string keysOf(const Map& map) {
    std::string keys;
    for (const auto& [key, value] : map) keys += (keys.empty() ? "" : " ") + key;
    return keys;
}

std::string macroIds(const std::string& frame) {
    return keysOf(codec::json::decode<TreeProbe>(frame).treeBuilderMacros);
}

const std::string DEFAULT_GENERATOR_CONFIGURATION =
    R"({"voiceIndex":0,"meanDepth":4,"wobble":0.5,"womp":0.5,"attackMin":10.0,"attackMax":500.0,)"
    R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
    R"("neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
    R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]},"loadingRandom":false})";

const std::string SINE_MACRO = R"({"macro":{"id":"x","name":"M","node":{"primitive":{"key":"Sine"}}}})";

using HubWiring = testsupport::LiveTreeServer;

}  // namespace

// A fresh storage root: the first tree a client gets is what GET /serverTree
// answers, every branch in its exact default shape.
TEST_F(HubWiring, TheFirstTreeHasEveryBranchInItsDefaultShapeAndServerTreePushesNothing) {
    const std::string tree = frames()[0];
    const auto reply = testsupport::httpRequest(server.port(), "GET", "/serverTree");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"serverTree":)" + tree + R"(,"error":null})");

    std::string voices = "[", slots = "[";
    for (int k = 0; k < 8; ++k) {
        voices += std::string(k ? "," : "") + R"({"voiceIndex":)" + std::to_string(k) + R"(,"voiceState":")" +
                  (k == 0 ? "ACTIVE" : "MUTED") +
                  R"(","instrumentCacheId":"default_saw","instrumentType":"STANDARD","panBias":0.0,"gain":1.0,)"
                  R"("voiceEffect":null,"instrumentName":"Saw","activeSequenceId":null,"sustainStart":null,)"
                  R"("sustainEnd":null,"sampleLength":null})";
        slots += std::string(k ? "," : "") + R"({"slotIndex":)" + std::to_string(k) + R"(,"mixId":null})";
    }
    voices += "]";
    slots += "]";
    // Each branch whole where it is short; the catalogues by their keys and one entry.
    struct Branch {
        std::string key;
        std::string value;                // the whole branch, when given
        std::vector<std::string> keys{};  // else its keys in order
        std::string entry{};              // and one of its entries
    };
    const std::vector<Branch> branches = {
        {"collection", "{}"},
        {"sequences", "{}"},
        {"lastTen", "{}"},
        {"primitivesCatalogue", R"({"Sine":{"key":"Sine","displayName":"Sine","iconKey":"sin"},)"
                                R"("Square":{"key":"Square","displayName":"Square","iconKey":"square"},)"
                                R"("Saw":{"key":"Saw","displayName":"Saw","iconKey":"saw"},)"
                                R"("Triangle":{"key":"Triangle","displayName":"Triangle","iconKey":"tri"}})"},
        {"effectsCatalogue",
         "",
         {"SlideableGain", "SlideableFilterValues", "SlideablePhaseDelay", "SlideableFormantShift",
          "SlideableDownSampleChunkLength", "SlideableBitCrusherResolution", "SlideableTimeSkew", "SlideableSlewRate"},
         R"("SlideablePhaseDelay":{"slideableKey":"SlideablePhaseDelay","displayName":"Phase Delay","length":3,)"
         R"("componentNames":["Delay","Dispersion","Tilt"],"defaultValues":[0.0,1.0,0.5],"minValues":[0.0,1.0,0.0],)"
         R"("maxValues":[1.0,5.0,1.0],"iconKey":"phase_delay"})"},
        {"transformationsCatalogue",
         "",
         {"Sum", "FM", "Ring", "Shape", "Horterpolate", "Verterpolate", "Comparator"},
         R"("FM":{"key":"FM","displayName":"FM","binary":true,"flattenable":false,)"
         R"("boundParameter":{"slideableKey":"SlideableModulationDepth","displayName":"FM Depth","length":1,)"
         R"("componentNames":["FM Depth"],"defaultValues":[1.0],"minValues":[0.0],"maxValues":[20.0],)"
         R"("iconKey":"carrier"},"iconKey":"carrier"})"},
        {"voiceSnapshots", voices},
        {"treeBuilderMacros", "{}"},
        {"controlMapping", R"({"mappings":[],"peers":[],"masterAddress":null})"},
        {"cursorState",
         R"({"cursoredVoiceIndex":0,"cursoredInstrumentId":null,"cursoredSequenceId":null,"cursoredPeerIndex":0,)"
         R"("armState":"IDLE","cursoredMixVoiceIndex":0,"cursoredMixId":null,"keyboardAsMidi":false,)"
         R"("guidanceMessage":null})"},
        {"bankState", R"({"instrumentBank":{},"sequenceBank":{},"mixBank":{},"macroBank":{}})"},
        {"learnedTrigger", "null"},
        {"generatorConfiguration", DEFAULT_GENERATOR_CONFIGURATION},
        {"mixes", "{}"},
        {"mixVoices", slots},
    };
    const auto members = testsupport::jsonMembers(tree);
    ASSERT_EQ(members.size(), branches.size());
    for (std::size_t k = 0; k < branches.size(); ++k) {
        const Branch& branch = branches[k];
        ASSERT_EQ(members[k].key, branch.key);
        if (!branch.value.empty()) {
            EXPECT_EQ(members[k].value, branch.value) << branch.key;
            continue;
        }
        EXPECT_EQ(testsupport::jsonKeys(members[k].value), branch.keys) << branch.key;
        EXPECT_NE(members[k].value.find(branch.entry), std::string::npos) << branch.key;
    }

    // A push the route had made would come before the one of this change.
    EXPECT_EQ(testsupport::postJson(server.port(), "/addTreeBuilderMacro", SINE_MACRO).status, 200);
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() >= 2; }));
    EXPECT_EQ(codec::json::decode<TreeProbe>(frames()[1]).treeBuilderMacros.size(), 1u);
    EXPECT_EQ(frames().size(), 2u);
}

TEST_F(HubWiring, AddedMacrosArePushedUnderNewIdsAndComeBackAfterARestart) {
    // Each push awaited: one asked for while another runs would merge with it.
    for (int k = 0; k < 2; ++k) {
        const auto reply = testsupport::postJson(server.port(), "/addTreeBuilderMacro", SINE_MACRO);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        hub.awaitPushes();
    }
    EXPECT_EQ(testsupport::postJson(server.port(), "/addTreeBuilderMacro",
                                    R"({"macro":{"id":"x","name":"M","node":{"children":null}}})")
                  .status,
              400);
    // The refused macro pushed nothing: the next push is that of another change.
    std::string configuration = DEFAULT_GENERATOR_CONFIGURATION;
    configuration.replace(configuration.find(R"("voiceIndex":0)"), 14, R"("voiceIndex":3)");
    EXPECT_EQ(testsupport::postJson(server.port(), "/setGeneratorConfig", R"({"configuration":)" + configuration + "}")
                  .status,
              200);
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() >= 4; }));
    const auto pushed = frames();
    ASSERT_EQ(pushed.size(), 4u);
    EXPECT_NE(pushed[3].find(R"("generatorConfiguration":)" + configuration), std::string::npos);

    // Each push holds the macros so far, in the order added, each under a new id.
    const auto first = codec::json::decode<TreeProbe>(pushed[1]).treeBuilderMacros;
    const auto both = codec::json::decode<TreeProbe>(pushed[2]).treeBuilderMacros;
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.begin()->first, first.begin()->first);
    std::string expected;
    for (const auto& [id, macro] : both) {
        EXPECT_TRUE(std::regex_match(id, UUID)) << id;
        expected += (expected.empty() ? "" : ",") + ("\"" + id + "\":{\"id\":\"" + id + "\",") +
                    R"("name":"M","node":{"children":[],"transformation":null,"primitive":{"key":"Sine"},)"
                    R"("effects":[],"terminus":false}})";
    }
    EXPECT_NE((both.begin() + 1)->first, both.begin()->first);
    EXPECT_NE(pushed[2].find(R"("treeBuilderMacros":{)" + expected + R"(},"controlMapping":)"), std::string::npos)
        << pushed[2];

    // After a restart the stores load them back, in their order, and the
    // seeding's pushes end with the tree that holds them.
    restartEngine();
    hub.treeBuilderMacros.set(api::tree::TreeBuilderMacros{});
    api::seedHubFromStores(engine.stores(), hub);
    awaitFramesArrived();  // the seeded tree is the one the new engine started with again
    ASSERT_GT(frames().size(), 1u);
    EXPECT_EQ(macroIds(frames().back()), keysOf(both));
}

// Additions from several request threads reach every session in the order
// the store made them: no push older than the one before, the last one with
// every addition; additions made while a push runs merge into the next (which
// may then bring no news).
TEST_F(HubWiring, ConcurrentMacroAdditionsReachEverySessionInTheStoresOrder) {
    testsupport::ChannelReader second(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return second.frames().size() == 1; }));

    // The senders keep within 16 additions of the slower session: a session
    // the server has to hold 64 frames for is dropped, and on a busy machine a
    // reader can fall that far behind senders that never wait.
    constexpr std::size_t kWindow = 16;
    std::atomic<std::size_t> sent{0};
    const auto macrosIn = [](const std::string& frame) {
        return codec::json::decode<TreeProbe>(frame).treeBuilderMacros.size();
    };
    const auto slowest = [&] { return std::min(macrosIn(client->lastFrame()), macrosIn(second.lastFrame())); };
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                if (!testsupport::waitUntil([&] { return slowest() + kWindow > sent + 1; }, std::chrono::minutes(1))) {
                    ADD_FAILURE() << "the sessions fell behind: " << slowest() << " frames for " << sent << " sent";
                    return;
                }
                ++sent;
                EXPECT_EQ(testsupport::postJson(server.port(), "/addTreeBuilderMacro", SINE_MACRO).status, 200);
            }
        });
    senders.clear();

    hub.awaitPushes();
    for (auto* reader : {&*client, &second}) {
        ASSERT_TRUE(testsupport::waitUntil([&] { return macrosIn(reader->lastFrame()) == 200; }))
            << macrosIn(reader->lastFrame());
        const auto pushed = reader->frames();
        for (std::size_t k = 2; k < pushed.size(); ++k)
            ASSERT_GE(macrosIn(pushed[k]), macrosIn(pushed[k - 1])) << "push " << k;
    }
    EXPECT_EQ(client->frames(), second.frames());
}

// The stores seed the hub's twelve elements, the seeding's pushes ending with
// the tree that holds them all; from then on each of their changes is pushed.
TEST_F(HubWiring, TheLibrarySeedsInStartUpOrderAndItsChangesArePushed) {
    const std::string node = R"({"children":[],"transformation":null,"primitive":{"key":"Square"},"effects":[]})";
    testsupport::writeFile(library.file("collection"),
                           R"({"m1":{"type":"Standard","id":"m1","name":"Kept","diagram":)" + node + "}}");
    testsupport::writeFile(library.file("recents"),
                           R"({"transient_r1":{"id":"transient_r1","name":"Lately","node":)" + node + "}}");
    testsupport::writeFile(library.file("sequences"), R"({"s1":{"name":"Tune","id":"s1","sequence":{}}})");
    restartEngine();
    // Every seeded element away from what its store holds, so each push shows
    // which one it brought; the control mapping has no store and stays.
    hub.collection.set(api::tree::Collection{});
    hub.sequences.set(api::tree::Sequences{});
    hub.lastTen.set(api::tree::LastTen{});
    hub.primitivesCatalogue.set(api::tree::PrimitivesCatalogue{});
    hub.effectsCatalogue.set(api::tree::EffectsCatalogue{});
    hub.transformationsCatalogue.set(api::tree::TransformationsCatalogue{});
    hub.voiceSnapshots.set(api::tree::VoiceSnapshots{});
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = 9;
    hub.generatorConfiguration.set(configuration);
    hub.treeBuilderMacros.set(codec::json::decode<api::tree::TreeBuilderMacros>(
        R"({"x":{"id":"x","name":"M","node":{"primitive":{"key":"Sine"}}}})"));
    api::tree::Mixes mixes;
    mixes.insertOrAssign("gone", model::MixDescription{"gone", 1, "Gone"});
    hub.mixes.set(mixes);
    hub.mixVoices.set(api::tree::MixVoices{});
    hub.notify();
    hub.awaitPushes();
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == 2; })) << frames().size();
    api::seedHubFromStores(engine.stores(), hub);
    awaitNewestTree();
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() > 2; }));
    const auto before = testsupport::jsonMembers(frames()[1]), after = testsupport::jsonMembers(frames().back());
    std::vector<std::string> changed;
    for (std::size_t m = 0; m < after.size(); ++m)
        if (after[m].value != before[m].value) changed.push_back(after[m].key);
    EXPECT_EQ(changed, (std::vector<std::string>{"collection", "sequences", "lastTen", "primitivesCatalogue",
                                                 "effectsCatalogue", "transformationsCatalogue", "voiceSnapshots",
                                                 "treeBuilderMacros", "generatorConfiguration", "mixes", "mixVoices"}));
    const TreeProbe seeded = codec::json::decode<TreeProbe>(frames().back());
    EXPECT_EQ(keysOf(seeded.collection), "m1");
    EXPECT_EQ(keysOf(seeded.sequences), "s1");
    EXPECT_EQ(keysOf(seeded.lastTen), "transient_r1");
    const std::size_t seededFrames = frames().size();

    // Each store's own change reaches the hub.
    engine.stores().collection.add(reporters::CollectionMemberDescriptionKind::Sampler{"m2", "S", "m2"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == seededFrames + 1; }));
    EXPECT_EQ(keysOf(codec::json::decode<TreeProbe>(frames().back()).collection), "m1 m2");
    const auto added = engine.stores().recents.addTransient("Newer", model::NodeDescription{});
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == seededFrames + 2; }));
    EXPECT_EQ(codec::json::decode<TreeProbe>(frames().back()).lastTen.begin()->first, added.id);
    hub.voiceSnapshots.set(api::tree::VoiceSnapshots{});
    engine.stores().voices.notifyAndDebounce();
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames().size() == seededFrames + 3; }));
    EXPECT_EQ(codec::json::decode<TreeProbe>(frames().back()).voiceSnapshots.size(), 8u);
}
