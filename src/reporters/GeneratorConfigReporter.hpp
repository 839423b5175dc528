#pragma once
// The generator's configuration, kept in the store file "generator_config":
// stored and published exactly as clients send it (the generator clamps odd
// values where it uses them).
#include <functional>
#include <memory>

#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "platform/Tasks.hpp"

namespace reporters {

class GeneratorConfigReporter {
public:
    using Configuration = engine::StandardInstrumentConstruction::GeneratorConfiguration;

    GeneratorConfigReporter() = delete;

    // The held configuration, loading the file on first use (the default when
    // it is missing or unreadable). Never null.
    static std::shared_ptr<const Configuration> fetch();
    // Holds the configuration as given, loadingRandom included, then notifyAndDebounce.
    static void setConfiguration(Configuration configuration);
    // Publishes a copy of the held configuration with loadingRandom set as
    // given; the held configuration, a pending save and the file stay as they are.
    static void announceLoading(bool loading);
    // Publishes the held configuration; the file is written 2,000 ms after the last call.
    static void notifyAndDebounce();
    // Receives every configuration published, in the order of the changes; may be empty.
    static void setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish);
    // What a process restart does to the store (for tests): a pending save is
    // written, and the next use loads the file again; saves from then on wait
    // on `saves` (a manual clock), or on the store's own task scope.
    static void restart(platform::tasks::Scheduler* saves = nullptr);
};

}  // namespace reporters
