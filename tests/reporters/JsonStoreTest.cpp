#include "reporters/JsonStore.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "codec/Json.hpp"
#include "reporters/CentralSerializer.hpp"
#include "support/ManualScheduler.hpp"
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
        return std::tuple{codec::json::field("name", &Item::name),
                          codec::json::fieldWithDefault("level", &Item::level)};
    }
    bool operator==(const Item&) const = default;
};

struct Library {
    int revision = 0;
    codec::json::OrderedMap<std::string, Item> items;
    static constexpr std::string_view serialName = "test.Library";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("revision", &Library::revision),
                          codec::json::fieldWithDefault("items", &Library::items)};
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

// Installs test hooks for one scope.
struct ScopedHooks {
    explicit ScopedHooks(CentralSerializer::Hooks hooks) { CentralSerializer::setHooks(std::move(hooks)); }
    ~ScopedHooks() { CentralSerializer::setHooks({}); }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// Runs f on a thread whose capabilities no longer bypass file permissions, so
// a file of mode 000 cannot be opened there even when the tests run as root.
// Capabilities belong to a thread: the others keep theirs.
template <class F>
void withoutPermissionBypass(F f) {
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ::syscall(SYS_capset, &header, data);
        }
        f();
    });
    thread.join();
}

bool anySetAside(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos) return true;
    return false;
}

class JsonStoreTest : public testing::Test {
protected:
    testsupport::TempStorage storage;
    const CentralSerializer files{storage.root()};
    fs::path file(const std::string& name) const { return storage.root() / name; }
    std::optional<Library> onDisk(const std::string& name = "library.json") const { return files.load<Library>(name); }
    void putFile(const std::string& name, const std::string& text) const {
        fs::create_directories(storage.root());
        writeFile(file(name), text);
    }
};

}  // namespace

TEST_F(JsonStoreTest, MissingFileGivesTheDefaultSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store(files, "library.json", defaultLibrary, kShort);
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
    files.save("library.json", saved);
    std::atomic<int> defaults{0};
    JsonStore<Library> store(
        files, "library.json",
        [&] {
            ++defaults;
            return Library{};
        },
        kShort);
    EXPECT_EQ(*store.snapshot(), saved);
    EXPECT_EQ(store.snapshot(), store.ensureLoaded());  // same snapshot until a change
    EXPECT_EQ(defaults, 0);
}

TEST_F(JsonStoreTest, ConcurrentFirstCallsLoadOnceAndConcurrentUpdatesLoseNothing) {
    std::atomic<int> defaults{0};
    JsonStore<Library> store(
        files, "library.json",
        [&] {
            ++defaults;
            return Library{};
        },
        kNever);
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
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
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

// A link at the name is never read through nor left where it would hold the
// saves back: the link itself is moved aside, and the store saves a file of
// its own; what the link points to is never touched.
TEST_F(JsonStoreTest, ALinkAtTheNameIsMovedAsideItselfAndSavesGoOn) {
    const std::string target = R"({"revision":7,"items":{}})";
    putFile("target.json", target);
    fs::create_symlink(file("target.json"), file("library.json"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    EXPECT_EQ(*store.snapshot(), defaultLibrary());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("[VANTRO] cannot read store file library.json: std::system_error: open " +
                       file("library.json").string() + " (a symbolic link, not followed): "),
              std::string::npos)
        << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[VANTRO\] unreadable store file kept as (\S+)\n)"))) << out;
    const fs::path aside = m[1].str();
    EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(R"(library\.json\.unreadable-\d{13,})")));
    EXPECT_TRUE(fs::is_symlink(aside));
    EXPECT_EQ(fs::read_symlink(aside), file("target.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file("library.json"))));

    store.update([](const Library& lib) { return withRevision(lib, 3); });
    store.flush();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("library.json"))));
    EXPECT_EQ(onDisk(), withRevision(defaultLibrary(), 3));
    EXPECT_EQ(readFile(file("target.json")), target);
}

