// The mix store's files and its start after a restart, on a storage root of
// its own and a manual clock for the delayed mix files. A restart is a new
// mixer and a new store over the same files.
#include "reporters/MixReporter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "reporters/CentralSerializer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

model::MixChannel channel(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

// One process's mixer and mix store on the test's storage root.
struct Process {
    Process(const fs::path& root, platform::tasks::Scheduler* clock)
        : mixer(std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT>{}),
          store(
              root, [this]() -> engine::Mixer& { return mixer; }, 2000ms, clock) {
        store.setPublishers([this](auto) { ++descriptionPushes; }, [this](auto) { ++snapshotPushes; });
    }
    engine::Mixer mixer;
    MixReporter store;
    int descriptionPushes = 0;
    int snapshotPushes = 0;
};

class MixReporterTest : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    testsupport::ManualScheduler clock;

    fs::path file(const std::string& name) const { return storage.root() / name; }
    bool exists(const std::string& name) const { return fs::exists(file(name)); }
    std::string read(const std::string& name) const { return testsupport::readFile(file(name)); }
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(storage.root());
        testsupport::writeFile(file(name), text);
    }
    // The store files (the log of printed failures aside).
    std::set<std::string> filesOnDisk() const {
        std::set<std::string> names;
        if (fs::exists(storage.root()))
            for (const auto& entry : fs::directory_iterator(storage.root())) names.insert(entry.path().filename());
        names.erase("vantro.log");
        return names;
    }
};

