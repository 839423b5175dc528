// Instruments on voices through the real server on a loopback port, with a
// storage root of its own: the collection, set as instrument, placing and
// deleting members, asking what a voice plays, and voice pan, gain and effect.
// The stores, files and mixer voices are looked at directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Module.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "api/SharedModels/VoiceInstrumentMessages.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/CentralSerializer.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::VoiceState;
using model::InstrumentType;
using reporters::CollectionReporter;
using reporters::VoiceOverseer;
namespace Member = reporters::CollectionMemberDescriptionKind;

// Matched with regex_match, so the whole id must fit: 32 lower-case hex digits and 4 hyphens, 36
// characters in all.
const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// Builds a diagram of a single primitive node. The name goes into the JSON unescaped, so it must
// hold no quote or backslash. The id is "x" for each diagram, so a different id in an answer was
// put there by the server.
std::string diagram(const std::string& name, const std::string& primitive = "Square") {
    return R"({"id":"x","name":")" + name + R"(","node":{"primitive":{"key":")" + primitive + R"("}}})";
}

// The form of /setAsInstrument that carries the whole instrument: the id is null and the diagram
// comes along. Its counterpart byId sends an id and a null spec.
std::string standardSpec(const std::string& name, int voice) {
    return R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)" +
           diagram(name) + R"(},"voiceIndex":)" + std::to_string(voice) + "}";
}

// The form that names a cached record instead of sending it. The type is the kind asked for, which
// some tests deliberately set to a kind the record does not have.
std::string byId(const std::string& id, const std::string& type, int voice) {
    return R"({"id":")" + id + R"(","instrumentType":")" + type + R"(","concreteInstrumentSpec":null,"voiceIndex":)" +
           std::to_string(voice) + "}";
}

std::string voiceIndexBody(int voice) { return R"({"voiceIndex":)" + std::to_string(voice) + "}"; }

// Compares frames by value, not by pointer, against a freshly generated saw. A null instrument,
// another kind of instrument, or one with more than one hold frame gives false.
bool isDefaultSaw(const std::shared_ptr<const engine::Instrument::Instrument>& instrument) {
    const auto* saw = dynamic_cast<const engine::Instrument::StandardInstrument*>(instrument.get());
    return saw != nullptr && saw->holdFrames()->size() == 1 &&
           *saw->holdFrames()->front() == *engine::StandardInstrumentConstruction::Saw().generateFrame();
}

// The collection of a pushed tree.
struct CollectionProbe {
    api::tree::Collection collection;
    // Naming just the one field lets a whole pushed frame be decoded for its collection, so a
    // change elsewhere in the tree, such as the trigger, does not affect the comparison.
    static constexpr auto fields() {
        return std::tuple{codec::json::field("collection", &CollectionProbe::collection)};
    }
};

// Used both in request bodies and in expected values, so the tests can compare the whole struct
// after its trip through JSON.
const engine::SamplerEffects EFFECTS{{5.0f, 10.0f, 0.5f, 80.0f}, 100, 400, true, false, false};

// An engine started on the test's storage root; what its voice store pushes
// is counted here instead of going to the hub.
class InstrumentOperations : public ::testing::Test {
protected:
    // The members are built before this body runs, so the engine is constructed first; the
    // directory is in place by the time SetUp starts the engine.
    InstrumentOperations() { fs::create_directories(storage.root()); }

    // Must stay declared before the engine: the engine takes its root path from here, and members
    // are destroyed in reverse order, so the storage outlives the engine.
    testsupport::TempStorage storage;
    // Port 0 lets the system pick a free port; requests ask server.port() for the real one.
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    // This reference and the next one point into the engine, so they have to be declared after it.
    reporters::Stores& stores = engine.stores();
    platform::http::Server& server = engine.server();
    int voicePushes = 0;

    void SetUp() override {
        engine.start();
        // Set after start, so pushes made while starting are not counted here. One call counts as
        // one push however many voices its list holds.
        stores.voices.setPublisher([this](std::shared_ptr<const VoiceOverseer::SnapshotList>) { ++voicePushes; });
    }
    // The callback captures this fixture, whose counter goes away before the engine does, so it is
    // taken out before destruction begins.
    void TearDown() override { stores.voices.setPublisher({}); }

