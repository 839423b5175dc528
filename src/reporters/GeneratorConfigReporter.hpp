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

class GeneratorConfigReporter {
public:
    using Configuration = engine::StandardInstrumentConstruction::GeneratorConfiguration;
    static constexpr std::string_view FILE_NAME = "generator_config";

    // Saves wait on `saves` when given (a manual clock in tests).
    explicit GeneratorConfigReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                     platform::tasks::Scheduler* saves = nullptr);
    GeneratorConfigReporter(const GeneratorConfigReporter&) = delete;
    GeneratorConfigReporter& operator=(const GeneratorConfigReporter&) = delete;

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
    void flush() { store_.flush(); }

private:
    JsonStore<Configuration> store_;
};

}  // namespace reporters
