#pragma once
// The mixer recording tap: up to 30 s of the stereo mix, captured from the
// first note-on request after a start.
//
// Each start makes a take of its own: fresh channels, allocated on the
// starting thread, published to the audio thread through an atomic pointer.
// A reader holds the take it reads, so a later start (whose note-on makes the
// callback write from frame 0 again) writes into another buffer, never into
// the one being read. The replaced take retires through the mixer's
// reclaimer and goes once no block can still write into it and no reader
// holds it; the audio thread never allocates, locks, frees or touches a
// reference count here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "engine/Block.hpp"
#include "engine/Reclaimer.hpp"
#include "platform/RealTime.hpp"

namespace engine {

class BufferTap {
public:
    static constexpr std::int32_t CAPACITY = 1'440'000;  // 30 s at 48,000 Hz

    // One recording. Its recording flag and write position share one atomic
    // word, so the audio thread's advance never overwrites a stop made by a
    // control thread meanwhile (its compare-and-set fails and the block is
    // dropped, and counted). Samples below writePosition() are final; a take
    // never records again once stopped or replaced.
    class Take {
    public:
        Take();
        Take(const Take&) = delete;
        Take& operator=(const Take&) = delete;

        bool isRecording() const noexcept { return (state_.load() & RECORDING_BIT) != 0; }
        std::int32_t writePosition() const noexcept {
            return static_cast<std::int32_t>(state_.load(std::memory_order_acquire) & POSITION_MASK);
        }
        std::int32_t firstNote() const noexcept { return firstNote_.load(std::memory_order_acquire); }
        // The samples recorded so far (writePosition() of them).
        std::span<const float> left() const noexcept { return {left_.get(), recorded()}; }
        std::span<const float> right() const noexcept { return {right_.get(), recorded()}; }

    private:
        friend class BufferTap;
        // bits 0-30 write position, bit 31 recording
        static constexpr std::uint32_t POSITION_MASK = 0x7fffffffu;
        static constexpr std::uint32_t RECORDING_BIT = 0x80000000u;

        std::size_t recorded() const noexcept { return static_cast<std::size_t>(writePosition()); }
        void stop() noexcept { state_.fetch_and(POSITION_MASK); }

        std::unique_ptr<float[]> left_;
        std::unique_ptr<float[]> right_;
        std::atomic<std::uint32_t> state_{RECORDING_BIT};
        std::atomic<std::int32_t> firstNote_{-1};
    };

    // Replaced takes retire into `reclaimer`, whose blocks bracket capture().
    explicit BufferTap(Reclaimer& reclaimer);
    BufferTap(const BufferTap&) = delete;
    BufferTap& operator=(const BufferTap&) = delete;

    // A new take: writePosition 0, firstNote -1, recording. The one it
    // replaces stops and stays whole for whoever holds it.
    void startRecording();
    void stopRecording();
    // The note-on request operation: stores the note while recording and no
    // first note has come yet. Returns whether it did.
    bool markFirstNote(std::int32_t note);

    // The current take; null before the first start. Holding it keeps its
    // samples however many starts follow.
    std::shared_ptr<const Take> take() const;
    // The current take's (not recording, 0 and -1 before the first start).
    bool isRecording() const;
    std::int32_t writePosition() const;
    std::int32_t firstNote() const;
    // Blocks dropped because a start or stop landed while they were captured.
    std::uint64_t lostBlocks() const noexcept { return lostBlocks_.load(std::memory_order_relaxed); }

    // Audio thread: appends one block to the current take while it records
    // and a first note is set; the take stops by itself when full.
    void capture(const Block& left, const Block& right) noexcept VANTRO_REALTIME;

private:
    Reclaimer& reclaimer_;
    mutable std::mutex control_;        // starts, stops and readers of current_
    std::shared_ptr<Take> current_;     // the control side's hold on the live take
    std::atomic<Take*> live_{nullptr};  // what the audio thread writes into
    std::atomic<std::uint64_t> lostBlocks_{0};
};

}  // namespace engine
