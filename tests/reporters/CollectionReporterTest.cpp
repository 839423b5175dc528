#include "reporters/CollectionReporter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/CentralSerializer.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/UserBlockStores.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::Instrument::FRAME_SIZE;
using Standard = CollectionMemberDescriptionKind::Standard;
using OneShot = CollectionMemberDescriptionKind::OneShot;
using Sampler = CollectionMemberDescriptionKind::Sampler;

const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

std::string numbers(std::size_t count, const char* value = "0.5") {
    std::string out = "[";
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) out += ',';
        out += value;
    }
    return out + "]";
}

const std::string FRAME = numbers(FRAME_SIZE);

std::string standardFile(const std::string& nameMember, const std::string& hold) {
    return "{\"id\":\"x\"," + nameMember + "\"onsetFrames\":[" + FRAME + "],\"holdFrames\":" + hold +
           ",\"exitFrames\":[" + FRAME + "," + FRAME + "]}";
}

model::DiagramDescription squareDiagram(std::string id, std::string name) {
    return {std::move(id), std::move(name),
            codec::json::decode<model::NodeDescription>(R"({"primitive":{"key":"Square"}})")};
}

engine::Instrument::SharedSampleTable samples(std::size_t count) {
    return std::make_shared<const engine::Instrument::SampleTable>(count, 0.25f);
}

std::vector<std::string> idsOf(const CollectionReporter::MemberMap& members) {
    std::vector<std::string> ids;
    for (const auto& [id, member] : members) ids.push_back(id);
    return ids;
}

// Every file under the root with its content, to show that nothing changed.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = testsupport::readFile(entry.path());
    return files;
}

// The collection's files under a root of the test's own, rendering with
// the catalogue stores of that root.
class CollectionStore : public ::testing::Test {
protected:
    CollectionStore() { fs::create_directories(root()); }

    testsupport::TempStorage storage;
    EffectsReporter effects{storage.root(), 1h};
    TransformationsReporter transformations{storage.root(), 1h};
    PrimitivesReporter primitives{storage.root(), 1h};
    UserBlockStores blocks{effects, transformations, primitives};

    fs::path root() const { return storage.root(); }
    fs::path file(const std::string& name) const { return root() / name; }
};

