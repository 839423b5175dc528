#include "reporters/JsonStore.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/SharedModels/Json.hpp"
#include "reporters/CentralSerializer.hpp"
#include "support/StorageTestEnv.hpp"

using namespace std::chrono_literals;
using reporters::CentralSerializer;
using reporters::JsonStore;
using reporters::PendingSaves;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

struct Item {
    std::string name;
    int level = 0;
    static constexpr std::string_view serialName = "test.Item";
    static constexpr auto fields() {
        return std::tuple{api::json::field("name", &Item::name), api::json::fieldWithDefault("level", &Item::level)};
    }
    bool operator==(const Item&) const = default;
};

struct Library {
    int revision = 0;
    api::json::OrderedMap<std::string, Item> items;
    static constexpr std::string_view serialName = "test.Library";
    static constexpr auto fields() {
        return std::tuple{api::json::field("revision", &Library::revision),
                          api::json::fieldWithDefault("items", &Library::items)};
    }
    bool operator==(const Library&) const = default;
};

constexpr auto kShort = 100ms;
constexpr auto kNever = std::chrono::hours(1);  // only an explicit flush writes

Library defaultLibrary() {
    Library lib;
    lib.items.insertOrAssign("first", Item{"First", 1});
    return lib;
}

Library withRevision(const Library& lib, int revision) {
    Library next = lib;
    next.revision = revision;
    return next;
}

std::vector<std::string> listTree(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(fs::relative(e.path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

class JsonStoreTest : public testing::Test {
protected:
    testsupport::TempStorage storage;
    fs::path file(const std::string& name) const { return storage.root() / name; }
    std::optional<Library> onDisk(const std::string& name = "library.json") const {
        return CentralSerializer::load<Library>(name);
    }
    void putFile(const std::string& name, const std::string& text) const {
        fs::create_directories(storage.root());
        writeFile(file(name), text);
    }
};

}  // namespace

TEST_F(JsonStoreTest, MissingFileGivesTheDefaultSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store("library.json", defaultLibrary, kShort);
    const auto state = store.snapshot();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(*state, defaultLibrary());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(storage.root()));  // loading creates nothing
}

TEST_F(JsonStoreTest, ExistingFileIsLoadedOnce) {
    Library saved = withRevision(defaultLibrary(), 7);
    saved.items.insertOrAssign("second", Item{"Second", 2});
    CentralSerializer::save("library.json", saved);
    std::atomic<int> defaults{0};
    JsonStore<Library> store("library.json", [&] { ++defaults; return Library{}; }, kShort);
    EXPECT_EQ(*store.snapshot(), saved);
    EXPECT_EQ(store.snapshot(), store.ensureLoaded());  // same snapshot until a change
    EXPECT_EQ(defaults, 0);
}

TEST_F(JsonStoreTest, ConcurrentFirstCallsLoadOnceAndConcurrentUpdatesLoseNothing) {
    std::atomic<int> defaults{0};
    JsonStore<Library> store("library.json", [&] { ++defaults; return Library{}; }, kNever);
    constexpr int kThreads = 8;
    constexpr int kUpdates = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            store.snapshot();
            for (int i = 0; i < kUpdates; ++i) {
                store.update([](const Library& lib) { return withRevision(lib, lib.revision + 1); });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(store.snapshot()->revision, kThreads * kUpdates);
    store.flush();
    EXPECT_EQ(onDisk()->revision, kThreads * kUpdates);
}

TEST_F(JsonStoreTest, MalformedFileIsKeptAsideAndTheNextSaveWritesValidJson) {
    putFile("library.json", "{");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    const auto state = store.snapshot();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(*state, defaultLibrary());
    EXPECT_NE(err.find("library.json"), std::string::npos) << err;
    EXPECT_NE(err.find("DecodeError"), std::string::npos) << err;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[VANTRO\] unreadable store file kept as (\S+)\n)"))) << out;
    const fs::path aside = m[1].str();
    EXPECT_EQ(aside.parent_path(), storage.root());
    EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(R"(library\.json\.unreadable-\d{13,})")));
    EXPECT_EQ(readFile(aside), "{");
    EXPECT_FALSE(fs::exists(file("library.json")));

    store.update([](const Library& lib) { return withRevision(lib, 3); });
    store.flush();
    EXPECT_EQ(onDisk(), withRevision(defaultLibrary(), 3));
    EXPECT_EQ(readFile(aside), "{");  // the user's bytes survive the save
}

