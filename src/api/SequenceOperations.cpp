// The operations on sequences: the sequence library, step editing, and
// recording and playing sequences on voices.
#include <optional>
#include <string>

#include "api/SideEffectCreator.hpp"
#include "api/TextBounds.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/Stores.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace api {

namespace {

using sequences::StepEditOutcome;

// Dereferences the step's children without a test of its own. Callers make sure that the step
// itself is not null first.
void checkStepNotes(const model::Step& step) {
    checkListLength("A step", "notes", step.children()->size(), model::MAX_STEP_NOTES);
}

// The answer to an outcome, for a response whose error enumeration has the
// entries the outcome can name.
template <class Response>
Response answer(StepEditOutcome outcome) {
    using Error = typename decltype(Response::error)::value_type;
    // The error type is taken from the response's optional `error` field, so one template serves
    // all the responses. SEQUENCE_NOT_FOUND is used without a test, so a response whose
    // enumeration lacks it does not compile.
    switch (outcome) {
        case StepEditOutcome::DONE: return {true, std::nullopt};
        case StepEditOutcome::SEQUENCE_NOT_FOUND: return {false, Error::SEQUENCE_NOT_FOUND};
        case StepEditOutcome::STEP_NOT_FOUND:
            // The requires test is settled at compile time. Where the enumeration lacks the entry,
            // the return is discarded and the break leads to the success answer at the end.
            if constexpr (requires { Error::STEP_NOT_FOUND; }) return {false, Error::STEP_NOT_FOUND};
            break;
        case StepEditOutcome::CHILD_NOT_FOUND:
            if constexpr (requires { Error::CHILD_NOT_FOUND; }) return {false, Error::CHILD_NOT_FOUND};
            break;
        // The two limits are thrown as ListTooLong instead of being returned, so they need no
        // entry in any response's enumeration.
        case StepEditOutcome::STEPS_FULL:
            throw ListTooLong("A sequence holds at most " + std::to_string(model::MAX_SEQUENCE_STEPS) + " steps");
        case StepEditOutcome::NOTES_FULL:
            throw ListTooLong("A step holds at most " + std::to_string(model::MAX_STEP_NOTES) + " notes");
    }
    // An outcome the enumeration cannot name: nothing was changed, and the
    // clients were never told of such a failure.
    return {true, std::nullopt};
}

}  // namespace

CreateSequenceResponse SideEffectCreator::causeCreateSequenceSideEffect(const CreateSequenceRequest&) {
    // The value from createSequence travels in the response, between the success flag and the
    // empty error.
    return {true, sequenceManager.createSequence(), std::nullopt};
}

AddSequenceResponse SideEffectCreator::causeAddSequenceSideEffect(const AddSequenceRequest& request) {
    // All limits are checked before the add, so a sequence that is too long, or has one step with
    // too many notes, is refused whole. A request without a sequence inside skips the checks and
    // is still passed to the store.
    if (request.sequence.sequence) {
        const auto steps = request.sequence.sequence->steps();
        checkListLength("A sequence", "steps", steps->size(), model::MAX_SEQUENCE_STEPS);
        // Null entries count towards the step limit above but have no notes to check.
        for (const auto& step : *steps)
            if (step) checkStepNotes(*step);
    }
    stores.sequences.add(request.sequence);
    return {true, std::nullopt};
}

// The answer is success whatever remove finds, since its outcome is not looked at.
DeleteSequenceResponse SideEffectCreator::causeDeleteSequenceSideEffect(const DeleteSequenceRequest& request) {
    stores.sequences.remove(request.id);
    return {true, std::nullopt};
}

AddStepResponse SideEffectCreator::causeAddStepSideEffect(const AddStepRequest& request) {
    // The new step's own notes are checked here because the step arrives complete. Whether the
    // sequence has room is left to the manager's outcome: STEPS_FULL becomes a ListTooLong in
    // answer. A null step skips the check and goes on to the manager.
    if (request.Step) checkStepNotes(*request.Step);
    return answer<AddStepResponse>(sequenceManager.addStep(request.sequenceId, request.Step));
}

// Nothing is checked beforehand, since the room left depends on the stored step. The manager's
// outcome decides, and NOTES_FULL becomes an exception, not an error response.
AddStepChildResponse SideEffectCreator::causeAddStepChildSideEffect(const AddStepChildRequest& request) {
    return answer<AddStepChildResponse>(
        sequenceManager.addStepChild(request.sequenceId, request.stepIndex, request.note, request.durationMs));
}

// The step and child indexes are passed on as received, here and in the delete below. Finding them
// out of range is up to the manager, whose outcome is then translated by answer.
ReplaceStepChildResponse SideEffectCreator::causeReplaceStepChildSideEffect(const ReplaceStepChildRequest& request) {
    return answer<ReplaceStepChildResponse>(sequenceManager.replaceStepChild(
        request.sequenceId, request.stepIndex, request.childIndex, request.note, request.durationMs));
}

DeleteStepChildResponse SideEffectCreator::causeDeleteStepChildSideEffect(const DeleteStepChildRequest& request) {
    return answer<DeleteStepChildResponse>(
        sequenceManager.deleteStepChild(request.sequenceId, request.stepIndex, request.childIndex));
}

SetRestResponse SideEffectCreator::causeSetRestSideEffect(const SetRestRequest& request) {
    return answer<SetRestResponse>(sequenceManager.setRest(request.sequenceId, request.stepIndex, request.ms));
}

RecordingControlResponse SideEffectCreator::causeRecordingControlSideEffect(const RecordingControlRequest& request) {
    // The sequence id is used only when stopping; a start request needs just the voice, and any id
    // it carries is ignored.
    if (request.start)
        voiceSequences.startRecordingOnVoice(request.voiceIndex);
    else
        voiceSequences.stopRecordingOnVoice(request.voiceIndex, request.sequenceId);
    return {true, std::nullopt};
}

PlaySequenceResponse SideEffectCreator::causePlaySequenceSideEffect(const PlaySequenceRequest& request) {
    // This call reports only true or false, so false is mapped to SEQUENCE_NOT_FOUND, the one
    // failure a client can get back from here.
    const bool started = voiceSequences.startSequenceOnVoice(request.voiceIndex, request.sequenceId);
    return answer<PlaySequenceResponse>(started ? StepEditOutcome::DONE : StepEditOutcome::SEQUENCE_NOT_FOUND);
}

PlaySequenceOnVoiceFromStepResponse SideEffectCreator::causePlaySequenceOnVoiceFromStepSideEffect(
    const PlaySequenceOnVoiceFromStepRequest& request) {
    // Unlike the plain play above, this start returns a full outcome, so a bad step can be told
    // apart from an unknown sequence where the response's enumeration has an entry for it.
    return answer<PlaySequenceOnVoiceFromStepResponse>(
        voiceSequences.startSequenceOnVoiceFromStep(request.voiceIndex, request.sequenceId, request.stepIndex));
}

PlayStepOneShotResponse SideEffectCreator::causePlayStepOneShotSideEffect(const PlayStepOneShotRequest& request) {
    // Goes to the player directly and not through voiceSequences, as the other playing operations
    // do.
    return answer<PlayStepOneShotResponse>(
        player.playStepOneShot(request.sequenceId, request.stepIndex, request.voiceIndex));
}

// Addressed by voice alone: no sequence id is needed, and the answer is success whether or not the
// voice was playing.
StopPlaybackResponse SideEffectCreator::causeStopPlaybackSideEffect(const StopPlaybackRequest& request) {
    voiceSequences.stopSequenceOnVoice(request.voiceIndex);
    return {true, std::nullopt};
}

}  // namespace api