// What a lookup makes of a cache file: only a record of the asked kind that
// can be played is used. Nothing else is set aside or changed.
TEST_F(CollectionStore, CacheFilesThatCannotBeUsedGiveNothingAndStayAsTheyAre) {
    const std::string sampler = R"("id":"x","name":"S","table":[0.5,0.25],"fundamentalHz":)";
    const std::string oneShot = R"({"id":"x","name":"K","sampleMap":{"60":[0.5]}})";
    const struct {
        const char* what;
        model::InstrumentType type;
        std::string text;
        bool read;
    } cases[] = {
        {"an empty hold region", model::InstrumentType::STANDARD, standardFile(R"("name":"N",)", "[]"), false},
        {"a frame of 4,095 numbers", model::InstrumentType::STANDARD,
         standardFile(R"("name":"N",)", "[" + numbers(FRAME_SIZE - 1) + "]"), false},
        {"no name", model::InstrumentType::STANDARD, standardFile("", "[" + FRAME + "]"), false},
        {"a null name", model::InstrumentType::STANDARD, standardFile(R"("name":null,)", "[" + FRAME + "]"), true},
        {"a sampler without sustainEnd", model::InstrumentType::SAMPLER, "{" + sampler + "440.0,\"sustainStart\":0}",
         false},
        {"a sampler without samplerEffects", model::InstrumentType::SAMPLER,
         "{" + sampler + "440.0,\"sustainStart\":0,\"sustainEnd\":null}", true},
        {"a sampler pitched at 0 Hz", model::InstrumentType::SAMPLER,
         "{" + sampler + "0.0,\"sustainStart\":0,\"sustainEnd\":null}", false},
        {"a sampler pitched below 0 Hz", model::InstrumentType::SAMPLER,
         "{" + sampler + "-5.0,\"sustainStart\":0,\"sustainEnd\":null}", false},
        {"a one-shot read as a sampler", model::InstrumentType::SAMPLER, oneShot, false},
        {"a one-shot read as a standard", model::InstrumentType::STANDARD, oneShot, false},
        {"a one-shot", model::InstrumentType::ONE_SHOT, oneShot, true},
        {"not JSON", model::InstrumentType::ONE_SHOT, "{\"id\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root());
        fs::create_directories(root());
        testsupport::writeFile(file("cache_x"), c.text);
        CollectionReporter store(root(), blocks, 1h);

        testing::internal::CaptureStderr();
        const auto record = store.getCachedInstrument("x", c.type);
        const std::string printed = testing::internal::GetCapturedStderr();

        EXPECT_EQ(record != nullptr, c.read);
        EXPECT_EQ(filesUnder(root()), (std::map<std::string, std::string>{{"cache_x", c.text}}));
        if (c.read) {
            EXPECT_EQ(instrumentTypeOf(*record), c.type);
            EXPECT_EQ(store.cachedInstruments().get("x"), record);  // kept in memory
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(store.cachedInstruments().size(), 0u);  // the next lookup reads the file again
            EXPECT_NE(printed.find("cache_x"), std::string::npos) << printed;
        }
    }

    CollectionReporter store(root(), blocks, 1h);
    testsupport::writeFile(file("cache_y"), standardFile(R"("name":null,)", "[" + FRAME + "]"));
    const auto standard = store.getCachedInstrument("y", model::InstrumentType::STANDARD);
    ASSERT_TRUE(standard);
    EXPECT_EQ(nameOf(*standard), std::nullopt);
    EXPECT_EQ(std::get<CachedStandard>(*standard).exitFrames->size(), 2u);
    testsupport::writeFile(file("cache_z"), "{" + sampler + "440.0,\"sustainStart\":0,\"sustainEnd\":null}");
    const auto samplerRecord = store.getCachedInstrument("z", model::InstrumentType::SAMPLER);
    ASSERT_TRUE(samplerRecord);
    EXPECT_EQ(std::get<CachedSampler>(*samplerRecord).samplerEffects, std::nullopt);
}

TEST_F(CollectionStore, LookupsGoToTheFileUntilItIsThereThenToMemory) {
    CollectionReporter store(root(), blocks, 1h);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.getCachedInstrument("late", model::InstrumentType::SAMPLER), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a missing file is no failure
    EXPECT_EQ(store.cachedInstruments().size(), 0u);

    const CachedInstrument written = CachedSampler{"late", "L", samples(3), 110.0f, 0, 2, std::nullopt};
    store.writeCacheFile("late", written);
    EXPECT_EQ(store.cachedInstruments().size(), 0u);  // writing leaves memory alone
    const auto read = store.getCachedInstrument("late", model::InstrumentType::SAMPLER);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, written);
    fs::remove(file("cache_late"));
    EXPECT_EQ(store.getCachedInstrument("late", model::InstrumentType::SAMPLER), read);

    // By id, a record of another kind counts as none, in memory as on disk.
    EXPECT_EQ(store.getCachedInstrument("late", model::InstrumentType::ONE_SHOT), nullptr);
    EXPECT_EQ(store.getCachedInstrument("late", model::InstrumentType::STANDARD), nullptr);
    EXPECT_EQ(store.cachedInstruments().get("late"), read);
}