TEST_F(JsonStoreTest, FailedLoadIsNotRetried) {
    putFile("library.json", "[1, 2");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    store.snapshot();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    CentralSerializer::save("library.json", withRevision(Library{}, 99));  // valid now
    EXPECT_EQ(*store.snapshot(), defaultLibrary());
    EXPECT_EQ(*store.ensureLoaded(), defaultLibrary());
}

TEST_F(JsonStoreTest, ExtraKeyLoadsAndIsGoneAfterTheNextSave) {
    putFile("library.json", R"({"revision": 4, "retired": {"x": [1, 2]}, "items": {}})");
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    EXPECT_EQ(store.snapshot()->revision, 4);
    store.update([](const Library& lib) { return withRevision(lib, 5); });
    store.flush();
    const std::string text = readFile(file("library.json"));
    EXPECT_EQ(text.find("retired"), std::string::npos) << text;
    EXPECT_EQ(onDisk()->revision, 5);
}

TEST_F(JsonStoreTest, BurstOfChangesGivesOneWriteHoldingTheLastState) {
    JsonStore<Library> store("library.json", defaultLibrary, 300ms);
    store.snapshot();
    const auto before = CentralSerializer::completedWrites();
    for (int i = 1; i <= 10; ++i) store.update([i](const Library& lib) { return withRevision(lib, i); });
    ASSERT_TRUE(waitUntil([&] { return CentralSerializer::completedWrites() > before; }));
    EXPECT_EQ(onDisk()->revision, 10);
    platform::tasks::TaskScope scope;
    std::atomic<bool> later{false};
    scope.delay(600ms, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_EQ(CentralSerializer::completedWrites(), before + 1);
}

TEST_F(JsonStoreTest, ChangesFurtherApartThanTheDelayAreWrittenTwice) {
    JsonStore<Library> store("library.json", defaultLibrary, kShort);
    const auto before = CentralSerializer::completedWrites();
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    ASSERT_TRUE(waitUntil([&] { return CentralSerializer::completedWrites() == before + 1; }));
    EXPECT_EQ(onDisk()->revision, 1);
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    ASSERT_TRUE(waitUntil([&] { return CentralSerializer::completedWrites() == before + 2; }));
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, SaveReadsTheStateAtWriteTime) {
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    std::vector<int> published;
    store.setPublisher([&](const Library& lib) { published.push_back(lib.revision); });
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    EXPECT_EQ(published, std::vector<int>{1});  // published at once, before any save
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.notifyAndDebounce();
    EXPECT_EQ(published, (std::vector<int>{1, 2, 2}));
    EXPECT_FALSE(fs::exists(file("library.json")));
    store.flush();
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, SaveShaperWritesItsOwnText) {
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    store.setSaveShaper([](const Library& lib) { return "{\"revision\": " + std::to_string(lib.revision * 10) + "}"; });
    store.update([](const Library& lib) { return withRevision(lib, 4); });
    store.flush();
    EXPECT_EQ(readFile(file("library.json")), "{\"revision\": 40}");
}

TEST_F(JsonStoreTest, DestroyingAStoreWritesItsPendingSave) {
    {
        JsonStore<Library> store("library.json", defaultLibrary, kNever);
        store.update([](const Library& lib) { return withRevision(lib, 8); });
    }
    EXPECT_EQ(onDisk()->revision, 8);
}

TEST_F(JsonStoreTest, FlushPendingSavesWritesEveryStoreAtOnce) {
    JsonStore<Library> a("a.json", defaultLibrary, kNever);
    JsonStore<Library> b("b.json", defaultLibrary, kNever);
    PendingSaves items(kNever);
    a.update([](const Library& lib) { return withRevision(lib, 1); });
    b.update([](const Library& lib) { return withRevision(lib, 2); });
    items.schedule("mix_7", [] { CentralSerializer::save("mix_7", Item{"Seven", 7}); });
    reporters::flushPendingSaves();
    EXPECT_EQ(onDisk("a.json")->revision, 1);
    EXPECT_EQ(onDisk("b.json")->revision, 2);
    EXPECT_EQ(CentralSerializer::load<Item>("mix_7"), (Item{"Seven", 7}));
    // Nothing is left to write twice.
    const auto before = CentralSerializer::completedWrites();
    reporters::flushPendingSaves();
    EXPECT_EQ(CentralSerializer::completedWrites(), before);
}

TEST_F(JsonStoreTest, ItemFilesScheduledTogetherAreBothWritten) {
    PendingSaves pending(kShort);
    pending.schedule("mix_a", [] { CentralSerializer::save("mix_a", Item{"A", 1}); });
    pending.schedule("mix_b", [] { CentralSerializer::save("mix_b", Item{"B", 2}); });
    ASSERT_TRUE(waitUntil([&] { return fs::exists(file("mix_a")) && fs::exists(file("mix_b")); }));
    EXPECT_EQ(CentralSerializer::load<Item>("mix_a"), (Item{"A", 1}));
    EXPECT_EQ(CentralSerializer::load<Item>("mix_b"), (Item{"B", 2}));
}

TEST_F(JsonStoreTest, RescheduleReplacesAndCancelDropsTheSameFileOnly) {
    PendingSaves pending(kNever);
    std::vector<std::string> ran;
    pending.schedule("mix_a", [&] { ran.push_back("a1"); });
    pending.schedule("mix_b", [&] { ran.push_back("b"); });
    pending.schedule("mix_a", [&] { ran.push_back("a2"); });
    pending.schedule("mix_c", [&] { ran.push_back("c"); });
    pending.cancel("mix_c");
    pending.cancel("mix_unknown");
    pending.flush();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b"}));
}

TEST_F(JsonStoreTest, CancelledItemSaveDoesNotRecreateADeletedFile) {
    CentralSerializer::save("cache_1", Item{"old", 1});
    PendingSaves pending(kShort);
    pending.schedule("cache_1", [] { CentralSerializer::save("cache_1", Item{"new", 2}); });
    pending.cancel("cache_1");
    CentralSerializer::deleteFile("cache_1");
    platform::tasks::TaskScope scope;
    std::atomic<bool> later{false};
    scope.delay(3 * kShort, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_FALSE(fs::exists(file("cache_1")));
}

TEST_F(JsonStoreTest, SaveLeavesNoTmpAndAStaleTmpIsIgnored) {
    CentralSerializer::save("library.json", withRevision(Library{}, 1));
    putFile("library.json.tmp", "garbage from a crash");
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    EXPECT_EQ(store.snapshot()->revision, 1);
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.flush();
    EXPECT_EQ(listTree(storage.root()), std::vector<std::string>{"library.json"});
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, FirstSaveAfterTheRootWasRemovedRecreatesIt) {
    JsonStore<Library> store("library.json", defaultLibrary, kNever);
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    store.flush();
    fs::remove_all(storage.base().path());
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.flush();
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, FailedWriteKeepsThePreviousContent) {
    CentralSerializer::save("library.json", withRevision(Library{}, 1));
    fs::create_directory(file("library.json.tmp"));  // the temporary file cannot be opened
    testing::internal::CaptureStderr();
    CentralSerializer::save("library.json", withRevision(Library{}, 2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("library.json"), std::string::npos) << err;
    EXPECT_EQ(onDisk()->revision, 1);
}

TEST_F(JsonStoreTest, DeleteRemovesAFileAndIsSilentWhenItIsMissing) {
    CentralSerializer::save("mix_1", Item{"x", 1});
    putFile("mix_1.tmp", "left alone");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CentralSerializer::deleteFile("mix_1");
    CentralSerializer::deleteFile("mix_1");
    CentralSerializer::deleteFile("never_there");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(file("mix_1")));
    EXPECT_EQ(readFile(file("mix_1.tmp")), "left alone");
}

TEST_F(JsonStoreTest, NamesThatAreNotOneFileNameAreRefused) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"library.json", true}, {"mix_42", true},   {"a b", true},      {"...", true},
        {"caf\xc3\xa9", true},  {"", false},        {".", false},       {"..", false},
        {"a/b", false},         {"/abs", false},    {"x\n", false},     {std::string("a\0b", 3), false},
        {"tab\t", false},       {"del\x7f", false}, {"../escape", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CentralSerializer::isValidName(c.name), c.valid) << c.name;

    // Files an escaping name would reach: they must stay as they are.
    fs::create_directories(storage.root() / "a");
    writeFile(storage.root() / "a" / "b", "keep");
    writeFile(storage.base().path() / "escape", "keep");
    const auto treeBefore = listTree(storage.base().path());
    for (const auto& c : cases) {
        if (c.valid) continue;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        CentralSerializer::save(c.name, Item{"bad", 1});
        CentralSerializer::writeText(c.name, "{}");
        const auto loaded = CentralSerializer::load<Item>(c.name);
        CentralSerializer::deleteFile(c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded.has_value());
        EXPECT_NE(err.find("not a single file name"), std::string::npos) << err;
    }
    EXPECT_EQ(listTree(storage.base().path()), treeBefore);
    EXPECT_EQ(readFile(storage.root() / "a" / "b"), "keep");
    EXPECT_EQ(readFile(storage.base().path() / "escape"), "keep");
}
