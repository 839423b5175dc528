/*
 * Expresses changes to the stored sequences as functions from the current map to a new one, run by
 * the store, which does the loading, publishing and saving. Each function edits a copy, so a
 * reader holding an earlier map keeps its entries. An update can also give no map, which leaves
 * the store as it was.
 */
#include "reporters/SequencesReporter.hpp"

#include <utility>

namespace reporters {

SequencesReporter::SequencesReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                     platform::tasks::Scheduler* saves)
    : store_(
          std::move(files), std::string(FILE_NAME), [] { return SequenceMap{}; }, saveDelay, saves) {
    store_.setWriteDefaultAtOnce(true);
}

std::shared_ptr<const SequencesReporter::SequenceMap> SequencesReporter::ensureLoaded() {
    return store_.ensureLoaded();
}

void SequencesReporter::add(const model::InMemorySequence& sequence) {
    store_.update([&sequence](const SequenceMap& current) {
        SequenceMap next = current;
        next.insertOrAssign(sequence.id, sequence);
        return next;
    });
}

bool SequencesReporter::replaceById(const std::string& id, const model::InMemorySequence& sequence) {
    // The function ignores the stored record and always gives a replacement, so false can only
    // mean that the id was missing.
    return updateById(id, [&sequence](const model::InMemorySequence&) { return sequence; });
}

bool SequencesReporter::updateById(
    const std::string& id,
    const std::function<std::optional<model::InMemorySequence>(const model::InMemorySequence&)>& change) {
    // Set from inside the function through a reference, so this relies on updateIf running it
    // before returning.
    bool stored = false;
    store_.updateIf([&](const SequenceMap& current) -> std::optional<SequenceMap> {
        const model::InMemorySequence* record = current.find(id);
        if (record == nullptr) return std::nullopt;
        std::optional<model::InMemorySequence> replacement = change(*record);
        if (!replacement) return std::nullopt;
        SequenceMap next = current;
        // Filed under the id asked for, not the replacement's own id, so a change that alters the
        // id would leave the key and the record disagreeing.
        next.insertOrAssign(id, std::move(*replacement));
        stored = true;
        return next;
    });
    return stored;
}

void SequencesReporter::remove(const std::string& id) {
    store_.update([&id](const SequenceMap& current) {
        SequenceMap next = current;
        next.erase(id);
        return next;
    });
}

std::optional<model::InMemorySequence> SequencesReporter::fetchById(const std::string& id) {
    // Holding the map here keeps the found record alive while it is copied out.
    const auto current = ensureLoaded();
    if (const model::InMemorySequence* record = current->find(id)) return *record;
    return std::nullopt;
}

void SequencesReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void SequencesReporter::setPublisher(std::function<void(std::shared_ptr<const SequenceMap>)> publish) {
    store_.setPublisher(std::move(publish));
}

}  // namespace reporters
