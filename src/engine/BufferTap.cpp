#include "engine/BufferTap.hpp"

#include <algorithm>
#include <utility>

namespace engine {

// Only the first writePosition() samples are ever read, so the channels are
// not cleared: their pages are not touched before the audio thread writes them.
BufferTap::Take::Take()
    : left_(std::make_unique_for_overwrite<float[]>(CAPACITY)),
      right_(std::make_unique_for_overwrite<float[]>(CAPACITY)) {}

BufferTap::BufferTap(Reclaimer& reclaimer) : reclaimer_(reclaimer) {}

void BufferTap::startRecording() {
    auto fresh = std::make_shared<Take>();  // 11 MB, allocated here rather than under the lock
    std::shared_ptr<Take> replaced;
    {
        std::lock_guard lock(control_);
        replaced = std::exchange(current_, fresh);
        live_.store(fresh.get(), std::memory_order_seq_cst);
        // A block being captured into it now is dropped (and counted).
        if (replaced) replaced->stop();
    }
    reclaimer_.retire(std::move(replaced));
    reclaimer_.collect();
}

void BufferTap::stopRecording() {
    std::lock_guard lock(control_);
    if (current_) current_->stop();
}

bool BufferTap::markFirstNote(std::int32_t note) {
    std::lock_guard lock(control_);
    if (!current_ || !current_->isRecording()) return false;
    std::int32_t none = -1;
    return current_->firstNote_.compare_exchange_strong(none, note);
}

std::shared_ptr<const BufferTap::Take> BufferTap::take() const {
    std::lock_guard lock(control_);
    return current_;
}

bool BufferTap::isRecording() const {
    const auto held = take();
    return held && held->isRecording();
}

std::int32_t BufferTap::writePosition() const {
    const auto held = take();
    return held ? held->writePosition() : 0;
}

std::int32_t BufferTap::firstNote() const {
    const auto held = take();
    return held ? held->firstNote() : -1;
}

void BufferTap::capture(const Block& left, const Block& right) noexcept VANTRO_REALTIME {
    // seq_cst, as the reclaimer asks of the loads of what it reclaims.
    Take* take = live_.load(std::memory_order_seq_cst);
    if (take == nullptr) return;
    std::uint32_t s = take->state_.load(std::memory_order_acquire);
    if ((s & Take::RECORDING_BIT) == 0 || take->firstNote_.load(std::memory_order_acquire) == -1) return;
    const auto position = static_cast<std::int32_t>(s & Take::POSITION_MASK);
    const std::int32_t n = std::min(position + static_cast<std::int32_t>(BLOCK_SIZE), CAPACITY) - position;
    if (n <= 0) return;
    std::copy_n(left.data(), n, take->left_.get() + position);
    std::copy_n(right.data(), n, take->right_.get() + position);
    const auto end = static_cast<std::uint32_t>(position + n);
    const std::uint32_t next = end | (end == CAPACITY ? 0 : Take::RECORDING_BIT);
    // Lost to a stop (or a start) landing meanwhile: that one wins, the block is dropped.
    if (!take->state_.compare_exchange_strong(s, next, std::memory_order_acq_rel))
        lostBlocks_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace engine