TEST_F(JsonStoreTest, AFileThatCannotBeOpenedIsLeftAsItIsAndNotSavedOver) {
    const std::string original = R"({"revision":7,"items":{}})";
    putFile("library.json", original);
    fs::permissions(file("library.json"), fs::perms::none);
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    withoutPermissionBypass([&] { store.snapshot(); });
    std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    std::error_code ec;
    fs::permissions(file("library.json"), fs::perms::owner_read | fs::perms::owner_write, ec);

    EXPECT_EQ(*store.snapshot(), defaultLibrary());  // for this run
    EXPECT_NE(err.find("[VANTRO] cannot read store file library.json: std::system_error: open " +
                       file("library.json").string() + ": Permission denied\n"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("[VANTRO] store file library.json left as it is: starting from the default, and not saved "
                       "over until it can be read\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(anySetAside(storage.root()));
    EXPECT_EQ(readFile(file("library.json")), original);

    // A change could not be kept: it is refused in words, and the state stays.
    try {
        store.update([](const Library& lib) { return withRevision(lib, 3); });
        ADD_FAILURE() << "a change that cannot be saved was taken";
    } catch (const reporters::ChangeNotKept& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Not kept: the store file library.json could not be read and is left as it is, so no change to it "
                  "can be saved; nothing was changed. The engine's log says why it could not be read.");
    }
    EXPECT_THROW(store.updateIf([](const Library& lib) { return std::optional(withRevision(lib, 3)); }),
                 reporters::ChangeNotKept);
    EXPECT_EQ(*store.snapshot(), defaultLibrary());
    testing::internal::CaptureStderr();
    store.notifyAndDebounce();
    store.flush();
    files.save("library.json", withRevision(Library{}, 4));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[VANTRO] not saving store file library.json: it could not be read and is left as it is\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(readFile(file("library.json")), original);

    // Once a read succeeds, changes are taken and saves replace the file again.
    EXPECT_EQ(onDisk()->revision, 7);
    store.update([](const Library& lib) { return withRevision(lib, 3); });
    store.flush();
    EXPECT_EQ(onDisk()->revision, 3);
}

TEST_F(JsonStoreTest, ReadsFailingWithIoErrorsAreTriedThreeTimesMoreBeforeTheyCount) {
    const struct {
        int error;
        int failures;  // attempts that fail before reads succeed
        bool loads;
    } cases[] = {{EIO, 1, true}, {EMFILE, 3, true}, {EIO, 1000, false}};
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "library-" + std::to_string(index++) + ".json";
        files.save(name, withRevision(Library{}, 7));
        const std::string original = readFile(file(name));
        std::atomic<int> attempts{0};
        ScopedHooks hooks(
            {.beforeRead = [&](std::string_view n) { return n == name && attempts++ < c.failures ? c.error : 0; }});
        JsonStore<Library> store(files, name, defaultLibrary, kNever);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        const auto state = store.snapshot();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        SCOPED_TRACE(name + ": " + std::strerror(c.error));
        if (c.loads) {
            EXPECT_EQ(state->revision, 7);
            EXPECT_EQ(attempts, c.failures + 1);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(*state, defaultLibrary());
        EXPECT_EQ(attempts, 4);
        EXPECT_GE(elapsed, 3 * 50ms);  // the tries are 50 ms apart
        EXPECT_NE(err.find(std::string(": ") + std::strerror(c.error) + "\n"), std::string::npos) << err;
        // The content may be fine: it is neither moved nor saved over, and a change is refused.
        testing::internal::CaptureStderr();
        EXPECT_THROW(store.update([](const Library& lib) { return withRevision(lib, 8); }), reporters::ChangeNotKept);
        store.notifyAndDebounce();
        store.flush();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(anySetAside(storage.root()));
        EXPECT_EQ(readFile(file(name)), original);
    }
}

TEST_F(JsonStoreTest, FailedLoadIsNotRetried) {
    putFile("library.json", "[1, 2");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    store.snapshot();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    files.save("library.json", withRevision(Library{}, 99));  // valid now
    EXPECT_EQ(*store.snapshot(), defaultLibrary());
    EXPECT_EQ(*store.ensureLoaded(), defaultLibrary());
}

TEST_F(JsonStoreTest, ExtraKeyLoadsAndIsGoneAfterTheNextSave) {
    putFile("library.json", R"({"revision": 4, "retired": {"x": [1, 2]}, "items": {}})");
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    EXPECT_EQ(store.snapshot()->revision, 4);
    store.update([](const Library& lib) { return withRevision(lib, 5); });
    store.flush();
    const std::string text = readFile(file("library.json"));
    EXPECT_EQ(text.find("retired"), std::string::npos) << text;
    EXPECT_EQ(onDisk()->revision, 5);
}

TEST_F(JsonStoreTest, BurstOfChangesGivesOneWriteHoldingTheLastState) {
    testsupport::ManualScheduler clock;
    JsonStore<Library> store(files, "library.json", defaultLibrary, 300ms, &clock);
    store.snapshot();
    const auto before = CentralSerializer::completedWrites();
    for (int i = 1; i <= 10; ++i) store.update([i](const Library& lib) { return withRevision(lib, i); });
    clock.advance(300ms);
    ASSERT_GT(CentralSerializer::completedWrites(), before);
    EXPECT_EQ(onDisk()->revision, 10);
    clock.advance(600ms);
    EXPECT_EQ(CentralSerializer::completedWrites(), before + 1);
}

TEST_F(JsonStoreTest, ChangesFurtherApartThanTheDelayAreWrittenTwice) {
    JsonStore<Library> store(files, "library.json", defaultLibrary, kShort);
    const auto before = CentralSerializer::completedWrites();
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    ASSERT_TRUE(waitUntil([&] { return CentralSerializer::completedWrites() == before + 1; }));
    EXPECT_EQ(onDisk()->revision, 1);
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    ASSERT_TRUE(waitUntil([&] { return CentralSerializer::completedWrites() == before + 2; }));
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, SaveReadsTheStateAtWriteTime) {
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    std::vector<int> published;
    std::shared_ptr<const Library> last;
    store.setPublisher([&](std::shared_ptr<const Library> lib) {
        published.push_back(lib->revision);
        last = std::move(lib);
    });
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    EXPECT_EQ(published, std::vector<int>{1});  // published at once, before any save
    EXPECT_EQ(last, store.snapshot());          // the held state itself, not a copy
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.notifyAndDebounce();
    EXPECT_EQ(published, (std::vector<int>{1, 2, 2}));
    EXPECT_FALSE(fs::exists(file("library.json")));
    store.flush();
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, SaveShaperWritesItsOwnText) {
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    store.setSaveShaper([](const Library& lib) { return "{\"revision\": " + std::to_string(lib.revision * 10) + "}"; });
    store.update([](const Library& lib) { return withRevision(lib, 4); });
    store.flush();
    EXPECT_EQ(readFile(file("library.json")), "{\"revision\": 40}");
}

TEST_F(JsonStoreTest, DestroyingAStoreWritesItsPendingSave) {
    {
        JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
        store.update([](const Library& lib) { return withRevision(lib, 8); });
    }
    EXPECT_EQ(onDisk()->revision, 8);
}

TEST_F(JsonStoreTest, FlushWritesEachPendingSaveAtOnceAndOnlyOnce) {
    JsonStore<Library> a(files, "a.json", defaultLibrary, kNever);
    JsonStore<Library> b(files, "b.json", defaultLibrary, kNever);
    PendingSaves items(kNever);
    a.update([](const Library& lib) { return withRevision(lib, 1); });
    b.update([](const Library& lib) { return withRevision(lib, 2); });
    items.schedule("mix_7", [this] { files.save("mix_7", Item{"Seven", 7}); });
    const auto flushAll = [&] {
        a.flush();
        b.flush();
        items.flush();
    };
    flushAll();
    EXPECT_EQ(onDisk("a.json")->revision, 1);
    EXPECT_EQ(onDisk("b.json")->revision, 2);
    EXPECT_EQ(files.load<Item>("mix_7"), (Item{"Seven", 7}));
    // Nothing is left to write twice.
    const auto before = CentralSerializer::completedWrites();
    flushAll();
    EXPECT_EQ(CentralSerializer::completedWrites(), before);
}

TEST_F(JsonStoreTest, ItemFilesScheduledTogetherAreBothWritten) {
    PendingSaves pending(kShort);
    pending.schedule("mix_a", [this] { files.save("mix_a", Item{"A", 1}); });
    pending.schedule("mix_b", [this] { files.save("mix_b", Item{"B", 2}); });
    ASSERT_TRUE(waitUntil([&] { return fs::exists(file("mix_a")) && fs::exists(file("mix_b")); }));
    EXPECT_EQ(files.load<Item>("mix_a"), (Item{"A", 1}));
    EXPECT_EQ(files.load<Item>("mix_b"), (Item{"B", 2}));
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
    files.save("cache_1", Item{"old", 1});
    PendingSaves pending(kShort);
    pending.schedule("cache_1", [this] { files.save("cache_1", Item{"new", 2}); });
    pending.cancel("cache_1");
    files.deleteFile("cache_1");
    std::atomic<bool> later{false};
    platform::tasks::TaskScope scope;  // after what its job touches: it goes first
    scope.delay(3 * kShort, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_FALSE(fs::exists(file("cache_1")));
}

TEST_F(JsonStoreTest, CancelWaitsForAWriteUnderWaySoADeleteIsFinal) {
    files.save("cache_1", Item{"old", 1});
    std::atomic<bool> writing{false};
    std::atomic<bool> release{false};
    ScopedHooks hooks({.beforeWrite = [&](std::string_view name) {
        if (name != "cache_1") return;
        writing = true;
        waitUntil([&] { return release.load(); });
    }});
    PendingSaves pending(kShort);
    pending.schedule("cache_1", [this] { files.save("cache_1", Item{"new", 2}); });
    ASSERT_TRUE(waitUntil([&] { return writing.load(); }));

    std::atomic<bool> deleted{false};
    std::thread remover([&] {
        pending.cancel("cache_1");
        files.deleteFile("cache_1");
        deleted = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(deleted.load());  // the cancel waits for the write under way
    release = true;
    remover.join();
    EXPECT_FALSE(fs::exists(file("cache_1")));

    std::atomic<bool> later{false};
    platform::tasks::TaskScope scope;  // after what its job touches: it goes first
    scope.delay(3 * kShort, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_FALSE(fs::exists(file("cache_1")));
}

TEST_F(JsonStoreTest, TheRealDelayWritesTwoSecondsAfterTheLastChange) {
    EXPECT_EQ(reporters::kSaveDelay, 2000ms);
    testsupport::ManualScheduler clock;
    JsonStore<Library> store(files, "library.json", defaultLibrary, reporters::kSaveDelay, &clock);
    store.snapshot();
    // Four changes over 1.5 s: a save timed from the first would be due 0.5 s after the last.
    for (int i = 1; i <= 4; ++i) {
        if (i > 1) clock.advance(500ms);
        store.update([i](const Library& lib) { return withRevision(lib, i); });
    }
    clock.advance(1999ms);
    EXPECT_FALSE(fs::exists(file("library.json")));
    clock.advance(1ms);
    ASSERT_TRUE(fs::exists(file("library.json")));
    EXPECT_EQ(onDisk()->revision, 4);
}

// Each change starts the delay again, but a change is on disk at most 10 s
// after it was made, however steadily more come; a burst that ends sooner is
// still written once. Changes and saves fall on a 500 ms grid here, so the
// clock moves in such steps and a save is seen at the moment it was due.
TEST_F(JsonStoreTest, ASteadyStreamOfChangesIsWrittenWithinTheBound) {
    using Millis = std::chrono::milliseconds;
    EXPECT_EQ(PendingSaves::kMaxSaveWait, 10000ms);
    struct Case {
        const char* name;
        Millis period;  // between changes
        int changes;
        std::vector<long> saves;  // ms from the first change to each write of the file
    };
    const std::vector<Case> cases = {
        {"one change a second for 20 s", 1000ms, 20, {10000, 20000}},
        {"one change each half second for 12 s", 500ms, 25, {10000, 14000}},
        {"a burst of 7.5 s", 500ms, 16, {9500}},
        {"a single change", 500ms, 1, {2000}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "library_" + std::to_string(i) + ".json";
        testsupport::ManualScheduler clock;
        JsonStore<Library> store(files, name, defaultLibrary, reporters::kSaveDelay, &clock);
        store.snapshot();
        const Millis step = 500ms;
        const Millis end = c.period * (c.changes - 1) + 3 * reporters::kSaveDelay;
        std::vector<long> saves;
        int made = 0;
        for (Millis now = 0ms; now <= end; now += step) {
            if (now > 0ms) {
                const auto before = CentralSerializer::completedWrites();
                clock.advance(step);
                if (CentralSerializer::completedWrites() != before) {
                    saves.push_back(static_cast<long>(now.count()));
                    // The save holds every change made before it.
                    EXPECT_EQ(onDisk(name)->revision, made) << "saved at " << now.count() << " ms";
                }
            }
            if (made < c.changes && now == c.period * made) {
                ++made;
                store.update([made](const Library& lib) { return withRevision(lib, made); });
            }
        }
        EXPECT_EQ(saves, c.saves);
    }
}

TEST_F(JsonStoreTest, SaveLeavesNoTmpAndAStaleTmpIsIgnored) {
    files.save("library.json", withRevision(Library{}, 1));
    putFile("library.json.tmp", "garbage from a crash");
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    EXPECT_EQ(store.snapshot()->revision, 1);
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.flush();
    EXPECT_EQ(listTree(storage.root()), std::vector<std::string>{"library.json"});
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, FirstSaveAfterTheRootWasRemovedRecreatesIt) {
    JsonStore<Library> store(files, "library.json", defaultLibrary, kNever);
    store.update([](const Library& lib) { return withRevision(lib, 1); });
    store.flush();
    fs::remove_all(storage.base().path());
    store.update([](const Library& lib) { return withRevision(lib, 2); });
    store.flush();
    EXPECT_EQ(onDisk()->revision, 2);
}

TEST_F(JsonStoreTest, FailedWriteKeepsThePreviousContent) {
    files.save("library.json", withRevision(Library{}, 1));
    fs::create_directory(file("library.json.tmp"));  // the temporary file cannot be opened
    testing::internal::CaptureStderr();
    files.save("library.json", withRevision(Library{}, 2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("library.json"), std::string::npos) << err;
    EXPECT_EQ(onDisk()->revision, 1);
}

TEST_F(JsonStoreTest, DeleteRemovesAFileAndIsSilentWhenItIsMissing) {
    files.save("mix_1", Item{"x", 1});
    putFile("mix_1.tmp", "left alone");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    files.deleteFile("mix_1");
    files.deleteFile("mix_1");
    files.deleteFile("never_there");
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
        {"library.json", true},
        {"mix_42", true},
        {"a b", true},
        {"...", true},
        {"caf\xc3\xa9", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"x\n", false},
        {std::string("a\0b", 3), false},
        {"tab\t", false},
        {"del\x7f", false},
        {"../escape", false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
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
        files.save(c.name, Item{"bad", 1});
        files.writeText(c.name, "{}");
        const auto loaded = files.load<Item>(c.name);
        files.deleteFile(c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded.has_value());
        EXPECT_NE(err.find("not a single file name"), std::string::npos) << err;
    }
    EXPECT_EQ(listTree(storage.base().path()), treeBefore);
    EXPECT_EQ(readFile(storage.root() / "a" / "b"), "keep");
    EXPECT_EQ(readFile(storage.base().path() / "escape"), "keep");
}

// A write that fails is pending again, so a full disk delays a save instead
// of dropping it. The clock stands still until the test moves it.
class PendingSavesRetry : public testing::Test {
protected:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis kDelay = 2000ms;

    testsupport::ManualScheduler clock;
    std::vector<Millis> tries;  // when each try ran

    // A write that fails its first `failures` tries, by answering false or by throwing.
    std::function<bool()> failingWrite(int failures, bool throws = false) {
        return [this, failures, throws] {
            tries.push_back(clock.now());
            if (static_cast<int>(tries.size()) > failures) return true;
            if (throws) throw std::runtime_error("disk full");
            return false;
        };
    }
};

TEST_F(PendingSavesRetry, AFailedWriteIsTriedAgainAfterGrowingWaitsUntilWritten) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing" : "answering false");
        tries.clear();
        PendingSaves pending(kDelay, &clock);
        const Millis start = clock.now();
        testing::internal::CaptureStderr();
        pending.schedule("voices", failingWrite(7, throws));
        clock.advance(10min);
        testing::internal::GetCapturedStderr();
        // The save delay, then twice the last wait, never more than a minute.
        std::vector<Millis> after;
        for (Millis at : tries) after.push_back(at - start);
        EXPECT_EQ(after, (std::vector<Millis>{2s, 4s, 8s, 16s, 32s, 64s, 124s, 184s}));
        EXPECT_EQ(clock.pendingCount(), 0u);  // written: nothing left to try
    }
}

TEST_F(PendingSavesRetry, ANewerSaveReplacesARetryAndCancelEndsIt) {
    PendingSaves pending(kDelay, &clock);
    std::vector<std::string> ran;
    pending.schedule("voices", [&] {
        ran.push_back("old");
        return false;
    });
    pending.schedule("mix_1", [&] {
        ran.push_back("mix");
        return false;
    });
    clock.advance(kDelay);
    ASSERT_EQ(ran.size(), 2u);
    pending.schedule("voices", [&] {
        ran.push_back("new");
        return true;
    });
    pending.cancel("mix_1");
    clock.advance(10min);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"mix", "new", "old"}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(PendingSavesRetry, FlushTriesAFailedWriteOnceMoreAndItStaysPending) {
    {
        PendingSaves pending(kDelay, &clock);
        pending.schedule("voices", failingWrite(3));
        clock.advance(kDelay);
        pending.flush();
        EXPECT_EQ(tries.size(), 2u);
        pending.flush();  // as on exit: one more try
        EXPECT_EQ(tries.size(), 3u);
        EXPECT_EQ(clock.pendingCount(), 1u);
        clock.advance(10min);
        EXPECT_EQ(tries.size(), 4u);  // written by the retry
        EXPECT_EQ(clock.pendingCount(), 0u);

        pending.schedule("mix_1", failingWrite(100));
        clock.advance(kDelay);
        EXPECT_EQ(tries.size(), 5u);
    }
    // The owner went: one last try on the way, and nothing left to run on the clock.
    EXPECT_EQ(tries.size(), 6u);
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(10min);
    EXPECT_EQ(tries.size(), 6u);
}