    testsupport::HttpReply post(const std::string& path, const std::string& body) {
        return testsupport::postJson(server.port(), path, body);
    }
    // Compares the whole body, because a refused request can also answer 200 and differ only in
    // isSuccessful and error.
    void expectSuccess(const std::string& path, const std::string& body) {
        const auto reply = post(path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << path << " " << body;
    }
    engine::Voice& voice(int index) { return engine.mixer().voice(index); }
    std::shared_ptr<const VoiceOverseer::SnapshotMap> snapshots() { return stores.voices.snapshots(); }
    // Entries are keyed by the voice index as text, so voice 3 is under "3". A voice without an
    // entry gives nullopt; tests that dereference the result directly rely on an earlier request
    // having made the entry.
    std::optional<reporters::VoiceSnapshot> snapshot(int index) {
        const auto* stored = snapshots()->find(std::to_string(index));
        return stored ? std::optional(*stored) : std::nullopt;
    }
    std::optional<reporters::CollectionMemberDescription> member(const std::string& id) {
        const auto* stored = stores.collection.members()->find(id);
        return stored ? std::optional(*stored) : std::nullopt;
    }
    // Expects 200 even for an empty or absent voice: that failure is told in the decoded answer,
    // not in the status.
    api::FetchInstrumentAtVoiceResponse fetch(int index) {
        const auto reply = post("/fetchInstrumentAtVoice", voiceIndexBody(index));
        EXPECT_EQ(reply.status, 200);
        return codec::json::decode<api::FetchInstrumentAtVoiceResponse>(reply.body);
    }
    // Adds a diagram to the collection; returns the new member's id.
    std::string addMember(const std::string& name) {
        // Holding the earlier map gives something to compare with: the new member is the first id
        // in the current map that this one lacks. The answer to /addToCollection does not name it.
        const auto before = stores.collection.members();
        expectSuccess("/addToCollection", R"({"diagram":)" + diagram(name) + "}");
        for (const auto& [id, added] : *stores.collection.members())
            if (before->find(id) == nullptr) return id;
        ADD_FAILURE() << "no member added";
        return {};
    }
    fs::path file(const std::string& name) const { return storage.root() / name; }
    // Every file under the root with its content and time of last change.
    std::map<std::string, std::pair<std::string, std::int64_t>> files() const {
        // Keyed by file name, for entries directly in the root. With the time of last change in
        // the value, a rewrite with the same bytes can still show as a difference. A missing root
        // gives an empty map.
        std::map<std::string, std::pair<std::string, std::int64_t>> all;
        if (!fs::exists(storage.root())) return all;
        for (const auto& entry : fs::directory_iterator(storage.root()))
            all[entry.path().filename().string()] = {testsupport::readFile(entry.path()),
                                                     entry.last_write_time().time_since_epoch().count()};
        return all;
    }
};

// Voices 1 and 4 show the name "N" and voice 2 shows "Other", so adding a diagram called "N" must
// change the first two and leave the third alone.
TEST_F(InstrumentOperations, AddToCollectionCachesAMemberAndRepointsOnlyVoicesShowingItsName) {
    expectSuccess("/setAsInstrument", standardSpec("N", 1));
    expectSuccess("/setAsInstrument", standardSpec("N", 4));
    expectSuccess("/setAsInstrument", standardSpec("Other", 2));
    // Setting the instruments pushed too, so later checks count from here.
    const int pushes = voicePushes;

    const std::string id = addMember("N");
    EXPECT_TRUE(std::regex_match(id, UUID)) << id;
    const auto found = member(id);
    ASSERT_TRUE(found);
    const auto* added = std::get_if<Member::Standard>(&*found);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->name, "N");
    EXPECT_EQ(added->id, id);
    // The cache file is there at the answer: its own kind, no "type", whole frames.
    const std::string cache = testsupport::readFile(file("cache_" + id));
    // Since the file does not name its kind, a reader has to be told it, as decodeCacheRecord is
    // by its second argument.
    EXPECT_EQ(cache.find("\"type\""), std::string::npos);
    const auto record = codec::json::decode<reporters::CachedStandard>(cache);
    // Without this, the loop over the frames would pass on an empty list.
    ASSERT_FALSE(record.holdFrames->empty());
    for (const auto& frame : *record.holdFrames) EXPECT_EQ(frame->size(), 4096u);

