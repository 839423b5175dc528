// The operations on sequences: the sequence library, step editing, and
// recording and playing sequences on voices.
#include <optional>

#include "api/SideEffectCreator.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/Stores.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace api {

namespace {

using sequences::StepEditOutcome;

// The answer to an outcome, for a response whose error enumeration has the
// entries the outcome can name.
template <class Response>
Response answer(StepEditOutcome outcome) {
    using Error = typename decltype(Response::error)::value_type;
    switch (outcome) {
        case StepEditOutcome::DONE: return {true, std::nullopt};
        case StepEditOutcome::SEQUENCE_NOT_FOUND: return {false, Error::SEQUENCE_NOT_FOUND};
        case StepEditOutcome::STEP_NOT_FOUND:
            if constexpr (requires { Error::STEP_NOT_FOUND; }) return {false, Error::STEP_NOT_FOUND};
            break;
        case StepEditOutcome::CHILD_NOT_FOUND:
            if constexpr (requires { Error::CHILD_NOT_FOUND; }) return {false, Error::CHILD_NOT_FOUND};
            break;
    }
    // An outcome the enumeration cannot name: nothing was changed, and the
    // clients were never told of such a failure.
    return {true, std::nullopt};
}

}  // namespace

CreateSequenceResponse SideEffectCreator::causeCreateSequenceSideEffect(const CreateSequenceRequest&) {
    return {true, sequenceManager.createSequence(), std::nullopt};
}

AddSequenceResponse SideEffectCreator::causeAddSequenceSideEffect(const AddSequenceRequest& request) {
    stores.sequences.add(request.sequence);
    return {true, std::nullopt};
}

DeleteSequenceResponse SideEffectCreator::causeDeleteSequenceSideEffect(const DeleteSequenceRequest& request) {
    stores.sequences.remove(request.id);
    return {true, std::nullopt};
}

AddStepResponse SideEffectCreator::causeAddStepSideEffect(const AddStepRequest& request) {
    return answer<AddStepResponse>(sequenceManager.addStep(request.sequenceId, request.Step));
}

AddStepChildResponse SideEffectCreator::causeAddStepChildSideEffect(const AddStepChildRequest& request) {
    return answer<AddStepChildResponse>(
        sequenceManager.addStepChild(request.sequenceId, request.stepIndex, request.note, request.durationMs));
}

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
    if (request.start)
        voiceSequences.startRecordingOnVoice(request.voiceIndex);
    else
        voiceSequences.stopRecordingOnVoice(request.voiceIndex, request.sequenceId);
    return {true, std::nullopt};
}

PlaySequenceResponse SideEffectCreator::causePlaySequenceSideEffect(const PlaySequenceRequest& request) {
    const bool started = voiceSequences.startSequenceOnVoice(request.voiceIndex, request.sequenceId);
    return answer<PlaySequenceResponse>(started ? StepEditOutcome::DONE : StepEditOutcome::SEQUENCE_NOT_FOUND);
}

PlaySequenceOnVoiceFromStepResponse SideEffectCreator::causePlaySequenceOnVoiceFromStepSideEffect(
    const PlaySequenceOnVoiceFromStepRequest& request) {
    return answer<PlaySequenceOnVoiceFromStepResponse>(voiceSequences.startSequenceOnVoiceFromStep(
        request.voiceIndex, request.sequenceId, request.stepIndex));
}

PlayStepOneShotResponse SideEffectCreator::causePlayStepOneShotSideEffect(const PlayStepOneShotRequest& request) {
    return answer<PlayStepOneShotResponse>(
        player.playStepOneShot(request.sequenceId, request.stepIndex, request.voiceIndex));
}

StopPlaybackResponse SideEffectCreator::causeStopPlaybackSideEffect(const StopPlaybackRequest& request) {
    voiceSequences.stopSequenceOnVoice(request.voiceIndex);
    return {true, std::nullopt};
}

}  // namespace api
