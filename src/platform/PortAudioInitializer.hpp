#pragma once
// The process-wide record of the audio devices: the output stream, the
// microphone stream and its takes, and the ring of recent output callback
// durations that the performance monitor reads.
//
// The audio callbacks share this record with request handlers and the
// monitor without a lock: every field they hand over is atomic, or (the
// microphone samples) published by a release store of the take's position.
//
// The record is trivially destructible and lives in static storage: only the
// orderly exit closes the streams (closeStreams), so after any other exit an
// audio thread may still run while the process exits, and must never find its
// record destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "platform/AudioCallbacks.hpp"
#include "platform/BlockReclaimer.hpp"
#include "platform/RealTime.hpp"
#include "platform/SampleRate.hpp"

namespace platform {

class MicTake;

class PortAudioInitializer {
public:
    static constexpr int kFramesPerBuffer = 1'024;
    static constexpr int kOutputChannels = 2;
    static constexpr int kMicCapacity = 30 * SAMPLE_RATE;  // 1,440,000 mono samples
    static constexpr int kRingSize = 20;

    // The one record; it is never destroyed.
    static PortAudioInitializer& instance();

    // Initialises PortAudio, opens and starts the output stream playing
    // `renderer` (kept here, handed to the callback as its user data), and
    // prints the four result lines. Never stops on an error: each result is
    // printed and the next step runs. Called by the engine's start.
    void openOutput(OutputRenderer renderer);
    void openOutput(OutputRenderer renderer, std::ostream& out);

    // Where replaced microphone takes retire: a reclaimer of the microphone
    // callback's own (the output callback has another), handed in by the
    // owner before the first take and never destroyed.
    void setMicReclaimer(BlockReclaimer& reclaimer) noexcept;

    // Microphone sampling. Start, stop and micStream are serialised by one
    // mutex, so two requests never drive PortAudio on one stream at once.
    // A start stops and closes a stream that is still open (two streams
    // would feed one take), begins a new take (newMicTake), then opens and
    // starts a new input stream on the default input device, printing
    // PortAudio's text for each result on a line of its own. A device that
    // does not open leaves no stream and two error lines.
    void startMic();
    void startMic(std::ostream& out);
    // Stops and closes the open stream, if any; prints nothing. The take and
    // its marks stay for a later send.
    void stopMic();

    // The take the microphone callback writes into, held; null before the
    // first start.
    std::shared_ptr<MicTake> micTake() const;
    // Publishes a new, empty take to the callback. The one it replaces goes
    // once no callback block can still write into it and no holder is left;
    // the callback never frees it. Throws std::logic_error before
    // setMicReclaimer.
    void newMicTake();
    // The microphone callback's work: appends what still fits of `count`
    // samples to the current take, drops the rest, then publishes the new
    // position with a release store. Nothing before the first take.
    void captureMic(const float* samples, unsigned long count) noexcept VANTRO_REALTIME;

    // For the orderly exit: stops and closes the output stream and the
    // microphone stream, if open. No callback runs once it returns.
    void closeStreams();

    // The output callback's bookkeeping: stores one duration in the ring slot
    // callbackCount modulo 20, keeps the longest and counts those over one
    // block's time, then counts the call. Lock-free; audio thread only.
    void recordCallbackDuration(std::int64_t nanoseconds) noexcept VANTRO_REALTIME;

    // One line about the callbacks so far ("audio callbacks: N, the longest
    // X ms, K over the 21.33 ms budget, U output underflows"); nothing before
    // the first callback. For the record an orderly exit leaves.
    void writeCallbackSummary(std::ostream& out) const;

    // PortAudio stream handles (PaStream*), or null.
    std::atomic<void*> outputStream{nullptr};
    std::atomic<void*> micStream{nullptr};
    // Durations in nanoseconds; 0 means the slot was never written.
    std::array<std::atomic<std::int64_t>, kRingSize> callbackTimes{};
    std::atomic<std::int32_t> defaultInputDevice{-1};
    std::atomic<std::int32_t> defaultOutputDevice{-1};
    // Completed output callbacks; wraps after 2^31 - 1 (the slot stays in range).
    std::atomic<std::int32_t> callbackCount{0};
    // Since the stream started: the longest callback, how many took longer
    // than the 1,024 frames they produce last (21.33 ms), and how many times
    // PortAudio reported that the device ran out of output.
    std::atomic<std::int64_t> longestCallback{0};
    std::atomic<std::int32_t> overBudgetCallbacks{0};
    std::atomic<std::int32_t> outputUnderflows{0};
    static constexpr std::int64_t kBlockNanoseconds =
        std::int64_t{kFramesPerBuffer} * 1'000'000'000 / SAMPLE_RATE;  // 21,333,333

private:
    struct MicTakes;
    MicTakes& micTakes(BlockReclaimer& reclaimer);
    // Made by the first take, with the reclaimer of that moment for good, and
    // never destroyed (a stream left open at exit still calls back into it),
    // so the record stays trivially destructible.
    std::atomic<MicTakes*> micTakes_{nullptr};
    std::atomic<BlockReclaimer*> micReclaimer_{nullptr};
    OutputRenderer outputRenderer_{};  // the output stream's user data
};

// One microphone take: 30 s of mono samples and the sustain marks taken on
// it. Each start makes a new take, so whoever holds one reads it whole while
// the next one records; a replaced take gets nothing after the callback block
// in flight.
class MicTake {
public:
    MicTake();
    MicTake(const MicTake&) = delete;
    MicTake& operator=(const MicTake&) = delete;

    // Samples below it are final.
    std::int32_t writePosition() const noexcept { return writePos_.load(std::memory_order_acquire); }
    // The samples recorded so far (writePosition() of them).
    std::span<const float> samples() const noexcept {
        return {samples_.get(), static_cast<std::size_t>(writePosition())};
    }

    // Positions of this take, as the capture requests found it; 0 until taken.
    std::atomic<std::int32_t> sustainStart{0};
    std::atomic<std::int32_t> sustainEnd{0};

private:
    friend class PortAudioInitializer;
    std::unique_ptr<float[]> samples_;
    std::atomic<std::int32_t> writePos_{0};
};

}  // namespace platform