    EXPECT_EQ(snapshot(1)->instrumentCacheId, id);
    EXPECT_EQ(snapshot(4)->instrumentCacheId, id);
    // Still the id given by /setAsInstrument, "transient_" followed by the voice index.
    EXPECT_EQ(snapshot(2)->instrumentCacheId, "transient_2");
    // Two voices were re-pointed, yet they go out together in a single push.
    EXPECT_EQ(voicePushes, pushes + 1);
    // The re-pointed voice answers the member's diagram.
    const auto fetched = fetch(1);
    ASSERT_TRUE(fetched.concreteInstrumentSpec);
    // The diagram was sent with the id "x"; what comes back carries the member's id.
    EXPECT_EQ(std::get<model::StandardInstrumentSpec>(*fetched.concreteInstrumentSpec).diagram.id, id);

    // A name no voice shows: no voice push.
    addMember("Nobody");
    EXPECT_EQ(voicePushes, pushes + 1);
    // Unlike the cache file, which is read above without waiting, the collection file may appear
    // after the answer, so the test polls for it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(file("collection")); }));
    EXPECT_NE(testsupport::readFile(file("collection")).find(id), std::string::npos);
}

// Goes from refusals to success: first a request with neither id nor spec, then voices just
// outside 0 to 7, then a valid one. The stores are checked to be empty in between, so the single
// recent found later comes from the valid request.
TEST_F(InstrumentOperations, SetAsInstrumentFromADiagramRecordsARecentAndTheVoiceAnswersIt) {
    const auto problem = post("/setAsInstrument", R"({"id":null,"instrumentType":"STANDARD",)"
                                                  R"("concreteInstrumentSpec":null,"voiceIndex":3})");
    EXPECT_EQ(problem.body, R"({"isSuccessful":false,"error":"PROBLEM"})");
    EXPECT_TRUE(snapshots()->empty());
    EXPECT_EQ(voicePushes, 0);

    // A voice that is not there: refused before anything is recorded or rendered.
    for (int bad : {8, -1}) EXPECT_EQ(post("/setAsInstrument", standardSpec("N", bad)).status, 500) << bad;
    // A diagram's recent or cached rendering left here would mean that the voice index was checked
    // too late.
    EXPECT_TRUE(stores.recents.recents()->empty());
    EXPECT_EQ(stores.collection.cachedInstruments().size(), 0u);

    expectSuccess("/setAsInstrument", standardSpec("N", 3));
    const auto recents = stores.recents.recents();
    ASSERT_EQ(recents->size(), 1u);
    const auto& [recentId, recent] = *recents->begin();
    // 10 characters of "transient_" plus the 36 of a UUID make 46.
    EXPECT_EQ(recentId.size(), 46u);
    EXPECT_TRUE(recentId.starts_with("transient_"));
    const auto placed = snapshot(3);
    ASSERT_TRUE(placed);
    // The voice uses its own index as the suffix, so this id differs from that of the recent,
    // although both come from the same request.
    EXPECT_EQ(placed->instrumentCacheId, "transient_3");
    EXPECT_EQ(placed->instrumentName, "N");
    EXPECT_EQ(placed->voiceState, VoiceState::ACTIVE);
    EXPECT_EQ(voice(3).state(), VoiceState::ACTIVE);
    EXPECT_FALSE(isDefaultSaw(voice(3).instrument()));
    // Voices 0 and 3 sound: spread to either side.
    EXPECT_FLOAT_EQ(voice(0).pan(), -1.0f / 6.0f);
    EXPECT_FLOAT_EQ(voice(3).pan(), 1.0f / 6.0f);
    // The snapshot has to carry the same pan that the mixer's voice was given.
    EXPECT_FLOAT_EQ(placed->panBias, 1.0f / 6.0f);

    const auto fetched = fetch(3);
    EXPECT_TRUE(fetched.isSuccessful);
    ASSERT_TRUE(fetched.concreteInstrumentSpec);
    EXPECT_EQ(std::get<model::StandardInstrumentSpec>(*fetched.concreteInstrumentSpec).diagram, recent);
    // 9 and -1 are out of range, while voice 0 exists and sounds but has no stored instrument. All
    // three get the same VOICE_EMPTY answer, where /setAsInstrument gives status 500 for a bad
    // index.
    for (int empty : {9, -1, 0}) {
        const auto none = fetch(empty);
        EXPECT_FALSE(none.isSuccessful) << empty;
        EXPECT_EQ(none.concreteInstrumentSpec, std::nullopt) << empty;
        EXPECT_EQ(none.error, api::FetchInstrumentAtVoiceError::VOICE_EMPTY) << empty;
    }
}

