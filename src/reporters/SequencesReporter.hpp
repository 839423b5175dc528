#pragma once
// The stored sequences: kept in "sequences" under their ids, in the order
// they were first stored, and shown to every client. The map is replaced
// whole on every change; the sequences in it are shared objects whose steps
// are edited through their own publications (model/Sequence.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/Json.hpp"
#include "model/Sequence.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

class SequencesReporter {
public:
    using SequenceMap = codec::json::OrderedMap<std::string, model::InMemorySequence>;
    static constexpr std::string_view FILE_NAME = "sequences";

    // The file under the root of `files`. Saves wait on `saves` when given (a manual clock in tests).
    explicit SequencesReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                               platform::tasks::Scheduler* saves = nullptr);
    SequencesReporter(const SequencesReporter&) = delete;
    SequencesReporter& operator=(const SequencesReporter&) = delete;

    // Loads the file once. A missing file, or one holding null, gives no
    // sequences and {} is written at once; an undecodable one is set aside
    // and replaced by {} the same way. Never null, never changed in place.
    std::shared_ptr<const SequenceMap> ensureLoaded();
    std::shared_ptr<const SequenceMap> sequences() { return ensureLoaded(); }

    // Stores the record under its id (a stored id keeps its place, a new one
    // goes last), then publishes and schedules the save.
    void add(const model::InMemorySequence& sequence);
    // As add, but only when the id is stored; otherwise nothing is changed,
    // published or saved. Returns whether it replaced.
    bool replaceById(const std::string& id, const model::InMemorySequence& sequence);
    // One change of the record stored under the id: `change` gets it and
    // gives the record to store in its place, or nothing. A missing id, or
    // nothing, changes, publishes and saves nothing. `change` may edit the
    // stored sequence itself and give the same record back; it must not call
    // this store. Returns whether a record was stored.
    bool updateById(
        const std::string& id,
        const std::function<std::optional<model::InMemorySequence>(const model::InMemorySequence&)>& change);
    // Drops the id, the others keeping their order, then publishes and saves,
    // also when the id was not stored.
    void remove(const std::string& id);
    std::optional<model::InMemorySequence> fetchById(const std::string& id);

    // Publishes the sequences now and saves them after the save delay.
    void notifyAndDebounce();
    // Receives every change (the live state element and its push), in the
    // order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const SequenceMap>)> publish);

    // Writes a pending save now.
    void flush() { store_.flush(); }

private:
    JsonStore<SequenceMap> store_;
};

}  // namespace reporters
