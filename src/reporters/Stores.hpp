#pragma once
// Every store of one storage root, owned together and built in the order
// they depend on one another: the catalogue stores, the generator's
// configuration and the macros, the collection (which renders with the
// catalogues), the recents, the voices (which read the collection and the
// recents), the mixes, the sequences, the control mapping and, once the
// mixer is attached, the performance monitor. Nothing here reads the
// environment: the root is handed in.
//
// The mixer is built from voices.restoreSetups(), so it comes after the
// stores: build the Stores, then the mixer from stores.voices, then
// attachMixer() before anything plays a voice, fills a mix slot or follows
// a master. Publishers are set from above (each store's setPublisher).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Tasks.hpp"
#include "reporters/CentralSerializer.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "reporters/UserBlockStores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace engine {
class Mixer;
}

namespace reporters {

class Stores {
    // First: the stores ask for the mixer until they are gone.
    std::atomic<engine::Mixer*> mixer_{nullptr};
    CentralSerializer files_;

public:
    // The stores of the files under `root`, each loading on first use; saves
    // wait on `saves` when given (a manual clock in tests), else on each
    // store's own task scope.
    explicit Stores(std::filesystem::path root, platform::tasks::Scheduler* saves = nullptr);
    // Writes what is pending (see flush), then the stores go in the reverse
    // order of their making, each stopping what it runs.
    ~Stores();
    Stores(const Stores&) = delete;
    Stores& operator=(const Stores&) = delete;

    // The mixer the voices, the mix slots and a followed master play on, and
    // the ring of callback durations the performance monitor reads; makes
    // `performance`. Once, before any of them is used; both outlive the stores.
    void attachMixer(engine::Mixer& mixer, PerformanceReporter::DurationRing callbackTimes);
    // The attached mixer: the one way the stores reach it. Throws
    // std::logic_error before attachMixer.
    engine::Mixer& mixer();

    // Writes every pending save of these stores now, on the caller's thread.
    void flush();

    // The storage root the files are under.
    std::string root() const { return files_.root(); }

    EffectsReporter effects;
    TransformationsReporter transformations;
    PrimitivesReporter primitives;
    UserBlockStores userBlocks{effects, transformations, primitives};
    GeneratorConfigReporter generatorConfig;
    TreeBuilderMacroReporter macros;
    CollectionReporter collection;
    LastTenReporter recents;
    VoiceOverseer voices;
    MixReporter mixes;
    SequencesReporter sequences;
    ControlMappingReporter controlMapping;
    // Made by attachMixer; goes first, its loop with it.
    std::optional<PerformanceReporter> performance;
};

}  // namespace reporters