// Ids that are no single file name never reach the disk: not read, written
// or deleted, even where a file of that name would exist.
TEST_F(CollectionStore, BadCacheIdsTouchNoFile) {
    const std::string text =
        R"({"id":"x","name":"S","table":[0.5],"fundamentalHz":440.0,"sustainStart":0,"sustainEnd":null})";
    fs::create_directories(file("cache_a"));
    testsupport::writeFile(file("cache_a") / "b", text);
    testsupport::writeFile(file("cache_.."), text);
    testsupport::writeFile(file("collection"), "{}");
    const auto before = filesUnder(root());
    const CachedInstrument record = CachedSampler{"x", "S", samples(1), 440.0f, 0, std::nullopt, std::nullopt};

    CollectionReporter store(root(), blocks, 1h);
    for (const std::string& id :
         std::vector<std::string>{"a/b", "..", ".", "", "../collection", "x\ny", std::string("x\0y", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store.getCachedInstrument(id, model::InstrumentType::SAMPLER), nullptr);
        store.writeCacheFile(id, record);
        store.remove(id);
        EXPECT_EQ(filesUnder(root()), before);
    }
}

TEST_F(CollectionStore, AddingCachesAndWritesAtOnceAndKeepsTheOrder) {
    CollectionReporter store(root(), blocks, 1h);
    std::vector<CollectionReporter::Members> published;
    store.setPublisher([&](CollectionReporter::Members members) { published.push_back(std::move(members)); });
    EXPECT_TRUE(store.ensureLoaded()->empty());

    store.addStandard(squareDiagram("m1", "Square one"));
    const std::string cacheText = testsupport::readFile(file("cache_m1"));
    EXPECT_TRUE(cacheText.starts_with(R"({"id":"m1","name":"Square one","onsetFrames":[[)")) << cacheText.substr(0, 60);
    const auto fromFile = codec::json::decode<CachedStandard>(cacheText);  // every frame 4,096 numbers
    EXPECT_FALSE(fromFile.holdFrames->empty());
    EXPECT_EQ(CachedInstrument(fromFile), *store.cachedInstruments().get("m1"));
    EXPECT_FALSE(fs::exists(file("collection")));  // the collection follows after the delay

    const std::string samplerId = store.addSampler("Mic", samples(96'000), 440.0f, 100, std::nullopt);
    EXPECT_TRUE(std::regex_match(samplerId, UUID)) << samplerId;
    const std::string samplerText = testsupport::readFile(file("cache_" + samplerId));
    EXPECT_NE(samplerText.find(R"("sustainStart":100,"sustainEnd":null,"samplerEffects":null})"), std::string::npos);
    EXPECT_EQ(
        std::get<CachedSampler>(*store.getCachedInstrument(samplerId, model::InstrumentType::SAMPLER)).table->size(),
        96'000u);

    store.add(OneShot{"o", "Kit", "o", {60, 64}});
    store.add(Standard{"m1", "Renamed", {}});  // in place
    const auto members = store.members();
    EXPECT_EQ(idsOf(*members), (std::vector<std::string>{"m1", samplerId, "o"}));
    EXPECT_EQ(*members->find("m1"), CollectionMemberDescription(Standard{"m1", "Renamed", {}}));
    EXPECT_EQ(*members->find(samplerId), CollectionMemberDescription(Sampler{samplerId, "Mic", samplerId}));
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published.back(), members);  // the published value itself
    EXPECT_EQ(idsOf(*published[0]), std::vector<std::string>{"m1"});

    store.flush();
    EXPECT_EQ(testsupport::readFile(file("collection")),
              "{\"m1\":{\"type\":\"Standard\",\"id\":\"m1\",\"name\":\"Renamed\",\"diagram\":{\"children\":[],"
              "\"transformation\":null,\"primitive\":null,\"effects\":[]}},\"" +
                  samplerId + "\":{\"type\":\"Sampler\",\"id\":\"" + samplerId + "\",\"name\":\"Mic\",\"cacheId\":\"" +
                  samplerId +
                  "\"},\"o\":{\"type\":\"OneShot\",\"id\":\"o\",\"name\":\"Kit\",\"cacheId\":\"o\","
                  "\"midiNotes\":[60,64]}}");
}

// What cannot be rendered or played is not stored at all.
TEST_F(CollectionStore, FailedAdditionsChangeNothing) {
    CollectionReporter store(root(), blocks, 1h);
    int pushes = 0;
    store.setPublisher([&](CollectionReporter::Members) { ++pushes; });
    EXPECT_THROW(store.addStandard({"bad", "B", {}}), std::invalid_argument);  // neither primitive nor transformation
    EXPECT_THROW(store.addSampler("Flat", samples(10), 0.0f, 0, std::nullopt), std::invalid_argument);
    EXPECT_THROW(store.addSampler("Odd", samples(10), std::nanf(""), 0, std::nullopt), std::invalid_argument);
    EXPECT_TRUE(store.members()->empty());
    EXPECT_EQ(store.cachedInstruments().size(), 0u);
    EXPECT_EQ(pushes, 0);
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(CollectionStore, RemovingDropsMemberRecordAndFileAndPublishesWhenTold) {
    CollectionReporter store(root(), blocks, 1h);
    int pushes = 0;
    store.setPublisher([&](CollectionReporter::Members) { ++pushes; });
    store.addStandard(squareDiagram("m1", "One"));
    store.add(Sampler{"s", "S", "s"});
    store.cachedInstruments().put("ghost", CachedSampler{"ghost", "G", samples(1), 1.0f, 0, 0, std::nullopt});
    testsupport::writeFile(file("cache_ghost"), "{}");
    ASSERT_EQ(pushes, 2);

    store.remove("m1");
    EXPECT_EQ(idsOf(*store.members()), std::vector<std::string>{"s"});
    EXPECT_FALSE(fs::exists(file("cache_m1")));
    EXPECT_EQ(store.getCachedInstrument("m1", model::InstrumentType::STANDARD), nullptr);
    EXPECT_EQ(pushes, 2);  // the caller publishes once the deletion is whole
    store.notifyAndDebounce();
    EXPECT_EQ(pushes, 3);

    // An id that is no member still loses its record and file.
    store.remove("ghost");
    EXPECT_FALSE(fs::exists(file("cache_ghost")));
    EXPECT_EQ(store.cachedInstruments().get("ghost"), nullptr);
    EXPECT_EQ(idsOf(*store.members()), std::vector<std::string>{"s"});

    store.remove("s");
    store.notifyAndDebounce();
    store.flush();
    EXPECT_EQ(testsupport::readFile(file("collection")), "{}");
}

TEST_F(CollectionStore, ARestartBringsMembersAndRecordsBack) {
    const CachedInstrument kit = CachedOneShot{"o", "Kit",
                                               std::make_shared<const engine::Instrument::SampleMap>(
                                                   engine::Instrument::SampleMap{{64, {0.5f}}, {60, {0.25f}}})};
    std::string samplerId;
    CollectionReporter::Members members;
    std::shared_ptr<const CachedInstrument> standard, sampler;
    {
        CollectionReporter store(root(), blocks, 1h);
        store.addStandard(squareDiagram("m1", "One"));
        samplerId = store.addSampler("Mic", samples(480), 220.0f, 5, 400);
        store.cachedInstruments().put("o", kit);
        store.writeCacheFile("o", kit);
        store.add(OneShot{"o", "Kit", "o", {60, 64}});
        members = store.members();
        standard = store.getCachedInstrument("m1", model::InstrumentType::STANDARD);
        sampler = store.getCachedInstrument(samplerId, model::InstrumentType::SAMPLER);
    }  // goes as in a process exit, writing what is pending

    CollectionReporter store(root(), blocks, 1h);
    EXPECT_EQ(store.cachedInstruments().size(), 0u);
    EXPECT_EQ(idsOf(*store.members()), idsOf(*members));
    EXPECT_EQ(*store.members(), *members);
    EXPECT_EQ(*store.getCachedInstrument("m1", model::InstrumentType::STANDARD), *standard);
    EXPECT_EQ(*store.getCachedInstrument(samplerId, model::InstrumentType::SAMPLER), *sampler);
    EXPECT_EQ(*store.getCachedInstrument("o", model::InstrumentType::ONE_SHOT), kit);
}

// At start, cache files nothing refers to go: members refer by their id or,
// one-shots and samplers, by their cache id; the caller keeps others (those
// of stored voices). While the collection cannot be read nothing goes.
TEST_F(CollectionStore, CacheFilesNothingRefersToAreRemoved) {
    {
        CollectionReporter store(root(), blocks, 1h);
        store.addStandard(squareDiagram("m1", "One"));
        const CachedInstrument kit = CachedOneShot{
            "kitrec", "Kit",
            std::make_shared<const engine::Instrument::SampleMap>(engine::Instrument::SampleMap{{60, {0.25f}}})};
        store.cachedInstruments().put("kitrec", kit);
        store.writeCacheFile("kitrec", kit);
        store.add(OneShot{"o", "Kit", "kitrec", {60}});
        store.flush();
    }
    testsupport::writeFile(file("cache_onvoice"), "{}");
    testsupport::writeFile(file("cache_orphan"), "{}");
    const auto cacheFiles = [&] {
        std::vector<std::string> names;
        for (const auto& [name, content] : filesUnder(file("collection").parent_path()))
            if (name.starts_with("cache_")) names.push_back(name);
        return names;
    };

    CollectionReporter store(root(), blocks, 1h);
    store.removeOrphanedCacheFiles({"onvoice"});
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"cache_kitrec", "cache_m1", "cache_onvoice"}));

    // A collection that cannot be read may refer to any of them.
    testsupport::writeFile(file("cache_orphan"), "{}");
    fs::rename(file("collection"), file("collection.kept"));
    fs::create_directory(file("collection"));
    CollectionReporter unreadable(root(), blocks, 1h);
    unreadable.removeOrphanedCacheFiles();
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"cache_kitrec", "cache_m1", "cache_onvoice", "cache_orphan"}));
}