TEST_F(MixReporterTest, EachMixIsWrittenTwoSecondsAfterItsOwnAdditionAndTheSlotsAtOnce) {
    Process run(storage.root(), &clock);
    const std::string first = run.store.addMix(channel({0.5f, -0.25f}), channel({0.0f, 1.0f}), "First");
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(run.descriptionPushes, 1);
    EXPECT_EQ(run.snapshotPushes, 0);
    clock.advance(500ms);
    const std::string second = run.store.addMix(channel({1.0f}), channel({-1.0f}), "Second");
    // Assigning writes the slot file at once; no mix file is due yet.
    ASSERT_TRUE(run.store.assignMixAsVoice(4, second));
    EXPECT_EQ(run.snapshotPushes, 1);
    EXPECT_EQ(read("mix_voices"), R"([null,null,null,null,")" + second + R"(",null,null,null])");
    clock.advance(1499ms);
    EXPECT_FALSE(exists("mix_" + first));
    clock.advance(1ms);  // 2,000 ms after the first addition, whatever came after it
    EXPECT_EQ(read("mix_" + first), R"({"id":")" + first + R"(","left":[0.5,-0.25],"right":[0.0,1.0],"name":"First"})");
    EXPECT_FALSE(exists("mix_" + second));
    clock.advance(500ms);
    EXPECT_EQ(CentralSerializer(storage.root()).load<CachedMix>("mix_" + second),
              (CachedMix{second, channel({1.0f}), channel({-1.0f}), "Second"}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(MixReporterTest, AMixDeletedWithinTwoSecondsNeverGetsAFile) {
    Process run(storage.root(), &clock);
    const std::string id = run.store.addMix(channel({0.5f}), channel({0.5f}), "Short-lived");
    clock.advance(1999ms);
    run.store.deleteMix(id);
    clock.advance(10s);
    EXPECT_FALSE(exists("mix_" + id));
    EXPECT_EQ(clock.pendingCount(), 0u);
    run.store.flush();  // nothing left to write either
    EXPECT_FALSE(exists("mix_" + id));
}

// After a restart each slot named in "mix_voices" holds its mix at its first
// frame, stopped; a mix no slot names is not listed, though its file stays.
TEST_F(MixReporterTest, AfterARestartTheSlotsHoldTheirMixesStoppedAtTheStart) {
    std::string kept, unslotted;
    {
        Process before(storage.root(), &clock);
        kept = before.store.addMix(channel(std::vector<float>(3000, 0.25f)), channel(std::vector<float>(3000, 0.5f)),
                                   "Kept");
        unslotted = before.store.addMix(channel({0.1f}), channel({0.2f}), "Loose");
        before.store.assignMixAsVoice(1, kept);
        before.store.assignMixAsVoice(6, kept);
        before.mixer.renderBlock(nullptr);  // slots 1 and 6 move on
        clock.advance(2s);
    }
    ASSERT_TRUE(exists("mix_" + unslotted));
    const auto written = filesOnDisk();

    Process after(storage.root(), &clock);
    const auto descriptions = after.store.fetchDescriptions();
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions.at(kept), (model::MixDescription{kept, 3000, "Kept"}));
    const auto snapshots = after.store.fetchVoiceSnapshots();
    ASSERT_EQ(snapshots.size(), 8u);
    for (std::int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(snapshots[i].slotIndex, i);
        EXPECT_EQ(snapshots[i].mixId, (i == 1 || i == 6) ? std::optional(kept) : std::nullopt) << i;
        EXPECT_EQ(after.store.slots()[i].position(), 0) << i;
        EXPECT_FALSE(after.store.slots()[i].playing()) << i;
    }
    // The same samples in both slots, as one mix.
    EXPECT_EQ(after.store.mixes()->at(kept).first->size(), 3000u);
    after.mixer.renderBlock(nullptr);
    EXPECT_EQ(after.store.slots()[1].position(), 0);  // stopped until started
    EXPECT_EQ(after.store.slotBuffers()[0][0], 0.0f);
    after.store.controlPlay(1, true);
    after.mixer.renderBlock(nullptr);
    EXPECT_EQ(after.store.slots()[1].position(), 1024);
    EXPECT_EQ(after.store.slotBuffers()[1][0], 0.5f);
    // Starting up wrote nothing and pushed nothing.
    EXPECT_EQ(filesOnDisk(), written);
    EXPECT_EQ(after.descriptionPushes, 0);
    EXPECT_EQ(after.snapshotPushes, 1);  // the start above
}

TEST_F(MixReporterTest, StartingUpReadsTheFirstEightEntriesAndSkipsWhatItCannotUse) {
    const auto mixFile = [](const std::string& id, float value) {
        return R"({"id":")" + id + R"(","left":[)" + std::to_string(value) + R"(],"right":[0.0]})";
    };
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})
        write(std::string("mix_") + id, mixFile(id, 0.5f));
    write("mix_broken", R"({"id":"broken","left":[0.5]})");  // no "right"
    // Ten entries: the last two name no slot. Slot 2's mix file is missing,
    // slot 3's does not decode and slot 4 names no single file name.
    write("mix_voices", R"(["a",null,"missing","broken","../a","f","g","h","i","j"])");
    const auto before = CentralSerializer::completedWrites();
    const auto files = filesOnDisk();

    Process run(storage.root(), &clock);
    const auto snapshots = run.store.fetchVoiceSnapshots();
    const std::vector<std::optional<std::string>> expected{"a",          std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, "f",          "g",          "h"};
    ASSERT_EQ(snapshots.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(snapshots[i].mixId, expected[i]) << i;
    std::string listed;
    for (const auto& [id, description] : run.store.fetchDescriptions()) listed += id;
    EXPECT_EQ(listed, "afgh");
    EXPECT_EQ(run.store.mixNames()->at("a"), "");  // a file without a name
    EXPECT_EQ(CentralSerializer::completedWrites(), before);
    // Only the undecodable file was set aside; nothing new was written.
    auto now = filesOnDisk();
    std::erase_if(now, [](const std::string& name) { return name.starts_with("mix_broken.unreadable-"); });
    auto without = files;
    without.erase("mix_broken");
    EXPECT_EQ(now, without);
}

TEST_F(MixReporterTest, NoSlotFileGivesEightEmptySlotsAndWritesNothing) {
    Process run(storage.root(), &clock);
    EXPECT_TRUE(run.store.fetchDescriptions().empty());
    for (const auto& snapshot : run.store.fetchVoiceSnapshots()) EXPECT_EQ(snapshot.mixId, std::nullopt);
    EXPECT_TRUE(filesOnDisk().empty());
}

}  // namespace
}  // namespace reporters
