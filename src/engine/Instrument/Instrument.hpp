#pragma once
// The contract of an instrument at play. A voice keeps one instrument as a
// template and plays a clone of it in every note slot.
//
// Threads: clone and initializeInNote run on the note-starting thread before
// the instance is published to the audio thread; getMonoBuffer and
// getUnisonBuffers run only on the audio thread; noteState, isAccelerating,
// release and accelerateRelease may be called from any thread at any time.
// The audio thread moves ONSET to HOLD and EXIT to OFF; release moves ONSET
// or HOLD to EXIT; nothing leaves OFF, so a note that has ended never sounds
// again.
#include <cstdint>
#include <memory>

#include "engine/Block.hpp"
#include "engine/NoteState.hpp"

namespace engine {
struct VoiceEffect;
}

namespace engine::Instrument {

class Instrument {
public:
    virtual ~Instrument() = default;

    virtual NoteState noteState() const noexcept = 0;
    // True once the voice has sped up this instance's release.
    virtual bool isAccelerating() const noexcept { return false; }

    // A fresh instance of the same kind in state OFF, sharing the template's
    // immutable sound data and owning its own buffers.
    virtual std::unique_ptr<Instrument> clone() const = 0;

    // Renders the next block into the instance's own buffer and returns it
    // (the same array every call); silence while OFF. Never allocates.
    // `vectorPath` is the mixer's vector switch: false keeps a kind that has
    // four-wide loops to its plain ones (both give the same bits).
    virtual const Block& getMonoBuffer(bool vectorPath = true) noexcept = 0;
    // The four unison blocks of the block just rendered. Only right after
    // getMonoBuffer, and only while the instance is not OFF.
    virtual const UnisonBlocks& getUnisonBuffers(bool vectorPath = true) noexcept = 0;
    // Adds the unison mix of the block just rendered (`mono`, the block
    // getMonoBuffer returned) into a voice's left and right, as
    // engine::addUnisonMix does with getUnisonBuffers; a kind may fold its
    // copies straight into the mix, with the same bits. Same conditions as
    // getUnisonBuffers.
    virtual void addUnisonMix(const Block& mono, Block& left, Block& right, bool vectorPath = true) noexcept;

    // Starts MIDI note `note` under the voice's effect (may be null).
    virtual void initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) = 0;
    // The key was released. Instances already releasing or ended ignore it.
    virtual void release() noexcept = 0;
    // The voice's release walk: speeds up a releasing note where the kind can
    // (only standard instruments do).
    virtual void accelerateRelease() noexcept {}

protected:
    Instrument() = default;
    Instrument(const Instrument&) = default;
    Instrument& operator=(const Instrument&) = default;
};

// Blocks of zeros shared by every instance that has nothing to render.
const Block& silentBlock() noexcept;
const UnisonBlocks& silentUnison() noexcept;

}  // namespace engine::Instrument
