/*
 * Runs the sequence store on a temporary folder and checks that its map, its pushes and its file
 * tell the same story. A change goes into the map, is pushed at once and is saved after a delay,
 * or earlier through flush(). A hook in the serializer counts the writes of this one file, so the
 * tests can tell a save that was replaced from one that ran twice.
 */
#include "reporters/SequencesReporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/Json.hpp"
#include "reporters/CentralSerializer.hpp"
#include "sequences/SequenceManager.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Joins the keys in the map's own iteration order, so a comparison checks their order as well as
// which ones are there.
std::string keysOf(const SequencesReporter::SequenceMap& map) {
    std::string keys;
    for (const auto& [key, record] : map) keys += (keys.empty() ? "" : " ") + key;
    return keys;
}

// Builds an entry with a single step. Its start time is the part that varies, so a replacement can
// differ from the first version in its content and not only in its name.
model::InMemorySequence record(std::string name, std::string id, std::int64_t firstStep) {
    return {std::move(name), std::move(id),
            std::make_shared<model::Sequence>(
                0, model::Sequence::Steps{std::make_shared<model::Step>(firstStep, model::Step::Children{{60, 100}})})};
}

class SequencesReporterStore : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    std::atomic<int> writes{0};

    void SetUp() override {
        // The folder must exist before a store does, because a test lists it and puts a file into
        // it first.
        fs::create_directories(storage.root());
        // Counts the writes of this store's file only.
        CentralSerializer::setHooks({.beforeWrite = [this](std::string_view name) {
            if (name == SequencesReporter::FILE_NAME) ++writes;
        }});
    }
    // The hook holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { CentralSerializer::setHooks({}); }
    fs::path file() const { return storage.root() / "sequences"; }
};

// Nothing usable in the file: the store starts empty and {} is written at
// once, not after the save delay. What does not decode is kept aside.
TEST_F(SequencesReporterStore, WithoutUsableContentTheFirstLoadWritesAnEmptyObjectAtOnce) {
    const struct {
        const char* label;
        const char* content;  // nullptr: no file
        bool keptAside;
    } cases[] = {
        {"no file", nullptr, false},
        {"null", "null", false},
        {"null amid white space", " \n null \n", false},
        {"a note without its duration",
         R"({"a":{"name":"N","id":"a","sequence":{"steps":[{"children":[{"midiNote":60}]}]}}})", true},
    };
    for (const auto& c : cases) {
        // Clears out the previous case, including a file it may have kept aside, which would
        // otherwise be counted for this one.
        for (const auto& entry : fs::directory_iterator(storage.root())) fs::remove(entry.path());
        if (c.content) testsupport::writeFile(file(), c.content);
        writes = 0;
        // With a delay of an hour, the one write counted below can only be the immediate one.
        SequencesReporter store(storage.root(), 1h);
        // Whatever the load prints to stderr is captured and dropped, to keep the test output
        // readable.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(store.ensureLoaded()->empty()) << c.label;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(writes, 1) << c.label;
        EXPECT_EQ(testsupport::readFile(file()), "{}") << c.label;
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(storage.root()))
            if (entry.path().filename().string().starts_with("sequences.unreadable-"))
                aside.push_back(testsupport::readFile(entry.path()));
        // The file kept aside must hold the original text unchanged, and there must be exactly
        // one. For the other cases the list must be empty.
        EXPECT_EQ(aside, c.keptAside ? std::vector<std::string>{c.content} : std::vector<std::string>{}) << c.label;
    }
}

// Every create pushes at once; the pending save is replaced, so one write,
// after the second, holds both.
TEST_F(SequencesReporterStore, TwoCreatesArePushedEachAndSavedOnceHoldingBoth) {
    testsupport::ManualScheduler clock;
    SequencesReporter store(storage.root(), 300ms, &clock);
    sequences::SequenceManager manager(store);
    std::vector<std::shared_ptr<const SequencesReporter::SequenceMap>> pushed;
    store.setPublisher([&](auto sequences) { pushed.push_back(std::move(sequences)); });
    store.ensureLoaded();
    // The first load wrote {} itself, so the count starts again here.
    writes = 0;

    const std::string first = manager.createSequence();
    const std::string second = manager.createSequence();
    ASSERT_EQ(pushed.size(), 2u);
    // Checked after the second create: the map pushed first must still hold one entry, so a later
    // change does not reach a map already handed out.
    EXPECT_EQ(keysOf(*pushed[0]), first);
    EXPECT_EQ(keysOf(*pushed[1]), first + " " + second);
    EXPECT_NE(pushed[1]->at(first).name, pushed[1]->at(second).name);

    const std::string both = codec::json::encode(*pushed[1]);
    // The clock has not moved since the creates, so the save is due exactly 300 ms on.
    clock.advance(300ms);
    ASSERT_EQ(testsupport::readFile(file()), both);
    // Gives a leftover save from the first create ample time to run. The count must still be 1.
    clock.advance(10s);
    EXPECT_EQ(writes, 1);
}

// A replaced entry keeps its place; an id that is not stored changes, pushes
// and saves nothing; a restart reads the same map in the same order.
TEST_F(SequencesReporterStore, ReplacingKeepsThePlaceAndARestartReadsTheSameMap) {
    std::string saved;
    {
        // The block ends this store's life before the second one reads the same file.
        SequencesReporter store(storage.root(), 1h);
        int pushes = 0;
        store.setPublisher([&](auto) { ++pushes; });
        // Added out of alphabetical order, so a map sorted by key would fail the check for "c a
        // b".
        for (const char* id : {"c", "a", "b"}) store.add(record(id, id, 0));
        EXPECT_TRUE(store.replaceById("a", record("A2", "a", 40)));
        EXPECT_FALSE(store.replaceById("zz", record("Z", "zz", 0)));
        // Three adds and one replacement. The unknown id adds no push.
        EXPECT_EQ(pushes, 4);
        EXPECT_EQ(keysOf(*store.sequences()), "c a b");
        EXPECT_EQ(store.fetchById("a")->name, "A2");
        saved = codec::json::encode(*store.sequences());
        writes = 0;
        // Writes the pending save now instead of after an hour, and the four changes before it
        // cost a single write.
        store.flush();
        EXPECT_EQ(writes, 1);
    }
    EXPECT_EQ(testsupport::readFile(file()), saved);
    SequencesReporter restarted(storage.root(), 1h);
    EXPECT_EQ(keysOf(*restarted.ensureLoaded()), "c a b");
    EXPECT_EQ(codec::json::encode(*restarted.sequences()), saved);
}

}  // namespace
}  // namespace reporters
