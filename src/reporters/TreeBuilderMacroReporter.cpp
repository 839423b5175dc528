/*
 * Keeps user macros by handing a JsonStore whole new maps: an addition copies the current map,
 * inserts the macro under a fresh id and leaves the store to publish and save.
 */
#include "reporters/TreeBuilderMacroReporter.hpp"

#include <utility>

#include "platform/Uuid.hpp"

namespace reporters {

TreeBuilderMacroReporter::TreeBuilderMacroReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                                   platform::tasks::Scheduler* saves)
    : store_(
          std::move(files), std::string(FILE_NAME), [] { return MacroMap{}; }, saveDelay, saves) {}

std::shared_ptr<const TreeBuilderMacroReporter::MacroMap> TreeBuilderMacroReporter::ensureLoaded() {
    return store_.ensureLoaded();
}

void TreeBuilderMacroReporter::add(const model::TreeBuilderMacro& macro) {
    model::TreeBuilderMacro stored{platform::randomUuid(), macro.name, macro.node};
    // The edit works on a copy, so readers holding an earlier map never see it change.
    store_.update([&stored](const MacroMap& current) {
        MacroMap next = current;
        // Copied out first: `stored` is moved from in the next call, and its own id could be
        // emptied before the key was read.
        const std::string id = stored.id;
        next.insertOrAssign(id, std::move(stored));
        return next;
    });
}

void TreeBuilderMacroReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void TreeBuilderMacroReporter::setPublisher(std::function<void(std::shared_ptr<const MacroMap>)> publish) {
    store_.setPublisher(std::move(publish));
}

}  // namespace reporters
