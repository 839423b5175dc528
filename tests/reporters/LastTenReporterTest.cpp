/*
 * Exercises the store of recent diagrams on a temporary storage root: adding, publishing, saving
 * on flush, reloading in a second store, and cutting down an overlong file. Additions go in at the
 * front and push out whatever lies beyond ten, while loading alone cuts nothing. The last test
 * joins the recents with the collection, because a generated library name has to differ from the
 * names in both.
 */
#include "reporters/LastTenReporter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/StandardInstrumentConstruction/NameMaker.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/Stores.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
model::NodeDescription leaf(const std::string& primitive) {
    return codec::json::decode<model::NodeDescription>(R"({"primitive":{"key":")" + primitive + R"("}})");
}

// Names come back in the map's own order, which lets callers check newest first with a plain
// vector. On the way it checks that each map key equals the id inside its diagram.
std::vector<std::string> namesOf(const LastTenReporter::RecentMap& recents) {
    std::vector<std::string> names;
    for (const auto& [id, diagram] : recents) {
        EXPECT_EQ(diagram.id, id);
        names.push_back(diagram.name);
    }
    return names;
}

class RecentsStore : public ::testing::Test {
protected:
    // The root must exist before a test body runs, since one test writes the file before it makes
    // any store.
    RecentsStore() { fs::create_directories(storage.root()); }

    testsupport::TempStorage storage;
    fs::path file() const { return storage.root() / "recents"; }
};

TEST_F(RecentsStore, KeepsTheTenNewestNewestFirst) {
    // With an hour's delay no save falls due during the test, so the file stays absent until
    // flush().
    LastTenReporter store(storage.root(), 1h);
    std::vector<LastTenReporter::Recents> published;
    store.setPublisher([&](LastTenReporter::Recents recents) { published.push_back(std::move(recents)); });

    const model::DiagramDescription first = store.addTransient("n0", leaf("Sine"));
    EXPECT_TRUE(std::regex_match(first.id,
                                 std::regex("transient_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << first.id;
    // Ten characters of "transient_" plus the 36 of a UUID.
    EXPECT_EQ(first.id.size(), 46u);
    EXPECT_EQ(first.node, leaf("Sine"));
    EXPECT_EQ(*store.recents()->find(first.id), first);

    // Both k = 9 and k = 10 give "n9". With "n0" that makes eleven additions, so "n0" drops out.
    for (int k = 1; k <= 10; ++k) store.addTransient(k == 10 ? "n9" : "n" + std::to_string(k), leaf("Saw"));
    const auto recents = store.recents();
    EXPECT_EQ(namesOf(*recents), (std::vector<std::string>{"n9", "n9", "n8", "n7", "n6", "n5", "n4", "n3", "n2",
                                                           "n1"}));  // same names kept
    EXPECT_FALSE(recents->contains(first.id));
    ASSERT_EQ(published.size(), 11u);
    EXPECT_EQ(published.back(), recents);
    EXPECT_FALSE(fs::exists(file()));

    store.flush();
    const auto saved = codec::json::decode<LastTenReporter::RecentMap>(testsupport::readFile(file()));
    EXPECT_EQ(namesOf(saved), namesOf(*recents));
    LastTenReporter restarted(storage.root(), 1h);
    EXPECT_EQ(*restarted.recents(), *recents);
    EXPECT_EQ(namesOf(*restarted.recents()), namesOf(*recents));
}

// A longer file loads whole; the next addition keeps it and the first nine.
TEST_F(RecentsStore, AFileOfMoreThanTenLoadsWholeUntilTheNextAddition) {
    std::string text = "{";
    // Twelve entries, f0 to f11, in file order; the next addition leaves "new" and f0 to f8, and
    // drops f9 to f11.
    for (int k = 0; k < 12; ++k) {
        const std::string id = "transient_" + std::to_string(k);
        text += (k > 0 ? ",\"" : "\"") + id + "\":{\"id\":\"" + id + "\",\"name\":\"f" + std::to_string(k) +
                "\",\"node\":{}}";
    }
    testsupport::writeFile(file(), text + "}");
    LastTenReporter store(storage.root(), 1h);
    EXPECT_EQ(store.ensureLoaded()->size(), 12u);
    store.addTransient("new", {});
    EXPECT_EQ(namesOf(*store.recents()),
              (std::vector<std::string>{"new", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"}));
}

TEST_F(RecentsStore, TakenNamesAreTheMembersAndTheRecents) {
    testsupport::ManualScheduler clock;  // stands still: nothing is saved
    Stores stores(storage.root(), &clock);
    CollectionReporter& collection = stores.collection;
    LastTenReporter& recents = stores.recents;
    EXPECT_TRUE(libraryTakenNames(collection, recents).empty());
    collection.add(CollectionMemberDescriptionKind::Sampler{"s", "Member", "s"});
    recents.addTransient("Recent", {});
    EXPECT_EQ(libraryTakenNames(collection, recents), (std::vector<std::string>{"Member", "Recent"}));

    // A generated name is drawn again while a member or a recent has it.
    namespace sic = engine::StandardInstrumentConstruction;
    sic::random::setSeed(23);
    const std::string first = sic::makeName();
    collection.add(CollectionMemberDescriptionKind::Sampler{"t", first, "t"});
    // The same seed makes the generator repeat its first draw, which is now a member's name, so a
    // further draw is needed.
    sic::random::setSeed(23);
    const std::string second = makeLibraryName(collection, recents);
    EXPECT_NE(second, first);
    recents.addTransient(second, {});
    sic::random::setSeed(23);
    const std::string third = makeLibraryName(collection, recents);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

}  // namespace
}  // namespace reporters
