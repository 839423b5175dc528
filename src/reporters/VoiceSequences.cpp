// What voices do with sequences: play one (whole or from a step), stop it,
// and record what they play into one. Kept apart from the voice store's other
// operations, so the audio-path checks build the store without sequences.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"

namespace reporters {

namespace {

using engine::VoiceState;

sequences::SequencePlayer& player() { return sequences::SequencePlayer::shared(); }

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A step line per step, each followed by a line per note of it.
std::string consoleLines(const model::Sequence& sequence) {
    std::string text;
    for (const auto& step : *sequence.steps()) {
        text += "Step at " + std::to_string(step->startTime()) + " ms, rest " + std::to_string(step->restMs()) +
                " ms:\n";
        for (const model::StepChild& child : *step->children())
            text += "  Note " + std::to_string(child.midiNote) + " for " + std::to_string(child.durationMs) + " ms\n";
    }
    return text;
}

}  // namespace

void VoiceOverseer::setActiveSequence(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId) {
    std::lock_guard lock(activeSequencesMutex_);
    ActiveSequences next = *activeSequences_.load();
    if (sequenceId) {
        next.insertOrAssign(voiceIndex, *sequenceId);
    } else if (!next.erase(voiceIndex)) {
        return;
    }
    activeSequences_.store(std::make_shared<const ActiveSequences>(std::move(next)));
}

void VoiceOverseer::playSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId,
                                        std::shared_ptr<model::Sequence> sequence,
                                        std::optional<std::size_t> fromStep) {
    player().withVoice(voiceIndex, [&] {
        mixer_().voice(voiceIndex).setState(VoiceState::PLAYING_SEQUENCE);
        setActiveSequence(voiceIndex, sequenceId);
        player().play(voiceIndex, std::move(sequence), fromStep);
    });
    notifyAndDebounce();
}

bool VoiceOverseer::startSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId) {
    checkVoiceIndex(voiceIndex);
    std::optional<api::InMemorySequence> found = sequences::SequenceManager::shared().getSequenceById(sequenceId);
    if (!found) return false;
    playSequenceOnVoice(voiceIndex, sequenceId, std::move(found->sequence), std::nullopt);
    return true;
}

sequences::StepEditOutcome VoiceOverseer::startSequenceOnVoiceFromStep(std::int32_t voiceIndex,
                                                                       const std::string& sequenceId,
                                                                       std::int32_t stepIndex) {
    checkVoiceIndex(voiceIndex);
    sequences::StepLookup found = sequences::SequenceManager::shared().findStep(sequenceId, stepIndex);
    if (found.outcome != sequences::StepEditOutcome::DONE) return found.outcome;
    playSequenceOnVoice(voiceIndex, sequenceId, std::move(found.record->sequence),
                        static_cast<std::size_t>(stepIndex));
    return sequences::StepEditOutcome::DONE;
}

void VoiceOverseer::stopSequenceOnVoice(std::int32_t voiceIndex) {
    checkVoiceIndex(voiceIndex);
    bool stopped = false;
    player().withVoice(voiceIndex, [&] {
        player().cancel(voiceIndex);
        setActiveSequence(voiceIndex, std::nullopt);
        engine::Voice& voice = mixer_().voice(voiceIndex);
        if (voice.state() != VoiceState::PLAYING_SEQUENCE) return;
        voice.releaseAll();
        voice.setState(VoiceState::ACTIVE);
        stopped = true;
    });
    if (stopped) notifyAndDebounce();
}

void VoiceOverseer::startSequenceStepNoteOnVoice(std::int32_t voiceIndex, std::int32_t note) {
    checkVoiceIndex(voiceIndex);
    mixer_().voice(voiceIndex).startNote(note, true);
}

void VoiceOverseer::startRecordingOnVoice(std::int32_t voiceIndex) {
    checkVoiceIndex(voiceIndex);
    // The reset is queued before the voice records: none of its notes is dropped by it.
    sequences::Recorder::shared().reset();
    player().withVoice(voiceIndex, [&] { mixer_().voice(voiceIndex).setState(VoiceState::RECORDING); });
    notifyAndDebounce();
}

void VoiceOverseer::stopRecordingOnVoice(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId) {
    checkVoiceIndex(voiceIndex);
    const sequences::Recorder::Closed closed = sequences::Recorder::shared().closeOpenNotes(wallClockMs()).get();
    // Without an open recording the recorder holds nothing of this one: a
    // stored sequence is not overwritten with stale or empty steps.
    if (closed.wasOpen) {
        const std::string lines = consoleLines(*closed.sequence);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        std::fflush(stdout);
        sequences::SequenceManager& manager = sequences::SequenceManager::shared();
        // No recording is lost: an id that is not stored gets a new sequence.
        if (!sequenceId || !manager.replaceSequenceById(*sequenceId, closed.sequence))
            manager.replaceSequenceById(manager.createSequence(), closed.sequence);
    }
    player().withVoice(voiceIndex, [&] { mixer_().voice(voiceIndex).setState(VoiceState::ACTIVE); });
    notifyAndDebounce();
}

}  // namespace reporters
