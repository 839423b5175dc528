#pragma once
// What voices do with sequences: play one (whole or from a step), stop it,
// and record what they play into one, through the voice store, a sequence
// player, the recorder and the sequences.
//
// Each operation checks the voice index first (std::out_of_range, nothing
// changed). A voice's state, its running sequence and its player change
// together, under the player's lock for the voice. The snapshots are not
// changed: clients see a running sequence as the voice's activeSequenceId.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/Sequence.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"

namespace sequences {

class VoiceSequences {
public:
    VoiceSequences(reporters::VoiceOverseer& voices, SequencePlayer& player, Recorder& recorder,
                   SequenceManager& sequences);
    VoiceSequences(const VoiceSequences&) = delete;
    VoiceSequences& operator=(const VoiceSequences&) = delete;

    // What the player does to the voices (see SequencePlayer::setVoices):
    // notes through startSequenceStepNoteOnVoice, releases on the mixer's
    // voices, and a player that ends by itself stops the voice's sequence.
    SequencePlayer::Voices playerVoices();

    // When the sequence is stored: the voice becomes PLAYING_SEQUENCE (it
    // then takes sequence notes only), runs the sequence under the id, and a
    // new player replaces its running one; then push and save. When it ends
    // by itself the player stops the voice's sequence. False when no sequence
    // is stored under the id: the voice, its player and its running sequence
    // stay as they were, so no voice is left deaf.
    bool startSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId);
    // The same from the step at `stepIndex` (which sounds at once; a negative
    // index throws std::out_of_range before anything changes). Answers
    // SEQUENCE_NOT_FOUND or STEP_NOT_FOUND, and changes nothing, when there is
    // no such sequence or step.
    StepEditOutcome startSequenceOnVoiceFromStep(std::int32_t voiceIndex, const std::string& sequenceId,
                                                 std::int32_t stepIndex);
    // Cancels the voice's player and forgets its running sequence; a voice
    // still PLAYING_SEQUENCE has all its notes released and becomes ACTIVE,
    // then push and save. In any other state nothing more happens.
    void stopSequenceOnVoice(std::int32_t voiceIndex);
    // A note of a sequence: a voice playing a sequence takes it.
    void startSequenceStepNoteOnVoice(std::int32_t voiceIndex, std::int32_t note);
    // Opens a new recording (dropping whatever the recorder held, another
    // voice's recording included), then the voice becomes RECORDING, whatever
    // it was; push and save. A running player goes on.
    void startRecordingOnVoice(std::int32_t voiceIndex);
    // Closes the recording (every note still held ends now) and waits for it;
    // prints its steps on standard output and stores it under the id: into
    // the stored sequence, keeping its name, or, without an id or for one not
    // stored, as a new sequence with a generated name. With no recording open
    // (none started, or stopped already) nothing is printed or stored. Then
    // the voice becomes ACTIVE, whatever it was; push and save.
    void stopRecordingOnVoice(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId);

private:
    // The voice's state and running sequence, then the player replaced by
    // one for `sequence` (see SequencePlayer::play); then push and save.
    void playSequenceOnVoice(std::int32_t voiceIndex, const std::string& sequenceId,
                             std::shared_ptr<model::Sequence> sequence, std::optional<std::size_t> fromStep);

    reporters::VoiceOverseer& voices_;
    SequencePlayer& player_;
    Recorder& recorder_;
    SequenceManager& sequences_;
};

}  // namespace sequences
