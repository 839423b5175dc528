/*
 * Plays stereo mixes from eight slots into one block and lets control code swap, empty, start or
 * stop them meanwhile. The control side publishes a content pointer and a packed state word; the
 * audio side reads both, adds samples and writes the new position back by compare-and-set. A
 * generation number held in both places ties them together, so an update made for a replaced mix
 * is dropped.
 */
#include "engine/MixSlot.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace engine {

// Deletes directly, not through the reclaimer, so no callback may still be playing the slot here.
MixSlot::~MixSlot() { delete content_.load(); }

void MixSlot::publish(std::unique_ptr<Content> next, std::uint32_t generation, bool playing, Reclaimer& reclaimer) {
    // Content first, then the word: a callback that sees one new and one old
    // finds their generations apart and skips the slot for that block.
    std::unique_ptr<Content> old(content_.exchange(next.release(), std::memory_order_seq_cst));
    state_.store(pack(generation, 0, playing), std::memory_order_seq_cst);
    // A callback may have loaded the old pointer just before the exchange, so the record cannot be
    // deleted here.
    reclaimer.retire(std::move(old));
}

void MixSlot::assign(std::string mixId, MixChannel left, MixChannel right, bool playing, Reclaimer& reclaimer) {
    // The audio thread carries the generation over unchanged, so with one control change at a time
    // this read cannot go stale.
    const std::uint32_t generation = generationOf(state_.load()) + 1;
    publish(std::make_unique<Content>(Content{std::move(mixId), std::move(left), std::move(right), generation}),
            generation, playing, reclaimer);
}

void MixSlot::empty(Reclaimer& reclaimer) { publish(nullptr, generationOf(state_.load()) + 1, false, reclaimer); }

void MixSlot::setPlaying(bool playing) noexcept {
    std::uint64_t s = state_.load();
    // A failed exchange reloads s, so a position the audio thread has just advanced is kept.
    while (!state_.compare_exchange_weak(s, (s & ~PLAYING_BIT) | (playing ? PLAYING_BIT : 0))) {}
}

std::int32_t MixSlot::position() const noexcept {
    return static_cast<std::int32_t>(state_.load(std::memory_order_acquire) & POSITION_MASK);
}

bool MixSlot::playing() const noexcept { return (state_.load(std::memory_order_acquire) & PLAYING_BIT) != 0; }

void MixSlot::playInto(Block& left, Block& right) noexcept VANTRO_REALTIME {
    const Content* content = content_.load(std::memory_order_seq_cst);
    std::uint64_t s = state_.load(std::memory_order_seq_cst);
    if (content == nullptr || (s & PLAYING_BIT) == 0 || content->generation != generationOf(s)) return;
    // Reading the pointers does not touch the reference counts.
    const std::vector<float>* l = content->left.get();
    const std::vector<float>* r = content->right.get();
    if (l == nullptr || r == nullptr) return;

    const auto length = static_cast<std::int64_t>(l->size());
    const auto position = static_cast<std::int64_t>(s & POSITION_MASK);
    // With 2500 samples and position 2048, end is 2500 and n is 452.
    const std::int64_t end = std::min<std::int64_t>(position + static_cast<std::int64_t>(BLOCK_SIZE), length);
    const std::int64_t n = end - position;
    if (n > 0) {
        const float* from = l->data() + position;
        for (std::int64_t k = 0; k < n; ++k) left[static_cast<std::size_t>(k)] += from[k];
        const std::int64_t inRight = std::clamp<std::int64_t>(static_cast<std::int64_t>(r->size()) - position, 0, n);
        // Capped at the right channel's end, since even forming a pointer beyond it is undefined.
        const float* fromRight = r->data() + std::min<std::int64_t>(position, static_cast<std::int64_t>(r->size()));
        for (std::int64_t k = 0; k < inRight; ++k) right[static_cast<std::size_t>(k)] += fromRight[k];
    }

    // A position past the end falls back to it; the end stops the slot.
    const std::uint32_t generation = generationOf(s);
    const bool ended = end >= length;
    std::uint64_t next = pack(generation, static_cast<std::uint64_t>(end), !ended);
    while (!state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
        if (generationOf(s) != generation) return;  // reassigned or emptied meanwhile: theirs stands
        // Takes the flag from the reloaded word, so a stop survives; reaching the end overrides a
        // start.
        next = pack(generation, static_cast<std::uint64_t>(end), (s & PLAYING_BIT) != 0 && !ended);
    }
}

MixSlot& MixSlotBank::slot(std::int32_t index) {
    if (index < 0 || index >= SLOT_COUNT) throw std::out_of_range("no mix slot " + std::to_string(index));
    return slots_[static_cast<std::size_t>(index)];
}

const StereoBlock& MixSlotBank::render() noexcept VANTRO_REALTIME {
    // Cleared first because the slots add to what is there.
    slotBuffers_[0].fill(0.0f);
    slotBuffers_[1].fill(0.0f);
    for (MixSlot& slot : slots_) slot.playInto(slotBuffers_[0], slotBuffers_[1]);
    return slotBuffers_;
}

}  // namespace engine