TEST_F(InstrumentOperations, ASamplerSentWholeKeepsFlangeAndUnisonAndDropsSamplerEffects) {
    // Gives the voice all three parts of an effect first, so that the next request has sampler
    // effects to drop and a flange and unison to keep.
    expectSuccess("/voiceEffect", R"({"voiceIndex":2,"flange":0.5,"unison":true,"samplerEffects":)" +
                                      codec::json::encode(EFFECTS) + "}");
    const model::SamplerInstrumentSpec sent{std::vector<float>(4800, 0.25f), 220.0f, 100, 4000};
    expectSuccess("/setAsInstrument", R"({"id":null,"instrumentType":"SAMPLER","concreteInstrumentSpec":)" +
                                          codec::json::encode(model::ConcreteInstrumentSpec(sent)) +
                                          R"(,"voiceIndex":2})");
    // The expected effect: flange and unison as set above, with the sampler effects gone because
    // the spec sent whole brings none.
    const engine::VoiceEffect kept{0.5f, true, std::nullopt};
    EXPECT_EQ(voice(2).voiceEffect(), kept);
    const auto placed = snapshot(2);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->instrumentCacheId, "transient_2");
    EXPECT_EQ(placed->instrumentType, InstrumentType::SAMPLER);
    // The sampler spec sent here has no name, so the snapshot has none either; no placeholder is
    // filled in.
    EXPECT_EQ(placed->instrumentName, std::nullopt);
    EXPECT_EQ(placed->voiceEffect, kept);
    EXPECT_EQ(placed->sustainStart, 100);
    EXPECT_EQ(placed->sustainEnd, 4000);
    // 4,800 samples / 48,000 per second = 0.1; by the same ratio the 96,000 samples of a later
    // test give 2.0.
    EXPECT_FLOAT_EQ(*placed->sampleLength, 0.1f);
    const auto fetched = fetch(2);
    ASSERT_TRUE(fetched.concreteInstrumentSpec);
    EXPECT_EQ(std::get<model::SamplerInstrumentSpec>(*fetched.concreteInstrumentSpec), sent);

    // A voice without an effect keeps none.
    expectSuccess("/setAsInstrument", R"({"id":null,"instrumentType":"SAMPLER","concreteInstrumentSpec":)" +
                                          codec::json::encode(model::ConcreteInstrumentSpec(sent)) +
                                          R"(,"voiceIndex":5})");
    EXPECT_EQ(voice(5).voiceEffect(), std::nullopt);
}

