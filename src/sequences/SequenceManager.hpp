#pragma once
// The one way the recorder, the players and the operations reach the stored
// sequences: lookups, creation, replacement and the step edits.
//
// A step edit changes the stored sequence itself (a new list or value is
// published inside it) as one change of the store, then the store publishes
// and saves. When what it names is missing it changes, publishes and saves
// nothing and says what was missing. Indexes are counted from 0; a negative
// one throws std::out_of_range before anything is looked up.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Sequence.hpp"
#include "reporters/SequencesReporter.hpp"

namespace sequences {

// STEPS_FULL and NOTES_FULL: the edit would pass MAX_SEQUENCE_STEPS or
// MAX_STEP_NOTES; nothing was changed.
enum class StepEditOutcome { DONE, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, CHILD_NOT_FOUND, STEPS_FULL, NOTES_FULL };

// A step found by sequence id and index; `step` is null unless `outcome` is DONE.
struct StepLookup {
    StepEditOutcome outcome = StepEditOutcome::SEQUENCE_NOT_FOUND;
    std::optional<model::InMemorySequence> record;  // when the sequence was found
    std::shared_ptr<model::Step> step;
};

class SequenceManager {
public:
    // A new sequence's generated name avoids the names `takenNames` returns.
    explicit SequenceManager(reporters::SequencesReporter& store,
                             std::function<std::vector<std::string>()> takenNames = {})
        : store_(store), takenNames_(std::move(takenNames)) {}
    SequenceManager(const SequenceManager&) = delete;
    SequenceManager& operator=(const SequenceManager&) = delete;

    // The stored record itself (its sequence is the stored object), or nothing.
    std::optional<model::InMemorySequence> getSequenceById(const std::string& id);
    // Stores a new empty sequence under a new UUID with a generated name
    // (published and saved) and returns the id.
    std::string createSequence();
    // The record under the id gets `sequence`, keeping its name and place.
    // An id that is not stored changes nothing. Returns whether it replaced.
    bool replaceSequenceById(const std::string& id, std::shared_ptr<model::Sequence> sequence);

    StepLookup findStep(const std::string& id, std::int32_t stepIndex);

    // `step` (not null) after the last step, as given.
    StepEditOutcome addStep(const std::string& id, std::shared_ptr<model::Step> step);
    StepEditOutcome addStepChild(const std::string& id, std::int32_t stepIndex, std::int32_t midiNote,
                                 std::int32_t durationMs);
    StepEditOutcome replaceStepChild(const std::string& id, std::int32_t stepIndex, std::int32_t childIndex,
                                     std::int32_t midiNote, std::int32_t durationMs);
    StepEditOutcome deleteStepChild(const std::string& id, std::int32_t stepIndex, std::int32_t childIndex);
    StepEditOutcome setRest(const std::string& id, std::int32_t stepIndex, std::int32_t ms);

private:
    // Runs `edit` on the step under (id, stepIndex) inside one change of the store.
    template <class Edit>
    StepEditOutcome editStep(const std::string& id, std::int32_t stepIndex, Edit edit);

    reporters::SequencesReporter& store_;
    std::function<std::vector<std::string>()> takenNames_;
};

}  // namespace sequences
