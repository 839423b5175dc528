#include "reporters/TreeBuilderMacroReporter.hpp"

#include <utility>

#include "platform/Uuid.hpp"

namespace reporters {

TreeBuilderMacroReporter::TreeBuilderMacroReporter(std::chrono::milliseconds saveDelay)
    : store_(std::string(FILE_NAME), [] { return MacroMap{}; }, saveDelay) {}

TreeBuilderMacroReporter& TreeBuilderMacroReporter::shared() {
    static TreeBuilderMacroReporter reporter;
    return reporter;
}

std::shared_ptr<const TreeBuilderMacroReporter::MacroMap> TreeBuilderMacroReporter::ensureLoaded() {
    return store_.ensureLoaded();
}

void TreeBuilderMacroReporter::add(const api::TreeBuilderMacro& macro) {
    api::TreeBuilderMacro stored{platform::randomUuid(), macro.name, macro.node};
    store_.update([&stored](const MacroMap& current) {
        MacroMap next = current;
        const std::string id = stored.id;
        next.insertOrAssign(id, std::move(stored));
        return next;
    });
}

void TreeBuilderMacroReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void TreeBuilderMacroReporter::setPublisher(std::function<void(std::shared_ptr<const MacroMap>)> publish) {
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    // Hands on the state just published (the store holds its change lock),
    // so the receiver keeps it without a copy.
    store_.setPublisher([this, publish = std::move(publish)](const MacroMap&) { publish(store_.snapshot()); });
}

}  // namespace reporters
