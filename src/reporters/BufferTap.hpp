#pragma once
// The mixer recording tap: up to 30 s of the stereo mix, captured from the
// first note-on request after a start.
//
// Recording state, generation and write position share one atomic word, so
// the audio thread's advance never overwrites a start or stop made by a
// control thread meanwhile (its compare-and-set fails and the block is
// dropped, and counted). Samples below writePosition() are final until the
// next start.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/Block.hpp"

namespace reporters {

class BufferTap {
public:
    static constexpr std::int32_t CAPACITY = 1'440'000;  // 30 s at 48,000 Hz

    BufferTap();
    BufferTap(const BufferTap&) = delete;
    BufferTap& operator=(const BufferTap&) = delete;

    // writePosition = 0, firstNote = -1, then recording.
    void startRecording() noexcept;
    void stopRecording() noexcept;
    // The note-on request operation: stores the note while recording and no
    // first note has come yet. Returns whether it did.
    bool markFirstNote(std::int32_t note) noexcept;

    bool isRecording() const noexcept;
    std::int32_t writePosition() const noexcept;
    std::int32_t firstNote() const noexcept { return firstNote_.load(std::memory_order_acquire); }
    // Blocks dropped because a start or stop landed while they were captured.
    std::uint64_t lostBlocks() const noexcept { return lostBlocks_.load(std::memory_order_relaxed); }

    // The whole channels; the recording is the first writePosition() samples.
    std::span<const float> left() const noexcept { return {left_.get(), CAPACITY}; }
    std::span<const float> right() const noexcept { return {right_.get(), CAPACITY}; }

    // Audio thread: appends one block while recording and a first note is
    // set; stops by itself when full.
    void capture(const engine::Block& left, const engine::Block& right) noexcept;

private:
    // bits 0-30 write position, bit 31 recording, bits 32-63 generation
    static constexpr std::uint64_t POSITION_MASK = 0x7fffffffu;
    static constexpr std::uint64_t RECORDING_BIT = 0x80000000u;

    std::unique_ptr<float[]> left_;
    std::unique_ptr<float[]> right_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::int32_t> firstNote_{-1};
    std::atomic<std::uint64_t> lostBlocks_{0};
};

}  // namespace reporters
