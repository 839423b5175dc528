/*
 * Moves voices between playing a sequence, recording and plain sounding, keeping a voice's state,
 * active sequence id and player in step. Those changes are made inside the player's withVoice, and
 * the voice store is told once they are complete. Starts look the sequence up first, then share
 * one routine; from there the player calls back through playerVoices() to sound and release notes
 * and, after its last release, to stop the voice. A recording is closed and stored before its
 * voice leaves the recording state.
 */
#include "sequences/VoiceSequences.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace sequences {

namespace {

using engine::VoiceState;

// Supplies the end time for notes still held when a recording closes.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A step line per step, each followed by a line per note of it.
std::string consoleLines(const model::Sequence& sequence) {
    // A step at 0 with rest 250 holding note 60 for 500 gives "Step at 0 ms, rest 250 ms:" and,
    // indented below it, "Note 60 for 500 ms". A sequence without steps gives an empty text.
    std::string text;
    for (const auto& step : *sequence.steps()) {
        text +=
            "Step at " + std::to_string(step->startTime()) + " ms, rest " + std::to_string(step->restMs()) + " ms:\n";
        for (const model::StepChild& child : *step->children())
            text += "  Note " + std::to_string(child.midiNote) + " for " + std::to_string(child.durationMs) + " ms\n";
    }
    return text;
}

}  // namespace

VoiceSequences::VoiceSequences(reporters::VoiceOverseer& voices, SequencePlayer& player, Recorder& recorder,
                               SequenceManager& sequences)
    : voices_(voices), player_(player), recorder_(recorder), sequences_(sequences) {}

// The callbacks capture this object, so it must outlive their use by the player. The last one runs
// with the voice's lock held and its slot already emptied: stopSequenceOnVoice takes the recursive
// lock again and its cancel finds no player.
SequencePlayer::Voices VoiceSequences::playerVoices() {
    return SequencePlayer::Voices{
        [this](std::int32_t voice, std::int32_t note) { startSequenceStepNoteOnVoice(voice, note); },
        [this](std::int32_t voice, std::int32_t note) { voices_.mixer().voice(voice).releaseNote(note); },
        [this](std::int32_t voice) { stopSequenceOnVoice(voice); }};
}

void VoiceSequences::playSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId,
                                         std::shared_ptr<model::Sequence> sequence,
                                         std::optional<std::size_t> fromStep) {
    player_.withVoice(voiceIndex, [&] {
        // Set before play(): the first step may sound at once on another task, and the voice must
        // already be taking sequence notes.
        voices_.mixer().voice(voiceIndex).setState(VoiceState::PLAYING_SEQUENCE);
        voices_.setActiveSequence(voiceIndex, sequenceId);
        player_.play(voiceIndex, std::move(sequence), fromStep);
    });
    voices_.notifyAndDebounce();
}

bool VoiceSequences::startSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    std::optional<model::InMemorySequence> found = sequences_.getSequenceById(sequenceId);
    if (!found) return false;
    playSequenceOnVoice(voiceIndex, sequenceId, std::move(found->sequence), std::nullopt);
    return true;
}

StepEditOutcome VoiceSequences::startSequenceOnVoiceFromStep(std::int32_t voiceIndex, const std::string& sequenceId,
                                                             std::int32_t stepIndex) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    StepLookup found = sequences_.findStep(sequenceId, stepIndex);
    if (found.outcome != StepEditOutcome::DONE) return found.outcome;
    // The cast holds because DONE means the index names an existing step, so it is not negative.
    playSequenceOnVoice(voiceIndex, sequenceId, std::move(found.record->sequence), static_cast<std::size_t>(stepIndex));
    return StepEditOutcome::DONE;
}

void VoiceSequences::stopSequenceOnVoice(std::int32_t voiceIndex) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    bool stopped = false;
    player_.withVoice(voiceIndex, [&] {
        player_.cancel(voiceIndex);
        voices_.setActiveSequence(voiceIndex, std::nullopt);
        engine::Voice& voice = voices_.mixer().voice(voiceIndex);
        // Leaves only the lambda, with `stopped` still false. A voice that went on to RECORDING
        // keeps its state and notes when its old player ends.
        if (voice.state() != VoiceState::PLAYING_SEQUENCE) return;
        // Cancelling dropped the player's waiting releases, so notes already sounding would
        // otherwise hang.
        voice.releaseAll();
        voice.setState(VoiceState::ACTIVE);
        stopped = true;
    });
    if (stopped) voices_.notifyAndDebounce();
}

void VoiceSequences::startSequenceStepNoteOnVoice(std::int32_t voiceIndex, std::int32_t note) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    voices_.mixer().voice(voiceIndex).startNote(note, true);
}

void VoiceSequences::startRecordingOnVoice(std::int32_t voiceIndex) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    // The reset is queued before the voice records: none of its notes is dropped by it.
    recorder_.reset();
    player_.withVoice(voiceIndex, [&] { voices_.mixer().voice(voiceIndex).setState(VoiceState::RECORDING); });
    voices_.notifyAndDebounce();
}

void VoiceSequences::stopRecordingOnVoice(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId) {
    reporters::VoiceOverseer::checkVoiceIndex(voiceIndex);
    // Blocks until the recorder has closed, so the steps read below are final.
    const Recorder::Closed closed = recorder_.closeOpenNotes(wallClockMs()).get();
    // Without an open recording the recorder holds nothing of this one: a
    // stored sequence is not overwritten with stale or empty steps.
    if (closed.wasOpen) {
        const std::string lines = consoleLines(*closed.sequence);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        // Standard output may be buffered when it is not a terminal; flushing makes the lines
        // appear now.
        std::fflush(stdout);
        // No recording is lost: an id that is not stored gets a new sequence.
        if (!sequenceId || !sequences_.replaceSequenceById(*sequenceId, closed.sequence))
            sequences_.replaceSequenceById(sequences_.createSequence(), closed.sequence);
    }
    player_.withVoice(voiceIndex, [&] { voices_.mixer().voice(voiceIndex).setState(VoiceState::ACTIVE); });
    voices_.notifyAndDebounce();
}

}  // namespace sequences
