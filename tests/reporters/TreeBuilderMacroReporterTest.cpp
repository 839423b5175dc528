/*
 * Checks the store of tree builder macros from an addition to the file and back. An add puts a
 * copy under a fresh UUID at the end of a new map, which is handed to the publisher and written to
 * the file later, after the save delay or on flush(). Tests that do not look at timing use a delay
 * of one hour, so no timed save falls into them; the burst test moves a manual clock instead.
 * Stores built again over the same root show what reached the disk.
 */
#include "reporters/TreeBuilderMacroReporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "reporters/CentralSerializer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The node is given as JSON, and fields left out take the decoder's defaults, so "{}" is enough
// where the node does not matter.
model::TreeBuilderMacro sent(std::string id, std::string name, std::string_view node) {
    return {std::move(id), std::move(name), codec::json::decode<model::TreeBuilderMacroNodeDescription>(node)};
}

// Each test gets a fixture, and so a storage root, of its own, which outlives the stores created
// inside the test.
class TreeBuilderMacroStore : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    fs::path file() const { return storage.root() / "tree_builder_macros"; }
};

TEST_F(TreeBuilderMacroStore, AddsCopiesUnderNewIdsInOrderAndPublishesEach) {
    TreeBuilderMacroReporter store(storage.root(), 1h);
    std::vector<std::shared_ptr<const TreeBuilderMacroReporter::MacroMap>> published;
    store.setPublisher([&](std::shared_ptr<const TreeBuilderMacroReporter::MacroMap> macros) {
        published.push_back(std::move(macros));
    });
    EXPECT_TRUE(store.ensureLoaded()->empty());

    store.add(sent("x", "M", R"({"primitive":{"key":"Sine"}})"));
    // Same id and content as before: because the incoming id is dropped, both stay. Keyed by "x",
    // the second would have replaced the first.
    store.add(sent("x", "M", R"({"primitive":{"key":"Sine"}})"));
    const auto macros = store.macros();
    ASSERT_EQ(macros->size(), 2u);
    std::set<std::string> ids;
    for (const auto& [key, macro] : *macros) {
        EXPECT_TRUE(std::regex_match(key, UUID)) << key;
        EXPECT_EQ(macro.id, key);
        ids.insert(key);
    }
    EXPECT_EQ(ids.size(), 2u);

    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], macros);  // the published value itself, not a copy
    // The first published map still has one macro after the second add, so a reader may keep a map
    // without locking it.
    EXPECT_EQ(published[0]->size(), 1u);
    EXPECT_EQ(published[0]->begin()->first, macros->begin()->first);  // the older one stays first

    // The nodes were sent with a primitive only; the encoded form also writes out the defaults.
    // The uppercase ID occurs once and is swapped for each macro's key.
    const std::string leaf =
        R"({"id":"ID","name":"M","node":{"children":[],"transformation":null,"primitive":{"key":"Sine"},"effects":[],"terminus":false}})";
    std::string expected = "{";
    for (const auto& [key, macro] : *macros) {
        // The text starts as "{", so a length above 1 means a macro already stands before this one
        // and needs a comma.
        if (expected.size() > 1) expected += ",";
        expected += "\"" + key + "\":" + std::regex_replace(leaf, std::regex("ID"), key);
    }
    EXPECT_EQ(codec::json::encode(*macros), expected + "}");
}

// The file is written once, the save delay after the last of a burst; a new
// store over the same root reads the macros back in their order.
TEST_F(TreeBuilderMacroStore, ABurstIsSavedOnceAfterTheLastAdditionAndReadBackInOrder) {
    std::vector<std::string> order;
    testsupport::ManualScheduler clock;
    {
        TreeBuilderMacroReporter store(storage.root(), kSaveDelay, &clock);  // the real delay
        store.ensureLoaded();
        // The counter is shared by the whole process, so only its difference says anything about
        // this store.
        const auto writesBefore = CentralSerializer::completedWrites();
        // The additions fall at 0, 500 and 1000 ms, and the clock is not moved after "c". The save
        // is therefore due at 3000 ms: nothing at 2999, the file 1 ms later. Counted from "a" it
        // would have appeared at 2000.
        for (const char* name : {"a", "b", "c"}) {
            store.add(sent("", name, "{}"));
            if (std::string(name) != "c") clock.advance(500ms);
        }
        clock.advance(1999ms);
        EXPECT_FALSE(fs::exists(file()));
        clock.advance(1ms);
        ASSERT_TRUE(fs::exists(file()));
        // Gives a second, superfluous save time to show up in the count.
        clock.advance(10s);
        EXPECT_EQ(CentralSerializer::completedWrites() - writesBefore, 1u);
        for (const auto& [key, macro] : *store.macros()) order.push_back(key);
    }
    TreeBuilderMacroReporter restarted(storage.root(), 1h);
    std::vector<std::string> reloaded;
    std::vector<std::string> names;
    for (const auto& [key, macro] : *restarted.ensureLoaded()) {
        reloaded.push_back(key);
        names.push_back(macro.name);
    }
    EXPECT_EQ(reloaded, order);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// What cannot be read is set aside, never written over.
TEST_F(TreeBuilderMacroStore, AnUnreadableFileGivesNoMacrosAndIsKept) {
    fs::create_directories(storage.root());
    testsupport::writeFile(file(), "{not json");
    std::string printed;
    {
        TreeBuilderMacroReporter store(storage.root(), 1h);
        // Capturing has to begin before the load, since that is when the message naming the file
        // is printed.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(store.ensureLoaded()->empty());
        printed = testing::internal::GetCapturedStderr();
        store.add(sent("", "fresh", "{}"));
        // Writes the store's file anew, the step at which the unreadable text would be lost had it
        // not been moved aside.
        store.flush();
    }
    EXPECT_NE(printed.find("tree_builder_macros"), std::string::npos) << printed;
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(storage.root()))
        if (entry.path().filename().string().starts_with("tree_builder_macros.unreadable-"))
            aside.push_back(testsupport::readFile(entry.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
    TreeBuilderMacroReporter restarted(storage.root(), 1h);
    ASSERT_EQ(restarted.ensureLoaded()->size(), 1u);
    EXPECT_EQ(restarted.macros()->begin()->second.name, "fresh");
}

TEST_F(TreeBuilderMacroStore, ConcurrentAdditionsAllLand) {
    TreeBuilderMacroReporter store(storage.root(), 1h);
    // Reading and then setting this are two separate steps, which is enough only because publisher
    // calls do not overlap. Maps published out of order, say 5 macros after 6, would fail the size
    // check.
    std::atomic<std::size_t> largestSeen{0};
    store.setPublisher([&](std::shared_ptr<const TreeBuilderMacroReporter::MacroMap> macros) {
        // Changes publish one at a time, each holding one more macro.
        EXPECT_EQ(macros->size(), largestSeen + 1);
        largestSeen = macros->size();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            // 4 threads with 50 additions each make 200; the keys are generated, so the names
            // serve only to tell the macros apart.
            for (int k = 0; k < 50; ++k) store.add(sent("", std::to_string(t) + "-" + std::to_string(k), "{}"));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.macros()->size(), 200u);
    EXPECT_EQ(largestSeen, 200u);
}

}  // namespace
}  // namespace reporters