// A cache file the disk refused is written later, with the record memory
// then holds; a removal or a later successful write ends the retry. A
// directory in the way of the temporary file makes the write fail.
TEST_F(CollectionStore, ARefusedCacheFileIsWrittenLaterUnlessRemovedOrWrittenSince) {
    CollectionReporter store(root(), blocks, 20ms);
    const auto sampler = [](const char* id, float fundamentalHz) {
        return CachedInstrument(CachedSampler{id, "S", samples(4), fundamentalHz, 0, std::nullopt, std::nullopt});
    };
    const auto onDisk = [&](const std::string& id) -> std::optional<CachedInstrument> {
        if (!fs::exists(file("cache_" + id))) return std::nullopt;
        return decodeCacheRecord(testsupport::readFile(file("cache_" + id)), model::InstrumentType::SAMPLER);
    };
    testing::internal::CaptureStderr();
    for (const char* id : {"kept", "gone", "edited"}) {
        fs::create_directories(file(std::string("cache_") + id + ".tmp"));
        store.cachedInstruments().put(id, sampler(id, 100.0f));
        store.writeCacheFile(id, sampler(id, 100.0f));
        EXPECT_FALSE(onDisk(id)) << id;
    }
    store.cachedInstruments().put("kept", sampler("kept", 200.0f));  // changed in memory only
    store.remove("gone");
    for (const char* id : {"kept", "gone", "edited"}) fs::remove(file(std::string("cache_") + id + ".tmp"));
    store.cachedInstruments().put("edited", sampler("edited", 300.0f));
    store.writeCacheFile("edited", sampler("edited", 300.0f));
    store.cachedInstruments().put("edited", sampler("edited", 400.0f));  // no retry may write this one

    ASSERT_TRUE(testsupport::waitUntil([&] { return onDisk("kept").has_value(); }));
    EXPECT_EQ(*onDisk("kept"), sampler("kept", 200.0f));
    // Time for any retry left to run (the first waits 20 ms, the next 40 ms).
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(onDisk("gone"));
    EXPECT_EQ(onDisk("edited"), sampler("edited", 300.0f));
    const std::string errors = testing::internal::GetCapturedStderr();
    for (const char* id : {"kept", "gone", "edited"})
        EXPECT_NE(errors.find(std::string("cannot write store file cache_") + id + ": "), std::string::npos) << errors;
}

