/*
 * Records the stereo mix into two fixed buffers, with control threads starting and stopping it and
 * the audio thread appending blocks. They coordinate without locks through one atomic word, which
 * each side changes by compare-and-set. Copying begins only once a start has been followed by a
 * marked note.
 */
#include "reporters/BufferTap.hpp"

#include <algorithm>

namespace reporters {

namespace {
constexpr std::uint64_t GENERATION_STEP = std::uint64_t{1} << 32;
}

BufferTap::BufferTap()
    : left_(std::make_unique<float[]>(CAPACITY)), right_(std::make_unique<float[]>(CAPACITY)) {}

void BufferTap::startRecording() noexcept {
    // Cleared before the recording bit is set; the other way round, capture could see the last
    // take's note and begin at once.
    firstNote_.store(-1, std::memory_order_release);
    std::uint64_t s = state_.load();
    while (!state_.compare_exchange_weak(s, ((s & ~(POSITION_MASK | RECORDING_BIT)) + GENERATION_STEP) |
                                                RECORDING_BIT)) {
    }
}

void BufferTap::stopRecording() noexcept {
    std::uint64_t s = state_.load();
    // Stopping keeps the position, and does nothing when already stopped.
    while ((s & RECORDING_BIT) != 0 &&
           !state_.compare_exchange_weak(s, (s & ~RECORDING_BIT) + GENERATION_STEP)) {
    }
}

bool BufferTap::markFirstNote(std::int32_t note) noexcept {
    if (!isRecording()) return false;
    std::int32_t none = -1;
    return firstNote_.compare_exchange_strong(none, note);
}

bool BufferTap::isRecording() const noexcept { return (state_.load() & RECORDING_BIT) != 0; }

std::int32_t BufferTap::writePosition() const noexcept {
    return static_cast<std::int32_t>(state_.load(std::memory_order_acquire) & POSITION_MASK);
}

void BufferTap::capture(const engine::Block& left, const engine::Block& right) noexcept {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    if ((s & RECORDING_BIT) == 0 || firstNote_.load(std::memory_order_acquire) == -1) return;
    const auto position = static_cast<std::int32_t>(s & POSITION_MASK);
    // With 100 samples left and a longer block, n is 100, end equals CAPACITY and the recording
    // bit is cleared below.
    const std::int32_t n = std::min(position + static_cast<std::int32_t>(engine::BLOCK_SIZE), CAPACITY) - position;
    if (n <= 0) return;
    std::copy_n(left.data(), n, left_.get() + position);
    std::copy_n(right.data(), n, right_.get() + position);
    const auto end = static_cast<std::uint64_t>(position + n);
    const std::uint64_t next =
        (s & ~(POSITION_MASK | RECORDING_BIT)) | end | (end == CAPACITY ? 0 : RECORDING_BIT);
    // Lost to a start or stop landing meanwhile: that one wins, the block is dropped.
    if (!state_.compare_exchange_strong(s, next, std::memory_order_acq_rel))
        lostBlocks_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace reporters