TEST_F(InstrumentOperations, ByCacheIdTheRecordOfTheAskedKindIsPlacedAndRecordedAsAMember) {
    auto& collection = stores.collection;
    // The sampler and one-shot records are put in place through the store directly, not through
    // /addToCollection, so their member entries can be checked after the voices are set.
    collection.writeCacheFile(
        "s1",
        reporters::CachedSampler{"s1", "Pluck", std::make_shared<const engine::Instrument::SampleTable>(96'000, 0.1f),
                                 440.0f, 4800, 19200, EFFECTS});
    auto notes = std::make_shared<engine::Instrument::SampleMap>();
    // Inserted out of order on purpose for the check below, where the member lists the notes as
    // 60, 62, 64.
    for (int note : {64, 60, 62}) notes->insertOrAssign(note, engine::Instrument::SampleTable(480, 0.2f));
    collection.writeCacheFile("o1", reporters::CachedOneShot{"o1", std::nullopt, notes});
    const std::string standard = addMember("Kept");

    // Flange and unison come from the voice and the sampler effects from the record; the expected
    // effect further down joins the two.
    expectSuccess("/voiceEffect", R"({"voiceIndex":1,"flange":0.25,"unison":true})");
    expectSuccess("/setAsInstrument", byId("s1", "SAMPLER", 1));
    const auto sampler = snapshot(1);
    ASSERT_TRUE(sampler);
    EXPECT_EQ(sampler->instrumentCacheId, "s1");
    EXPECT_EQ(sampler->instrumentName, "Pluck");
    EXPECT_EQ(sampler->sampleLength, 2.0f);
    EXPECT_EQ(sampler->sustainStart, 4800);
    EXPECT_EQ(sampler->sustainEnd, 19200);
    // In contrast to a sampler sent whole, one placed by id brings the record's sampler effects
    // along with the flange and unison the voice already had.
    EXPECT_EQ(voice(1).voiceEffect(), (engine::VoiceEffect{0.25f, true, EFFECTS}));
    EXPECT_EQ(*member("s1"), reporters::CollectionMemberDescription(Member::Sampler{"s1", "Pluck", "s1"}));

    expectSuccess("/setAsInstrument", byId("o1", "ONE_SHOT", 4));
    EXPECT_EQ(snapshot(4)->instrumentType, InstrumentType::ONE_SHOT);
    EXPECT_EQ(*member("o1"),
              reporters::CollectionMemberDescription(Member::OneShot{"o1", "Unknown OneShot", "o1", {60, 62, 64}}));

    // Unknown ids and records of another kind leave the voice as it was; a
    // placeholder member only where no member has the id. A request that
    // changed nothing at all says so.
    const auto before = snapshots();
    // Kept as a pointer, so the later comparison shows that voice 6 still has the very same
    // instrument object, not an equal one.
    const auto instrument6 = voice(6).instrument();
    const int pushes = voicePushes;
    const reporters::CollectionMemberDescription standardMember = *member(standard);
    // Succeeds although no record exists and voice 6 stays as it was: the placeholder member
    // "Unknown Sampler" is the change that makes it a success.
    expectSuccess("/setAsInstrument", byId("u1", "SAMPLER", 6));
    const std::string changedNothing = R"({"isSuccessful":false,"error":"PROBLEM"})";
    // Four pairs name an existing record under the wrong kind. The fifth is an unknown id asked
    // for as STANDARD, which gets no placeholder, unlike "u1" asked for as SAMPLER.
    for (const auto& [id, kind] : {std::pair<std::string, const char*>{"s1", "ONE_SHOT"},
                                   {standard, "SAMPLER"},
                                   {standard, "ONE_SHOT"},
                                   {"s1", "STANDARD"},
                                   {"nothing", "STANDARD"}}) {
        const auto reply = post("/setAsInstrument", byId(id, kind, 6));
        EXPECT_EQ(reply.status, 200) << id << " " << kind;
        EXPECT_EQ(reply.body, changedNothing) << id << " " << kind;
    }
    // Compares the shared pointers, so the store must still hold the same map object, not a
    // rebuilt one with equal content.
    EXPECT_EQ(snapshots(), before);
    EXPECT_EQ(voice(6).instrument(), instrument6);
    EXPECT_EQ(voice(6).state(), VoiceState::MUTED);
    EXPECT_EQ(voicePushes, pushes);
    EXPECT_EQ(*member("u1"), reporters::CollectionMemberDescription(Member::Sampler{"u1", "Unknown Sampler", "u1"}));
    EXPECT_EQ(*member("s1"), reporters::CollectionMemberDescription(Member::Sampler{"s1", "Pluck", "s1"}));
    EXPECT_EQ(*member(standard), standardMember);
    EXPECT_EQ(member("nothing"), std::nullopt);

    // A bad voice with a known record: refused before the member is touched.
    EXPECT_EQ(post("/setAsInstrument", byId("o1", "ONE_SHOT", 8)).status, 500);
    // An unknown sampler id on a good voice would leave a placeholder, as "u1" did, so the absence
    // of "u2" shows that the voice is checked first.
    EXPECT_EQ(post("/setAsInstrument", byId("u2", "SAMPLER", -1)).status, 500);
    EXPECT_EQ(member("u2"), std::nullopt);
}

// Places one member twice: on voice 5 while its cache is there, and on voice 6 after the cache is
// gone from both places it is held.
TEST_F(InstrumentOperations, PlacingAMemberActivatesTheVoiceAndRendersAGoneCacheFileAgain) {
    const auto notFound = post("/placeCollectionItem", R"({"collectionId":"nope","voiceIndex":5})");
    EXPECT_EQ(notFound.status, 200);
    EXPECT_EQ(notFound.body, R"({"isSuccessful":false,"error":"NOT_FOUND"})");
    EXPECT_EQ(voicePushes, 0);

    const std::string id = addMember("M");
    // Makes sure that the ACTIVE state checked next is due to the placement.
    ASSERT_EQ(voice(5).state(), VoiceState::MUTED);
    expectSuccess("/placeCollectionItem", R"({"collectionId":")" + id + R"(","voiceIndex":5})");
    EXPECT_EQ(voice(5).state(), VoiceState::ACTIVE);
    EXPECT_EQ(snapshot(5)->instrumentCacheId, id);
    EXPECT_EQ(snapshot(5)->instrumentName, "M");
    const auto fetched = fetch(5);
    ASSERT_TRUE(fetched.concreteInstrumentSpec);
    EXPECT_EQ(std::get<model::StandardInstrumentSpec>(*fetched.concreteInstrumentSpec).diagram.name, "M");

    // Its cache gone from memory and disk: rendered, written and placed again.
    const std::string cache = testsupport::readFile(file("cache_" + id));
    fs::remove(file("cache_" + id));
    // Both copies have to go: with the record still in memory, the placement would not need to
    // render the diagram again.
    stores.collection.cachedInstruments().clear();
    expectSuccess("/placeCollectionItem", R"({"collectionId":")" + id + R"(","voiceIndex":6})");
    // Rendering the stored diagram again must give the same file, byte for byte.
    EXPECT_EQ(testsupport::readFile(file("cache_" + id)), cache);
    EXPECT_EQ(snapshot(6)->instrumentCacheId, id);
    EXPECT_EQ(voice(6).state(), VoiceState::ACTIVE);
    EXPECT_FALSE(isDefaultSaw(voice(6).instrument()));
    EXPECT_NE(member(id), std::nullopt);
}

// Works in two halves: first a real deletion with two voices on the member and voice 4 on
// something else, then deletions of unknown ids, whose effect is measured through pushed frames,
// file contents and write counts.
TEST_F(InstrumentOperations, DeletingAMemberResetsItsVoicesAndAnUnknownIdOnlyPushesTheCollection) {
    const std::string id = addMember("M");
    for (int v : {0, 3})
        expectSuccess("/placeCollectionItem",
                      R"({"collectionId":")" + id + R"(","voiceIndex":)" + std::to_string(v) + "}");
    expectSuccess("/setAsInstrument", standardSpec("Other", 4));
    ASSERT_TRUE(fs::exists(file("cache_" + id)));

    expectSuccess("/deleteCollectionItem", R"({"id":")" + id + R"("})");
    EXPECT_FALSE(fs::exists(file("cache_" + id)));
    EXPECT_EQ(member(id), std::nullopt);
    for (int v : {0, 3}) {
        SCOPED_TRACE(v);
        reporters::VoiceSnapshot expected = VoiceOverseer::defaultSnapshot(v);
        // The pan is the one field that differs from the default, as it depends on which voices
        // sound; the rest must match exactly.
        expected.panBias = voice(v).pan();
        EXPECT_EQ(*snapshot(v), expected);
        EXPECT_EQ(voice(v).state(), VoiceState::MUTED);
        EXPECT_TRUE(isDefaultSaw(voice(v).instrument()));
    }
    // The default snapshot of voice 0 says ACTIVE although the mixer's voice was just found MUTED,
    // so the two states cannot be taken as equal after a reset.
    EXPECT_EQ(snapshot(0)->voiceState, VoiceState::ACTIVE);
    EXPECT_EQ(snapshot(4)->instrumentCacheId, "transient_4");
    EXPECT_FLOAT_EQ(voice(4).pan(), 0.0f);  // the one voice left sounding, centred

    // Nothing pending is left to write; then unknown ids and a path push the
    // collection as it is, once each, and touch no file.
    const std::string kept = addMember("Kept");
    // Both stores are flushed before the files and the write count are recorded; a write still
    // waiting from the earlier steps would otherwise look like one made by the deletions.
    stores.collection.flush();
    stores.voices.flush();
    testsupport::ChannelReader client(server.port(), "/ws");
    // The server sends one frame on connecting. It has to arrive before the deletions, as it is
    // the baseline for the later frames.
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));
    const auto collection = codec::json::decode<CollectionProbe>(client.frames()[0]).collection;
    ASSERT_NE(collection.find(kept), nullptr);
    const auto filesBefore = files();
    const auto writesBefore = reporters::CentralSerializer::completedWrites();
    const int pushes = voicePushes;
    auto& hub = engine.hub();
    const auto asked = hub.pushesAsked();
    // Two of these contain path separators, so the file comparison at the end also covers ids that
    // could be read as paths.
    const std::vector<std::string> unknownIds{"nope", "a/b", "../collection"};
    for (const auto& unknown : unknownIds) expectSuccess("/deleteCollectionItem", R"({"id":")" + unknown + R"("})");
    // A push of a tree with a trigger in it follows every push the deletions
    // made (one each; one asked for while another runs shares its frame).
    EXPECT_EQ(hub.pushesAsked() - asked, unknownIds.size());
    // The marker makes the last frame recognizable, so the test knows when to stop waiting without
    // assuming how many frames come.
    hub.learnedTrigger.set(api::tree::LearnedTrigger{platform::KeyboardKeyTrigger{"marker"}});
    hub.notify();
    // The trigger may be cleared only after this: a push still running could otherwise build its
    // tree without the marker, and the wait below would fail.
    hub.awaitPushes();
    hub.learnedTrigger.set(api::tree::LearnedTrigger{});
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return client.frames().back().find(R"("code":"marker")") != std::string::npos; }));
    const auto frames = client.frames();
    // At most 1 frame from connecting + 3 from the deletions + 1 with the marker = 5; merged
    // pushes give fewer.
    ASSERT_LE(frames.size(), 1 + unknownIds.size() + 1);
    // Starts at 1 because frame 0 is the baseline itself.
    for (std::size_t k = 1; k < frames.size(); ++k)
        EXPECT_EQ(codec::json::decode<CollectionProbe>(frames[k]).collection, collection) << k;
    // Forces out whatever the deletions may have queued, so the comparisons below do not pass
    // merely because a write is still waiting.
    stores.collection.flush();
    stores.voices.flush();
    EXPECT_EQ(files(), filesBefore);
    EXPECT_EQ(reporters::CentralSerializer::completedWrites(), writesBefore);
    EXPECT_EQ(voicePushes, pushes);
}