TEST_F(CollectionStore, TheCollectionFileReadsItsThreeKinds) {
    testsupport::writeFile(file("collection"), R"({"a":{"type":"Standard","id":"a","name":"A","diagram":{}},)"
                                               R"("b":{"type":"OneShot","id":"b","name":"B","cacheId":"b","extra":1},)"
                                               R"("c":{"type":"Sampler","id":"c","name":"C","cacheId":"c"}})");
    CollectionReporter store(root(), blocks, 1h);
    const auto members = store.ensureLoaded();
    EXPECT_EQ(idsOf(*members), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*members->find("a"), CollectionMemberDescription(Standard{"a", "A", {}}));
    EXPECT_EQ(*members->find("b"), CollectionMemberDescription(OneShot{"b", "B", "b", {}}));

    testsupport::writeFile(file("collection"), R"({"a":{"type":"Mix","id":"a","name":"A"}})");
    testing::internal::CaptureStderr();
    CollectionReporter restarted(root(), blocks, 1h);
    EXPECT_TRUE(restarted.ensureLoaded()->empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("collection"), std::string::npos);
}

// Each change pushes at once; the file is written once, the save delay
// after the last change of a burst.
TEST_F(CollectionStore, ABurstIsPushedEachTimeAndSavedOnceAfterTheDelay) {
    testsupport::ManualScheduler clock;
    CollectionReporter store(root(), blocks, kSaveDelay, &clock);  // the real delay
    int pushes = 0;
    store.setPublisher([&](CollectionReporter::Members) { ++pushes; });
    store.ensureLoaded();
    const auto writesBefore = CentralSerializer::completedWrites();
    for (int k = 0; k < 5; ++k) {
        if (k > 0) clock.advance(200ms);
        store.add(Sampler{std::to_string(k), "S", std::to_string(k)});
    }
    EXPECT_EQ(pushes, 5);
    clock.advance(1999ms);
    EXPECT_FALSE(fs::exists(file("collection")));
    clock.advance(1ms);
    ASSERT_TRUE(fs::exists(file("collection")));
    clock.advance(10s);
    EXPECT_EQ(CentralSerializer::completedWrites() - writesBefore, 1u);
    EXPECT_EQ(codec::json::decode<CollectionReporter::MemberMap>(testsupport::readFile(file("collection"))).size(), 5u);
}

