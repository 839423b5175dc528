#pragma once
// The process-wide record of the audio devices: the output stream, the
// microphone stream and its 30-second buffer, and the ring of recent output
// callback durations that the performance monitor reads.
//
// The audio callbacks share this record with request handlers and the
// monitor without a lock: every field they hand over is atomic, or (the
// microphone samples) published by a release store of micWritePos.
//
// The record is trivially destructible and lives in static storage: PortAudio
// streams are never closed, so an audio thread may still run while the process
// exits, and must never find its record destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "engine/RealTime.hpp"

namespace platform {

class PortAudioInitializer {
public:
    static constexpr int kSampleRate = 48'000;
    static constexpr int kFramesPerBuffer = 1'024;
    static constexpr int kOutputChannels = 2;
    static constexpr int kMicCapacity = 30 * kSampleRate;  // 1,440,000 mono samples
    static constexpr int kRingSize = 20;

    // The one record; it is never destroyed.
    static PortAudioInitializer& instance();

    // Initialises PortAudio, opens and starts the output stream, and prints
    // the four result lines. Never stops on an error: each result is printed
    // and the next step runs. Called once, by module().
    void openOutput();
    void openOutput(std::ostream& out);

    // The output callback's bookkeeping: stores one duration in the ring slot
    // callbackCount modulo 20, then counts the call. Lock-free; audio thread only.
    void recordCallbackDuration(std::int64_t nanoseconds) noexcept VANTRO_REALTIME;

    // PortAudio stream handles (PaStream*), or null.
    std::atomic<void*> outputStream{nullptr};
    std::atomic<void*> micStream{nullptr};
    // 30 s of mono microphone samples; never cleared between takes.
    std::array<float, kMicCapacity> micBuffer{};
    // Durations in nanoseconds; 0 means the slot was never written.
    std::array<std::atomic<std::int64_t>, kRingSize> callbackTimes{};
    std::atomic<std::int32_t> defaultInputDevice{-1};
    std::atomic<std::int32_t> defaultOutputDevice{-1};
    std::atomic<std::int32_t> micWritePos{0};
    std::atomic<std::int32_t> sustainStart{0};
    std::atomic<std::int32_t> sustainEnd{0};
    // Completed output callbacks; wraps after 2^31 - 1 (the slot stays in range).
    std::atomic<std::int32_t> callbackCount{0};
};

}  // namespace platform