// Refused requests come first, so the defaults of all voices can be checked before a valid one
// changes voice 2. The gain of 1e39 is valid JSON but beyond the largest float, about 3.4e38, and
// is refused at decoding.
TEST_F(InstrumentOperations, VoicePanGainAndEffect) {
    // A voice that is not there: the server's error answer, nothing changed.
    for (int bad : {8, -1}) {
        SCOPED_TRACE(bad);
        const std::string index = std::to_string(bad);
        EXPECT_EQ(post("/voicePan", R"({"voiceIndex":)" + index + R"(,"pan":0.5})").status, 500);
        EXPECT_EQ(post("/voiceGain", R"({"voiceIndex":)" + index + R"(,"gain":0.5})").status, 500);
        EXPECT_EQ(post("/voiceEffect", R"({"voiceIndex":)" + index + R"(,"flange":0.5})").status, 500);
    }
    // Bodies that do not decode.
    EXPECT_EQ(post("/voiceGain", R"({"voiceIndex":2,"gain":1e39})").status, 400);
    // Leaving out flange is an error, while the explicit null sent further down is accepted.
    EXPECT_EQ(post("/voiceEffect", R"({"voiceIndex":2})").status, 400);
    EXPECT_EQ(voicePushes, 0);
    // Checks all eight voices, so an index of 8 or -1 that had been wrapped or clamped onto a real
    // voice would show up.
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ(voice(v).pan(), 0.0f);
        EXPECT_EQ(voice(v).gain(), 1.0f);
        EXPECT_EQ(voice(v).voiceEffect(), std::nullopt);
    }

    expectSuccess("/voicePan", R"({"voiceIndex":2,"pan":-3.0})");
    // The pan is stored as sent, with no clamping to -1 and 1, and causes no voice push, whereas
    // gain and effect cause one each.
    EXPECT_EQ(voice(2).pan(), -3.0f);
    EXPECT_EQ(voicePushes, 0);
    expectSuccess("/voiceGain", R"({"voiceIndex":2,"gain":0.8})");
    EXPECT_EQ(voice(2).gain(), 0.8f);
    EXPECT_EQ(voicePushes, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(file("voices")); }));
    // The voice has no instrument entry, so the gain change writes the file with an empty map and
    // makes no entry for voice 2.
    EXPECT_EQ(testsupport::readFile(file("voices")), "{}");

    expectSuccess("/voiceEffect", R"({"voiceIndex":2,"flange":null})");
    // A null flange becomes 0, and the omitted unison and sampler effects become false and none.
    // The voice now has an effect, which is not the same as the nullopt it began with.
    EXPECT_EQ(voice(2).voiceEffect(), (engine::VoiceEffect{0.0f, false, std::nullopt}));
    EXPECT_EQ(voicePushes, 2);
}

