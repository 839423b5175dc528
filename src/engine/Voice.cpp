#include "engine/Voice.hpp"

#include <chrono>
#include <utility>

#include "engine/BufferHelpers.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace engine {

namespace {

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool inMidiRange(std::int32_t note) { return note >= 0 && note <= 127; }

}  // namespace

Voice::Voice(Reclaimer& reclaimer) : reclaimer_(reclaimer) {}

Voice::~Voice() = default;

std::int32_t Voice::chooseSlot() const noexcept {
    std::int32_t releasing = -1;
    for (std::int32_t i = 0; i < NOTE_SLOTS; ++i) {
        const NoteState s = notes_[static_cast<std::size_t>(i)].noteState();
        if (s == NoteState::OFF) return i;
        if (s == NoteState::EXIT && releasing < 0) releasing = i;
    }
    return releasing;  // its tail is cut off; -1 when all are in ONSET or HOLD
}

// Walks the releasing notes from slot 0 up: each one that is already
// accelerating is sped up again and passed; the first one that was not is
// sped up (if its kind allows) and ends the walk.
void Voice::accelerateReleases() noexcept {
    for (Note& slot : notes_) {
        Note::Playing* p = slot.playing.load(std::memory_order_seq_cst);
        if (p == nullptr || p->instrument->noteState() != NoteState::EXIT) continue;
        const bool wasAccelerating = p->instrument->isAccelerating();
        p->instrument->accelerateRelease();
        if (!wasAccelerating) return;
    }
}

void Voice::startNote(std::int32_t note, bool fromSequence) {
    if (!inMidiRange(note)) return;
    const VoiceState state = state_.load();
    if (state == VoiceState::MUTED || state == VoiceState::GATE) return;
    if (state == VoiceState::PLAYING_SEQUENCE && !fromSequence) return;

    {
        std::lock_guard lock(writers_);
        const std::int32_t slot = chooseSlot();
        chosenSlot_.store(slot);
        if (slot < 0 || !instrument_) return;

        auto playing = std::make_unique<Note::Playing>();
        playing->instrument = instrument_->clone();
        playing->instrument->initializeInNote(note, voiceEffect_ ? &*voiceEffect_ : nullptr);
        playing->midiNote = note;
        playing->unison = voiceEffect_ && voiceEffect_->unison;
        playing->standard = dynamic_cast<Instrument::StandardInstrument*>(playing->instrument.get());

        Note& target = notes_[static_cast<std::size_t>(slot)];
        target.slotIndex = slot;
        // Fully built before the audio thread can see it.
        std::unique_ptr<Note::Playing> replaced(target.playing.exchange(playing.release()));
        hasSoundingNote_.store(true);
        reclaimer_.retire(std::move(replaced));

        if (polyphonyCutoff_.load(std::memory_order_relaxed) < slot) accelerateReleases();
        // Stamped and handed on under the lock: the recorder gets this voice's
        // events in the order the voice handled them.
        if (state_.load() == VoiceState::RECORDING && recorder_) recorder_(note, true, wallClockMs());
    }
    reclaimer_.collect();
}

void Voice::releaseNote(std::int32_t note) {
    if (!inMidiRange(note) || state_.load() == VoiceState::GATE) return;
    {
        std::lock_guard lock(writers_);
        for (Note& slot : notes_) {
            Note::Playing* p = slot.playing.load();
            if (p != nullptr && p->midiNote == note && p->instrument->noteState() != NoteState::OFF)
                p->instrument->release();
        }
        if (state_.load() == VoiceState::RECORDING && recorder_) recorder_(note, false, wallClockMs());
    }
}

void Voice::releaseAll() {
    std::lock_guard lock(writers_);
    for (Note& slot : notes_) {
        Note::Playing* p = slot.playing.load();
        if (p != nullptr && p->instrument->noteState() != NoteState::OFF) p->instrument->release();
    }
}

