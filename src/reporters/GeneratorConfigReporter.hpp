#pragma once
// The generator's configuration, kept in the store file "generator_config":
// stored and published exactly as clients send it (the generator clamps odd
// values where it uses them).
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

class GeneratorConfigStore {
public:
    using Configuration = engine::StandardInstrumentConstruction::GeneratorConfiguration;
    static constexpr std::string_view FILE_NAME = "generator_config";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit GeneratorConfigStore(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                  platform::tasks::Scheduler* saves = nullptr);
    GeneratorConfigStore(const GeneratorConfigStore&) = delete;
    GeneratorConfigStore& operator=(const GeneratorConfigStore&) = delete;

    // The held configuration, loading the file on first use (the default when
    // it is missing or unreadable). Never null.
    std::shared_ptr<const Configuration> fetch();
    // Holds the configuration as given, loadingRandom included, then notifyAndDebounce.
    void setConfiguration(Configuration configuration);
    // Publishes a copy of the held configuration with loadingRandom set as
    // given; the held configuration, a pending save and the file stay as they are.
    void announceLoading(bool loading);
    // Publishes the held configuration; the file is written 2,000 ms after the last call.
    void notifyAndDebounce();
    // Receives every configuration published, in the order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish);
    // Writes a pending save now.
    void flush() { store_.get()->flush(); }
    // What a process restart does to the store (for tests): a pending save is
    // written, and the next use loads the file again; saves from then on wait
    // on `saves` (a manual clock), or on the store's own task scope.
    void restart(platform::tasks::Scheduler* saves = nullptr) { store_.restart(saves); }

private:
    RestartableStore<Configuration> store_;
};

// ---- while callers move: the process-wide store (processStores().generatorConfig) ----
struct GeneratorConfigReporter {
    using Configuration = GeneratorConfigStore::Configuration;

    GeneratorConfigReporter() = delete;
    static std::shared_ptr<const Configuration> fetch();
    static void setConfiguration(Configuration configuration);
    static void announceLoading(bool loading);
    static void notifyAndDebounce();
    static void setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish);
    static void restart(platform::tasks::Scheduler* saves = nullptr);
};

}  // namespace reporters