TEST_F(CollectionStore, ConcurrentChangesAllLand) {
    CollectionReporter store(root(), blocks, 1h);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int k = 0; k < 25; ++k) {
                const std::string id = std::to_string(t) + "-" + std::to_string(k);
                store.add(Sampler{id, "S", id});
                if (k % 5 == 0) store.remove(id);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.members()->size(), 80u);
}

// A lookup that read a cache file while the member was removed does not bring
// the record back. The removal runs between the read and the keeping of the record.
TEST_F(CollectionStore, ARecordRemovedWhileItsFileWasReadStaysRemoved) {
    std::string gone, kept;
    {
        CollectionReporter before(root(), blocks, 1h);
        gone = before.addSampler("Gone", samples(8), 440.0f, 0, std::nullopt);
        kept = before.addSampler("Kept", samples(8), 220.0f, 0, std::nullopt);
    }
    CollectionReporter store(root(), blocks, 1h);  // memory empty, both files on disk
    ASSERT_TRUE(fs::exists(file("cache_" + gone)));

    store.setLoadHook([&](std::string_view id) {
        if (id == gone) store.remove(gone);
    });
    store.getCachedInstrument(gone, model::InstrumentType::SAMPLER);
    store.setLoadHook({});
    EXPECT_EQ(store.cachedInstruments().get(gone), nullptr);
    EXPECT_FALSE(fs::exists(file("cache_" + gone)));
    EXPECT_EQ(store.getCachedInstrument(gone, model::InstrumentType::SAMPLER), nullptr);
    EXPECT_EQ(idsOf(*store.members()), std::vector<std::string>{kept});

    // A lookup with no removal meanwhile keeps its record.
    const auto record = store.getCachedInstrument(kept, model::InstrumentType::SAMPLER);
    ASSERT_TRUE(record);
    EXPECT_EQ(store.cachedInstruments().get(kept), record);
}

}  // namespace
}  // namespace reporters
