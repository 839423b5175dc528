#pragma once
// One of a voice's 32 note slots.
//
// A slot publishes what plays in it as one immutable-from-outside record
// behind an atomic pointer: the instance with its MIDI number and unison flag.
// Starting a note builds and initialises a new record completely, then swaps
// it in; the record it replaces goes to the voice's reclaimer, because the
// audio thread may still be rendering it. An empty slot is idle (OFF).
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/Instrument/Instrument.hpp"

namespace engine {

namespace Instrument {
class StandardInstrument;
}

struct Note {
    struct Playing {
        std::unique_ptr<Instrument::Instrument> instrument;  // never null
        std::int32_t midiNote = 0;
        bool unison = false;  // taken from the voice effect at note start
        // The instance when it is a standard one (its block starts are
        // prepared together with the voice's other standard notes).
        Instrument::StandardInstrument* standard = nullptr;
    };

    Note() = default;
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;
    ~Note() { std::unique_ptr<Playing> owned(playing.load()); }  // the slot owns its record

    NoteState noteState() const noexcept {
        const Playing* p = playing.load(std::memory_order_seq_cst);
        return p ? p->instrument->noteState() : NoteState::OFF;
    }

    std::atomic<Playing*> playing{nullptr};
    std::int32_t slotIndex = -1;  // written by note starters; the slot's own index once used
};

}  // namespace engine
