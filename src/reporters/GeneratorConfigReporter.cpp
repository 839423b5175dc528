#include "reporters/GeneratorConfigReporter.hpp"

#include "reporters/JsonStore.hpp"

namespace reporters {

namespace {

using Configuration = GeneratorConfigReporter::Configuration;

ProcessStore<Configuration>& store() {
    static ProcessStore<Configuration> configuration("generator_config", &Configuration::makeDefault);
    return configuration;
}

}  // namespace

std::shared_ptr<const Configuration> GeneratorConfigReporter::fetch() { return store().get()->ensureLoaded(); }

void GeneratorConfigReporter::setConfiguration(Configuration configuration) {
    store().get()->update([&](const Configuration&) { return configuration; });
}

void GeneratorConfigReporter::announceLoading(bool loading) {
    store().get()->publishVariant([loading](const Configuration& held) {
        Configuration copy = held;
        copy.loadingRandom = loading;
        return copy;
    });
}

void GeneratorConfigReporter::notifyAndDebounce() { store().get()->notifyAndDebounce(); }

void GeneratorConfigReporter::setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish) {
    store().setPublisher(std::move(publish));
}

void GeneratorConfigReporter::restart(platform::tasks::Scheduler* saves) { store().restart(saves); }

}  // namespace reporters
