#include "reporters/GeneratorConfigReporter.hpp"

namespace reporters {

GeneratorConfigStore::GeneratorConfigStore(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                           platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), &Configuration::makeDefault, saveDelay, saves) {}

std::shared_ptr<const GeneratorConfigStore::Configuration> GeneratorConfigStore::fetch() {
    return store_.get()->ensureLoaded();
}

void GeneratorConfigStore::setConfiguration(Configuration configuration) {
    store_.get()->update([&](const Configuration&) { return configuration; });
}

void GeneratorConfigStore::announceLoading(bool loading) {
    store_.get()->publishVariant([loading](const Configuration& held) {
        Configuration copy = held;
        copy.loadingRandom = loading;
        return copy;
    });
}

void GeneratorConfigStore::notifyAndDebounce() { store_.get()->notifyAndDebounce(); }

void GeneratorConfigStore::setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish) {
    store_.setPublisher(std::move(publish));
}

}  // namespace reporters
