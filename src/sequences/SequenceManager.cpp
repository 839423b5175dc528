/*
 * Gives access to the stored sequences by id and turns each step edit into a single store update.
 * An edit runs inside the store's update callback: it finds the step, changes it in place and
 * hands the record back, or hands back nothing so that the store leaves things as they are. The
 * outcome travels out through a local variable that the callback sets. Negative indexes and null
 * arguments throw before the store is touched.
 */
#include "sequences/SequenceManager.hpp"

#include <stdexcept>
#include <utility>

#include "engine/StandardInstrumentConstruction/NameMaker.hpp"
#include "platform/Uuid.hpp"

namespace sequences {

namespace {

// Has to run before an index is cast to an unsigned type, where -1 would turn into a huge
// position. The message reads, for example, "negative step index -1".
void checkIndex(std::int32_t index, const char* what) {
    if (index < 0) throw std::out_of_range(std::string("negative ") + what + " index " + std::to_string(index));
}

// The step at a checked, non-negative index, or null.
std::shared_ptr<model::Step> stepAt(const model::Sequence& sequence, std::int32_t stepIndex) {
    // Holds one list for both the size test and the access, so a list published in between cannot
    // make the index invalid.
    const auto steps = sequence.steps();
    const auto index = static_cast<std::size_t>(stepIndex);
    return index < steps->size() ? (*steps)[index] : nullptr;
}

}  // namespace

std::optional<model::InMemorySequence> SequenceManager::getSequenceById(const std::string& id) {
    return store_.fetchById(id);
}

std::string SequenceManager::createSequence() {
    // The name source is optional, and calling an empty function would throw. Without one, no
    // names are avoided.
    const std::vector<std::string> taken = takenNames_ ? takenNames_() : std::vector<std::string>{};
    model::InMemorySequence record{engine::StandardInstrumentConstruction::makeName(taken), platform::randomUuid(),
                                   std::make_shared<model::Sequence>()};
    store_.add(record);
    return record.id;
}

bool SequenceManager::replaceSequenceById(const std::string& id, std::shared_ptr<model::Sequence> sequence) {
    if (!sequence) throw std::invalid_argument("a sequence is missing");
    // The name is taken from the record as it is during the update, not from an earlier lookup, so
    // a rename made before it is kept.
    return store_.updateById(id, [&](const model::InMemorySequence& stored) {
        return std::optional<model::InMemorySequence>(model::InMemorySequence{stored.name, id, sequence});
    });
}

// The default outcome already says that the sequence was not found, so the early return needs no
// assignment. The step handed out is the stored object, not a copy.
StepLookup SequenceManager::findStep(const std::string& id, std::int32_t stepIndex) {
    checkIndex(stepIndex, "step");
    StepLookup found;
    found.record = getSequenceById(id);
    if (!found.record) return found;
    found.step = stepAt(*found.record->sequence, stepIndex);
    found.outcome = found.step ? StepEditOutcome::DONE : StepEditOutcome::STEP_NOT_FOUND;
    return found;
}

// The callback must set the outcome: it starts as "sequence not found" and stays so if the store
// never calls back. `edit` gets the stored step and must leave it unchanged whenever it returns
// anything but DONE, since nothing is published then.
template <class Edit>
StepEditOutcome SequenceManager::editStep(const std::string& id, std::int32_t stepIndex, Edit edit) {
    checkIndex(stepIndex, "step");
    StepEditOutcome outcome = StepEditOutcome::SEQUENCE_NOT_FOUND;
    store_.updateById(id, [&](const model::InMemorySequence& record) -> std::optional<model::InMemorySequence> {
        const std::shared_ptr<model::Step> step = stepAt(*record.sequence, stepIndex);
        outcome = step ? edit(*step) : StepEditOutcome::STEP_NOT_FOUND;
        if (outcome != StepEditOutcome::DONE) return std::nullopt;
        return record;  // the same record, its sequence now edited
    });
    return outcome;
}

// Cannot go through editStep, which needs an existing step. The step is shared with the caller,
// not copied.
StepEditOutcome SequenceManager::addStep(const std::string& id, std::shared_ptr<model::Step> step) {
    if (!step) throw std::invalid_argument("a sequence step is missing");
    StepEditOutcome outcome = StepEditOutcome::SEQUENCE_NOT_FOUND;
    store_.updateById(id, [&](const model::InMemorySequence& record) -> std::optional<model::InMemorySequence> {
        // Tested inside the update, together with the append, so the limit is checked against the
        // list being extended.
        if (record.sequence->steps()->size() >= model::MAX_SEQUENCE_STEPS) {
            outcome = StepEditOutcome::STEPS_FULL;
            return std::nullopt;
        }
        record.sequence->addStep(step);
        outcome = StepEditOutcome::DONE;
        return record;
    });
    return outcome;
}

StepEditOutcome SequenceManager::addStepChild(const std::string& id, std::int32_t stepIndex, std::int32_t midiNote,
                                              std::int32_t durationMs) {
    return editStep(id, stepIndex, [&](model::Step& step) {
        // At the limit the step is refused before it is touched, which keeps the rule for edits
        // that do not return DONE.
        if (step.children()->size() >= model::MAX_STEP_NOTES) return StepEditOutcome::NOTES_FULL;
        step.addChild(midiNote, durationMs);
        return StepEditOutcome::DONE;
    });
}

StepEditOutcome SequenceManager::replaceStepChild(const std::string& id, std::int32_t stepIndex,
                                                  std::int32_t childIndex, std::int32_t midiNote,
                                                  std::int32_t durationMs) {
    checkIndex(childIndex, "child");
    return editStep(id, stepIndex, [&](model::Step& step) {
        // The step itself reports whether the position exists, so no separate size test is needed.
        // Both values of the child are replaced together.
        return step.replaceChild(static_cast<std::size_t>(childIndex), model::StepChild{midiNote, durationMs})
                   ? StepEditOutcome::DONE
                   : StepEditOutcome::CHILD_NOT_FOUND;
    });
}

StepEditOutcome SequenceManager::deleteStepChild(const std::string& id, std::int32_t stepIndex,
                                                 std::int32_t childIndex) {
    checkIndex(childIndex, "child");
    return editStep(id, stepIndex, [&](model::Step& step) {
        return step.deleteChild(static_cast<std::size_t>(childIndex)) ? StepEditOutcome::DONE
                                                                      : StepEditOutcome::CHILD_NOT_FOUND;
    });
}

// Takes the value as given, with no range check. Setting the rest a step already has still counts
// as DONE, so the record goes back to the store as edited.
StepEditOutcome SequenceManager::setRest(const std::string& id, std::int32_t stepIndex, std::int32_t ms) {
    return editStep(id, stepIndex, [&](model::Step& step) {
        step.setRestMs(ms);
        return StepEditOutcome::DONE;
    });
}

}  // namespace sequences
