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
#include "support/LibraryStores.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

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

std::set<std::string> storeFilesUnder(const fs::path& root) {
    std::set<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
    names.erase("vantro.log");
    return names;
}

TEST(Stores, TwoStoresOnTwoRootsEachWriteAndReadOnlyTheirOwnFiles) {
    struct Case {
        std::string file;                            // the file the change writes
        std::function<void(Stores&)> change;
        std::function<std::size_t(Stores&)> count;  // what a store holds: 1 after the change, 0 before
    };
    const std::vector<Case> cases{
        {"user_effects", [](Stores& s) { s.effects.add(testsupport::userEffect("fx", "f")); },
         [](Stores& s) { return s.effects.ensureLoaded()->size(); }},
        {"user_transformations",
         [](Stores& s) { s.transformations.add({"tx", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "t"}); },
         [](Stores& s) { return s.transformations.ensureLoaded()->size(); }},
        {"user_primitives",
         [](Stores& s) {
             s.primitives.add({"p", engine::StandardInstrumentConstruction::PrimitiveMethod::MIC_SAMPLE,
                               engine::Instrument::silentFrame()});
         },
         [](Stores& s) { return s.primitives.ensureLoaded()->size(); }},
        {"generator_config",
         [](Stores& s) {
             GeneratorConfigStore::Configuration configuration = *s.generatorConfig.fetch();
             configuration.meanDepth = 7;
             s.generatorConfig.setConfiguration(configuration);
         },
         [](Stores& s) { return std::size_t{s.generatorConfig.fetch()->meanDepth == 7}; }},
        {"tree_builder_macros", [](Stores& s) { s.macros.add({"", "macro", {}}); },
         [](Stores& s) { return s.macros.ensureLoaded()->size(); }},
        {"collection", [](Stores& s) { s.collection.add(CollectionMemberDescriptionKind::Sampler{"m", "Member", "m"}); },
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
        {"sequences", [](Stores& s) { s.sequences.add(api::InMemorySequence{"Sequence", "q"}); },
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

    testsupport::TempStorage environment;  // where the environment points: no store writes there
    testsupport::TempDir first, second;
    const fs::path rootA = first.path() / "VantroEngine", rootB = second.path() / "VantroEngine";
    testsupport::ManualScheduler clock;
    {
        Running a(rootA, clock);
        Running b(rootB, clock);
        for (const Case& c : cases) c.change(a.stores);
        clock.advance(kSaveDelay);

        std::set<std::string> expected;
        for (const Case& c : cases) expected.insert(c.file);
        std::set<std::string> written = storeFilesUnder(rootA);
        std::erase_if(written, [](const std::string& name) { return name.starts_with("mix_") && name != "mix_voices"; });
        EXPECT_EQ(written, expected);
        EXPECT_EQ(storeFilesUnder(rootA).size(), cases.size() + 1);  // and the one mix file
        EXPECT_EQ(storeFilesUnder(rootB), std::set<std::string>{});
        for (const Case& c : cases) EXPECT_EQ(c.count(b.stores), 0u) << c.file;
    }
    // Each root gives what was changed on it, and only that, to stores made anew.
    Running a(rootA, clock);
    Running b(rootB, clock);
    for (const Case& c : cases) {
        EXPECT_EQ(c.count(a.stores), 1u) << c.file;
        EXPECT_EQ(c.count(b.stores), 0u) << c.file;
    }
    EXPECT_EQ(storeFilesUnder(environment.root()), std::set<std::string>{});
}

}  // namespace
}  // namespace reporters