const StereoBlock& Voice::getNextBuffer(bool vectorPath) noexcept {
    Block& left = output_[0];
    Block& right = output_[1];
    left.fill(0.0f);
    right.fill(0.0f);
    // Cleared first and set per sounding slot: a note published meanwhile
    // either is seen below or leaves the flag set for the next block.
    hasSoundingNote_.store(false);
    bool sounding = false;
    // Which slots sound as the block starts; on the vector path their
    // standard notes then prepare the block together.
    std::array<Note::Playing*, NOTE_SLOTS> seen{};
    std::array<bool, NOTE_SLOTS> soundingAtStart{};
    std::array<Instrument::StandardInstrument*, NOTE_SLOTS> standard{};
    std::size_t standardCount = 0;
    for (std::size_t i = 0; i < notes_.size(); ++i) {
        Note::Playing* p = notes_[i].playing.load(std::memory_order_seq_cst);
        seen[i] = p;
        soundingAtStart[i] = p != nullptr && p->instrument->noteState() != NoteState::OFF;
        if (soundingAtStart[i] && p->standard != nullptr) standard[standardCount++] = p->standard;
    }
    if (vectorPath && standardCount > 0) Instrument::StandardInstrument::prepareBlocks(standard.data(), standardCount);
    for (std::size_t i = 0; i < notes_.size(); ++i) {
        // A note started since the first look is tested afresh.
        Note::Playing* p = notes_[i].playing.load(std::memory_order_seq_cst);
        if (p == nullptr) continue;
        Instrument::Instrument& instrument = *p->instrument;
        if (p == seen[i] ? !soundingAtStart[i] : instrument.noteState() == NoteState::OFF) continue;
        if (!sounding) {
            hasSoundingNote_.store(true);
            sounding = true;
        }
        const Block& mono = instrument.getMonoBuffer(vectorPath);
        if (p->unison && instrument.noteState() != NoteState::OFF) {
            instrument.addUnisonMix(mono, left, right, vectorPath);
        } else {
            simdAddBuffers(left, mono, vectorPath);
            simdAddBuffers(right, mono, vectorPath);
        }
    }
    return output_;
}

std::shared_ptr<const Instrument::Instrument> Voice::instrument() const {
    std::lock_guard lock(writers_);
    return instrument_;
}

void Voice::setInstrument(std::shared_ptr<const Instrument::Instrument> instrument) {
    {
        std::lock_guard lock(writers_);
        instrument_ = std::move(instrument);
        dropFinishedNotesLocked();
    }
    reclaimer_.collect();
}

void Voice::dropFinishedNotes() {
    std::lock_guard lock(writers_);
    dropFinishedNotesLocked();
}

// Under writers_, so no note starts meanwhile; an ended note never sounds
// again, and a block still reading its record has it freed only after it.
void Voice::dropFinishedNotesLocked() {
    for (Note& slot : notes_) {
        const Note::Playing* p = slot.playing.load(std::memory_order_seq_cst);
        if (p == nullptr || p->instrument->noteState() != NoteState::OFF) continue;
        reclaimer_.retire(std::unique_ptr<Note::Playing>(slot.playing.exchange(nullptr)));
    }
}

std::optional<VoiceEffect> Voice::voiceEffect() const {
    std::lock_guard lock(writers_);
    return voiceEffect_;
}

void Voice::setVoiceEffect(std::optional<VoiceEffect> effect) {
    std::lock_guard lock(writers_);
    voiceEffect_ = std::move(effect);
}

void Voice::setNoteRecorder(NoteRecorder recorder) {
    std::lock_guard lock(writers_);
    recorder_ = std::move(recorder);
}

Voice::NoteInfo Voice::noteInfo(std::int32_t slot) const {
    NoteInfo info;
    if (slot < 0 || slot >= NOTE_SLOTS) return info;
    std::lock_guard lock(writers_);
    const Note& note = notes_[static_cast<std::size_t>(slot)];
    info.slotIndex = note.slotIndex;
    const Note::Playing* p = note.playing.load();
    if (p == nullptr) return info;
    info.state = p->instrument->noteState();
    info.midiNote = p->midiNote;
    info.unison = p->unison;
    info.isAccelerating = p->instrument->isAccelerating();
    if (const auto* standard = dynamic_cast<const Instrument::StandardInstrument*>(p->instrument.get()))
        info.releaseSpeed = standard->releaseSpeed();
    return info;
}

}  // namespace engine