TEST_F(InstrumentOperations, SamplerEffectsOnACachedSamplersVoiceRewriteItsCacheFileAtOnce) {
    auto& collection = stores.collection;
    // Added without sampler effects, so those found in the file later must come from the
    // /voiceEffect request.
    const std::string id = collection.addSampler(
        "S", std::make_shared<const engine::Instrument::SampleTable>(480, 0.1f), 440.0f, 0, std::nullopt);
    expectSuccess("/setAsInstrument", byId(id, "SAMPLER", 1));
    expectSuccess("/setAsInstrument", standardSpec("N", 2));
    // The name a cache file for voice 2 would have, built from its transient id; it is used to
    // check that no such file appears.
    const std::string standardCache = "cache_transient_2";

    expectSuccess("/voiceEffect",
                  R"({"voiceIndex":1,"flange":0.5,"samplerEffects":)" + codec::json::encode(EFFECTS) + "}");
    // Read right after the answer with no waiting, so the rewrite must be finished before the
    // server replies.
    const auto stored =
        reporters::decodeCacheRecord(testsupport::readFile(file("cache_" + id)), InstrumentType::SAMPLER);
    EXPECT_EQ(std::get<reporters::CachedSampler>(stored).samplerEffects, EFFECTS);
    EXPECT_EQ(snapshot(1)->voiceEffect, (engine::VoiceEffect{0.5f, false, EFFECTS}));

    // Effects without sampler effects, or on a standard voice: no cache file
    // written (a rewrite would bring the removed file back).
    fs::remove(file("cache_" + id));
    // This replaces the effect on the voice with one that has no sampler effects, but it must
    // neither write the file nor clear the effects in the cached record, which is checked at the
    // end.
    expectSuccess("/voiceEffect", R"({"voiceIndex":1,"flange":0.5})");
    expectSuccess("/voiceEffect",
                  R"({"voiceIndex":2,"flange":0.5,"samplerEffects":)" + codec::json::encode(EFFECTS) + "}");
    EXPECT_FALSE(fs::exists(file("cache_" + id)));
    EXPECT_FALSE(fs::exists(file(standardCache)));
    // The record in memory keeps its effects for the next voice.
    const auto held = collection.cachedInstruments().get(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(std::get<reporters::CachedSampler>(*held).samplerEffects, EFFECTS);
}

}  // namespace
