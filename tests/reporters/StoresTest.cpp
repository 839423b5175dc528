// Two Stores in one process, each over a root of its own: what one changes
// reaches its own files only, and the other, and the environment's root, see
// nothing of it.
#include "reporters/Stores.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/Mixer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/UserEffect.hpp"

namespace reporters {
namespace {

namespace fs = std::filesystem;

// A Stores over `root` with its mixer built from its voice store, as the
// engine starts; its saves wait on `clock`.
struct Running {
    Running(const fs::path& root, platform::tasks::Scheduler& clock) : stores(root, &clock) {
        mixer = std::make_unique<engine::Mixer>(stores.voices.restoreSetups());
        stores.attachMixer(*mixer, callbackTimes);
    }

    std::array<std::atomic<std::int64_t>, PerformanceReporter::RING_SIZE> callbackTimes{};
    std::unique_ptr<engine::Mixer> mixer;
    Stores stores;  // last: goes before the mixer it plays on
};

// A change of each store, the file it writes and what a store holds of it.
struct Change {
    std::string file;
    std::function<void(Stores&)> change;
    std::function<std::size_t(Stores&)> count;  // 1 once changed, 0 before
};

const std::vector<Change>& changes() {
    static const std::vector<Change> all{
        {"user_effects", [](Stores& s) { s.effects.add(testsupport::userEffect("fx", "f")); },
         [](Stores& s) { return s.effects.ensureLoaded()->size(); }},
        {"user_transformations",
         [](Stores& s) {
             s.transformations.add({"tx", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "t"});
         },
         [](Stores& s) { return s.transformations.ensureLoaded()->size(); }},
        {"user_primitives",
         [](Stores& s) {
             s.primitives.add({"p", engine::StandardInstrumentConstruction::PrimitiveMethod::MIC_SAMPLE,
                               engine::Instrument::silentFrame()});
         },
         [](Stores& s) { return s.primitives.ensureLoaded()->size(); }},
        {"generator_config",
         [](Stores& s) {
             GeneratorConfigReporter::Configuration configuration = *s.generatorConfig.fetch();
             configuration.meanDepth = 7;
             s.generatorConfig.setConfiguration(configuration);
         },
         [](Stores& s) { return std::size_t{s.generatorConfig.fetch()->meanDepth == 7}; }},
        {"tree_builder_macros",
         [](Stores& s) {
             s.macros.add({"", "macro", {}});
         },
         [](Stores& s) { return s.macros.ensureLoaded()->size(); }},
        {"collection",
         [](Stores& s) {
             s.collection.add(CollectionMemberDescriptionKind::Sampler{"m", "Member", "m"});
         },
         [](Stores& s) { return s.collection.ensureLoaded()->size(); }},
        {"recents", [](Stores& s) { s.recents.addTransient("Recent", {}); },
         [](Stores& s) { return s.recents.ensureLoaded()->size(); }},
        {"voices", [](Stores& s) { s.voices.toggleMuteOnVoice(1); },
         [](Stores& s) { return s.voices.snapshots()->size(); }},
        {"mix_voices",
         [](Stores& s) {
             const std::string id = s.mixes.addMix(model::emptyMixChannel(), model::emptyMixChannel(), "Mix");
             s.mixes.assignMixAsVoice(0, id);
         },
         [](Stores& s) { return s.mixes.mixes()->size(); }},
        {"sequences",
         [](Stores& s) {
             s.sequences.add(model::InMemorySequence{"Sequence", "q"});
         },
         [](Stores& s) { return s.sequences.ensureLoaded()->size(); }},
        {"control_mapping",
         [](Stores& s) {
             model::ControlMappingConfiguration configuration;
             configuration.peers.emplace_back().address = "http://peer:1";
             s.controlMapping.setConfig(configuration);
         },
         [](Stores& s) {
             s.controlMapping.ensureLoaded();
             return s.controlMapping.config()->peers.size();
         }},
    };
    return all;
}

// The store files under the root, a mix file shown as "mix_<id>".
std::set<std::string> storeFilesUnder(const fs::path& root) {
    std::set<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        names.insert(name.starts_with("mix_") && name != "mix_voices" ? "mix_<id>" : name);
    }
    names.erase("vantro.log");
    return names;
}

std::set<std::string> changedFiles() {
    std::set<std::string> files{"mix_<id>"};
    for (const Change& c : changes()) files.insert(c.file);
    return files;
}

TEST(Stores, TwoStoresOnTwoRootsEachWriteAndReadOnlyTheirOwnFiles) {
    testsupport::TempStorage environment;  // where the environment points: no store writes there
    testsupport::TempDir first, second;
    const fs::path rootA = first.path() / "VantroEngine", rootB = second.path() / "VantroEngine";
    testsupport::ManualScheduler clock;
    {
        Running a(rootA, clock);
        Running b(rootB, clock);
        for (const Change& c : changes()) c.change(a.stores);
        clock.advance(kSaveDelay);
        EXPECT_EQ(storeFilesUnder(rootA), changedFiles());
        EXPECT_EQ(storeFilesUnder(rootB), std::set<std::string>{});
        for (const Change& c : changes()) EXPECT_EQ(c.count(b.stores), 0u) << c.file;
    }
    // Each root gives what was changed on it, and only that, to stores made anew.
    Running a(rootA, clock);
    Running b(rootB, clock);
    for (const Change& c : changes()) {
        EXPECT_EQ(c.count(a.stores), 1u) << c.file;
        EXPECT_EQ(c.count(b.stores), 0u) << c.file;
    }
    EXPECT_EQ(storeFilesUnder(environment.root()), std::set<std::string>{});
}

TEST(Stores, WhatIsPendingIsWrittenWhenTheStoresGo) {
    testsupport::TempStorage storage;
    testsupport::ManualScheduler clock;  // stands still: no save falls due
    {
        Running running(storage.root(), clock);
        for (const Change& c : changes()) c.change(running.stores);
        EXPECT_FALSE(fs::exists(storage.root() / "collection"));
    }
    EXPECT_EQ(storeFilesUnder(storage.root()), changedFiles());
    Running again(storage.root(), clock);
    for (const Change& c : changes()) EXPECT_EQ(c.count(again.stores), 1u) << c.file;
}

}  // namespace
}  // namespace reporters
