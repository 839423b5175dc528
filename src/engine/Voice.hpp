#pragma once
// A voice: one of the mixer's channels. It holds an instrument as a template,
// clones it for every note it starts, keeps up to 32 notes in fixed slots and
// renders their sum as one stereo block per audio callback.
//
// Threads: startNote, releaseNote, releaseAll and the setters are called from
// any control thread (request handlers, MIDI reader, sequence players,
// previews); they serialise among themselves on a lock that the audio thread
// never takes. getNextBuffer runs on the audio thread only: it reads the
// published note records and the atomic settings, and takes no lock,
// allocates nothing and never waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/Block.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/Note.hpp"
#include "engine/Reclaimer.hpp"
#include "engine/VoiceEffect.hpp"
#include "engine/VoiceState.hpp"

namespace engine {

class Voice {
public:
    static constexpr std::int32_t NOTE_SLOTS = 32;
    static constexpr std::int32_t DEFAULT_POLYPHONY_CUTOFF = 16;

    // Called on the note's thread under the voice's lock, in the order the
    // voice handled its notes, with the wall-clock time in milliseconds taken
    // then. The receiver only queues the event for the sequence recorder: it
    // must not wait and must not call back into the voice.
    using NoteRecorder = std::function<void(std::int32_t note, bool on, std::int64_t wallClockMs)>;

    // What a slot holds, read under the voice's lock.
    struct NoteInfo {
        NoteState state = NoteState::OFF;
        std::int32_t midiNote = 0;
        std::int32_t slotIndex = -1;
        bool unison = false;
        bool isAccelerating = false;
        float releaseSpeed = 1.0f;  // 1 for kinds that cannot accelerate
    };

    explicit Voice(Reclaimer& reclaimer);
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;
    ~Voice();

    // Notes outside 0..127 are ignored (no slot taken, nothing recorded).
    void startNote(std::int32_t note, bool fromSequence);
    void releaseNote(std::int32_t note);
    void releaseAll();

    // Audio thread: renders the next block; returns the voice's (left, right).
    // `vectorPath` picks the four-wide loops (the mixer's vector switch).
    const StereoBlock& getNextBuffer(bool vectorPath) noexcept;

    VoiceState state() const noexcept { return state_.load(); }
    void setState(VoiceState state) noexcept { state_.store(state); }
    float pan() const noexcept { return pan_.load(std::memory_order_relaxed); }
    void setPan(float pan) noexcept { pan_.store(pan, std::memory_order_relaxed); }
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void setGain(float gain) noexcept { gain_.store(gain, std::memory_order_relaxed); }
    std::int32_t polyphonyCutoff() const noexcept { return polyphonyCutoff_.load(std::memory_order_relaxed); }
    void setPolyphonyCutoff(std::int32_t cutoff) noexcept { polyphonyCutoff_.store(cutoff, std::memory_order_relaxed); }
    // The slot chosen by the last startNote that reached the slot choice; -1
    // when every slot was sounding in ONSET or HOLD.
    std::int32_t chosenSlot() const noexcept { return chosenSlot_.load(); }
    bool hasSoundingNote() const noexcept { return hasSoundingNote_.load(); }

    // The template cloned for every new note; replacing it leaves sounding
    // notes playing their own clones. Null: note-ons choose a slot and stop.
    // Replacing it also lets go of the notes that have ended.
    std::shared_ptr<const Instrument::Instrument> instrument() const;
    void setInstrument(std::shared_ptr<const Instrument::Instrument> instrument);
    // Empties the slots whose notes have ended (OFF) and retires their
    // records: an ended note's clone shares its instrument's frames, which a
    // slot would otherwise keep alive until a note takes it again, and high
    // slots may wait for that indefinitely. Collecting is the caller's.
    void dropFinishedNotes();
    std::optional<VoiceEffect> voiceEffect() const;
    void setVoiceEffect(std::optional<VoiceEffect> effect);
    void setNoteRecorder(NoteRecorder recorder);

    // Out-of-range slots read as idle.
    NoteInfo noteInfo(std::int32_t slot) const;

private:
    std::int32_t chooseSlot() const noexcept;
    void dropFinishedNotesLocked();
    void accelerateReleases() noexcept;

    Reclaimer& reclaimer_;

    // Read by the audio thread.
    std::atomic<VoiceState> state_{VoiceState::MUTED};
    std::atomic<float> pan_{0.0f};
    std::atomic<float> gain_{1.0f};
    std::atomic<bool> hasSoundingNote_{false};
    std::array<Note, NOTE_SLOTS> notes_;

    // Control side, under writers_.
    mutable std::mutex writers_;
    std::shared_ptr<const Instrument::Instrument> instrument_;
    std::optional<VoiceEffect> voiceEffect_;
    NoteRecorder recorder_;
    std::atomic<std::int32_t> polyphonyCutoff_{DEFAULT_POLYPHONY_CUTOFF};
    std::atomic<std::int32_t> chosenSlot_{0};

    // Audio side.
    StereoBlock output_{};
};

}  // namespace engine
