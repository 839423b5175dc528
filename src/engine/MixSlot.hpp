#pragma once
// The eight mix slots as the audio thread plays them.
//
// A slot is two atomics: a pointer to an immutable content record (mix id,
// channels, generation) and one word of generation, playing flag and
// position. The callback loads both and plays the slot only when their
// generations agree, so it never mixes one mix's left with another's right or
// carries on a position an assignment has just reset. Its advance is a
// compare-and-set: a stop made during the block is kept, and a new
// generation (assignment or emptying) makes it drop its update. Replaced
// records retire through the reclaimer; the audio thread never touches a
// reference count, allocates, locks or frees.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/Block.hpp"
#include "engine/MixChannel.hpp"
#include "engine/Reclaimer.hpp"
#include "platform/RealTime.hpp"

namespace engine {

class MixSlot {
public:
    // What a slot holds; never changed once published.
    struct Content {
        std::string mixId;
        MixChannel left;
        MixChannel right;
        std::uint32_t generation = 0;
    };

    MixSlot() = default;
    MixSlot(const MixSlot&) = delete;
    MixSlot& operator=(const MixSlot&) = delete;
    ~MixSlot();

    // Control side, one change at a time (the owner serialises them).
    //
    // Holds the mix from its first frame, playing or stopped.
    void assign(std::string mixId, MixChannel left, MixChannel right, bool playing, Reclaimer& reclaimer);
    // No mix, position 0, stopped.
    void empty(Reclaimer& reclaimer);
    // Starts or stops the slot where it stands; an empty slot only keeps the flag.
    void setPlaying(bool playing) noexcept;

    // The next frame to play, and the playing flag.
    std::int32_t position() const noexcept;
    bool playing() const noexcept;

    // Audio thread: adds the slot's next frames (at most one block) to
    // places 0.. of left and right, advances the position and stops the slot
    // at the mix's end. The left channel gives the length; the right one is
    // read within its own length, zeros beyond.
    void playInto(Block& left, Block& right) noexcept VANTRO_REALTIME;

private:
    // bits 0-30 position, bit 31 playing, bits 32-63 generation
    static constexpr std::uint64_t POSITION_MASK = 0x7fffffffu;
    static constexpr std::uint64_t PLAYING_BIT = 0x80000000u;

    static std::uint32_t generationOf(std::uint64_t state) noexcept { return static_cast<std::uint32_t>(state >> 32); }
    static std::uint64_t pack(std::uint32_t generation, std::uint64_t position, bool playing) noexcept {
        return (std::uint64_t{generation} << 32) | (position & POSITION_MASK) | (playing ? PLAYING_BIT : 0);
    }
    // Publishes `next` (null: empty) under a new generation.
    void publish(std::unique_ptr<Content> next, std::uint32_t generation, bool playing, Reclaimer& reclaimer);

    std::atomic<Content*> content_{nullptr};
    std::atomic<std::uint64_t> state_{0};
};

// The slots and the block they sum to, owned by the mixer.
class MixSlotBank {
public:
    static constexpr std::int32_t SLOT_COUNT = 8;

    // Throws std::out_of_range unless 0 <= index < 8.
    MixSlot& slot(std::int32_t index);
    std::array<MixSlot, SLOT_COUNT>& slots() noexcept { return slots_; }

    // Audio thread: slotBuffers becomes the sum of the playing slots' next frames.
    const StereoBlock& render() noexcept VANTRO_REALTIME;
    const StereoBlock& slotBuffers() const noexcept { return slotBuffers_; }

private:
    std::array<MixSlot, SLOT_COUNT> slots_;
    StereoBlock slotBuffers_{};
};

}  // namespace engine
