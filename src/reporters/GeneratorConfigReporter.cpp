/*
 * Forwards the generator configuration's reads, changes and announcements to one JsonStore, which
 * holds the snapshot, orders publications and delays saves.
 */
#include "reporters/GeneratorConfigReporter.hpp"

namespace reporters {

GeneratorConfigReporter::GeneratorConfigReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                                 platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), &Configuration::makeDefault, saveDelay, saves) {}

std::shared_ptr<const GeneratorConfigReporter::Configuration> GeneratorConfigReporter::fetch() {
    return store_.ensureLoaded();
}

void GeneratorConfigReporter::setConfiguration(Configuration configuration) {
    // Replaces the whole configuration, ignoring the held one; throws ChangeNotKept, changing
    // nothing, while the file is held back.
    store_.update([&](const Configuration&) { return configuration; });
}

void GeneratorConfigReporter::announceLoading(bool loading) {
    // Takes its turn with the changes and, unlike update(), also works while the file is held
    // back.
    store_.publishVariant([loading](const Configuration& held) {
        Configuration copy = held;
        copy.loadingRandom = loading;
        return copy;
    });
}

void GeneratorConfigReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void GeneratorConfigReporter::setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish) {
    // Nothing is replayed to a new publisher; it first hears the next publication.
    store_.setPublisher(std::move(publish));
}

}  // namespace reporters
