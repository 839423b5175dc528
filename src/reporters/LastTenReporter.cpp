/*
 * Each addition builds a fresh newest-first map and hands it to the store, which looks after
 * loading, delayed saving and publication.
 */
#include "reporters/LastTenReporter.hpp"

#include <utility>

#include "platform/Uuid.hpp"

namespace reporters {

LastTenReporter::LastTenReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                 platform::tasks::Scheduler* saves)
    : store_(
          std::move(files), std::string(FILE_NAME), [] { return RecentMap{}; }, saveDelay, saves) {}

LastTenReporter::Recents LastTenReporter::ensureLoaded() { return store_.ensureLoaded(); }

model::DiagramDescription LastTenReporter::addTransient(std::string name, model::NodeDescription node) {
    model::DiagramDescription added{std::string(ID_PREFIX) + platform::randomUuid(), std::move(name), std::move(node)};
    store_.update([&added](const RecentMap& current) {
        RecentMap next;
        next.reserve(KEPT);
        // The new entry goes in ahead of the old ones because position in the map is the sole
        // record of age.
        next.insertOrAssign(added.id, added);
        for (const auto& [id, diagram] : current) {
            // With ten entries stored, the new one and the first nine are kept and the last falls
            // out. A longer list loaded from the file shrinks to ten here.
            if (next.size() == KEPT) break;
            if (id != added.id) next.insertOrAssign(id, diagram);
        }
        return next;
    });
    return added;
}

void LastTenReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void LastTenReporter::setPublisher(std::function<void(Recents)> publish) { store_.setPublisher(std::move(publish)); }

void LastTenReporter::flush() { store_.flush(); }

}  // namespace reporters
