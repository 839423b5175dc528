#include "platform/PortAudioInitializer.hpp"

#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/AudioCallbacks.hpp"

namespace platform {

// The microphone takes' owners: the control side's hold on the current take
// and the callback's view of it; replaced ones go through the handed-in
// reclaimer, whose blocks are the microphone callback's.
struct PortAudioInitializer::MicTakes {
    explicit MicTakes(BlockReclaimer& r) : reclaimer(r) {}
    BlockReclaimer& reclaimer;  // the first take's: the one the callback's blocks go to
    std::mutex mutex;           // guards current
    std::shared_ptr<MicTake> current;
    std::atomic<MicTake*> live{nullptr};
};

namespace {

static_assert(std::is_trivially_destructible_v<PortAudioInitializer>, "an audio thread may outlive static destruction");

constinit PortAudioInitializer audioState;

// Held around every PortAudio call on micStream and every change of it.
constinit std::mutex micControl;
// Held while the first take makes the record's MicTakes.
constinit std::mutex micTakesCreation;

void closeMicLocked(std::atomic<void*>& micStream) {
    if (void* stream = micStream.exchange(nullptr)) {
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
}

// PortAudio's text for a result; "null" when it gives none.
const char* errorText(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text ? text : "null";
}

}  // namespace

PortAudioInitializer& PortAudioInitializer::instance() { return audioState; }

// Only the first writePosition() samples are ever read, so the buffer is not
// cleared: its pages are not touched before the callback writes them.
MicTake::MicTake() : samples_(std::make_unique_for_overwrite<float[]>(PortAudioInitializer::kMicCapacity)) {}

void PortAudioInitializer::openOutput(OutputRenderer renderer) { openOutput(renderer, std::cout); }

void PortAudioInitializer::openOutput(OutputRenderer renderer, std::ostream& out) {
    outputRenderer_ = renderer;  // before the stream, whose thread reads it
    out << errorText(Pa_Initialize()) << std::endl;

    defaultInputDevice.store(Pa_GetDefaultInputDevice());
    defaultOutputDevice.store(Pa_GetDefaultOutputDevice());
    out << "Default input device: " << defaultInputDevice.load() << ", output device: " << defaultOutputDevice.load()
        << std::endl;

    PaStreamParameters output{};
    output.device = defaultOutputDevice.load();
    output.channelCount = kOutputChannels;
    output.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(output.device);
    output.suggestedLatency = info ? info->defaultLowOutputLatency : 0.01;
    output.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError opened = Pa_OpenStream(&stream, nullptr, &output, SAMPLE_RATE, kFramesPerBuffer, paNoFlag,
                                         audioStreamCallback, &outputRenderer_);
    out << errorText(opened) << std::endl;
    if (opened != paNoError) stream = nullptr;
    outputStream.store(stream);
    // A busy machine must not push a block past its deadline: the callback
    // thread asks for real-time scheduling. Without the privilege (no
    // CAP_SYS_NICE, no RLIMIT_RTPRIO) it keeps normal scheduling and plays on.
    if (stream && info) {
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        if (host && host->type == paALSA) PaAlsa_EnableRealtimeScheduling(stream, 1);
    }

    // Without a stream PortAudio reports its own error for the missing stream.
    out << errorText(Pa_StartStream(stream)) << std::endl;
}

void PortAudioInitializer::startMic() { startMic(std::cout); }

void PortAudioInitializer::startMic(std::ostream& out) {
    const std::lock_guard lock(micControl);
    closeMicLocked(micStream);
    newMicTake();

    PaStreamParameters input{};
    input.device = defaultInputDevice.load();
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(input.device);
    input.suggestedLatency = info ? info->defaultLowInputLatency : 0.01;
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError opened =
        Pa_OpenStream(&stream, &input, nullptr, SAMPLE_RATE, kFramesPerBuffer, paNoFlag, micStreamCallback, nullptr);
    out << errorText(opened) << std::endl;
    if (opened != paNoError) stream = nullptr;
    micStream.store(stream);
    out << errorText(Pa_StartStream(stream)) << std::endl;
}

void PortAudioInitializer::stopMic() {
    const std::lock_guard lock(micControl);
    closeMicLocked(micStream);
}

PortAudioInitializer::MicTakes& PortAudioInitializer::micTakes(BlockReclaimer& reclaimer) {
    if (MicTakes* takes = micTakes_.load(std::memory_order_acquire)) return *takes;
    const std::lock_guard lock(micTakesCreation);
    if (MicTakes* takes = micTakes_.load(std::memory_order_acquire)) return *takes;
    auto* takes = new MicTakes(reclaimer);  // never deleted, see micTakes_
    micTakes_.store(takes, std::memory_order_release);
    return *takes;
}

std::shared_ptr<MicTake> PortAudioInitializer::micTake() const {
    MicTakes* takes = micTakes_.load(std::memory_order_acquire);
    if (takes == nullptr) return nullptr;
    const std::lock_guard lock(takes->mutex);
    return takes->current;
}

void PortAudioInitializer::setMicReclaimer(BlockReclaimer& reclaimer) noexcept {
    micReclaimer_.store(&reclaimer, std::memory_order_release);
}

void PortAudioInitializer::newMicTake() {
    BlockReclaimer* reclaimer = micReclaimer_.load(std::memory_order_acquire);
    if (reclaimer == nullptr) throw std::logic_error("no reclaimer for the microphone takes");
    MicTakes& takes = micTakes(*reclaimer);
    auto fresh = std::make_shared<MicTake>();  // allocated before the lock
    std::shared_ptr<MicTake> replaced;
    {
        const std::lock_guard lock(takes.mutex);
        replaced = std::exchange(takes.current, fresh);
        takes.live.store(fresh.get(), std::memory_order_seq_cst);
    }
    if (replaced) takes.reclaimer.retireShared(std::move(replaced));
    takes.reclaimer.collect();
}

void PortAudioInitializer::captureMic(const float* samples, unsigned long count) noexcept VANTRO_REALTIME {
    MicTakes* takes = micTakes_.load(std::memory_order_acquire);
    if (takes == nullptr) return;
    BlockReclaimer& reclaimer = takes->reclaimer;
    reclaimer.enterBlock();
    // seq_cst, as the reclaimer asks of the loads of what it reclaims.
    if (MicTake* take = takes->live.load(std::memory_order_seq_cst)) {
        // Only this callback advances the position, one block at a time.
        const std::int32_t at = take->writePos_.load(std::memory_order_relaxed);
        const auto room = static_cast<unsigned long>(kMicCapacity - at);
        const unsigned long n = count < room ? count : room;
        float* into = take->samples_.get() + at;
        for (unsigned long i = 0; i < n; ++i) into[i] = samples[i];
        // The samples first, then the position that makes them readable.
        take->writePos_.store(at + static_cast<std::int32_t>(n), std::memory_order_release);
    }
    reclaimer.leaveBlock();
}

void PortAudioInitializer::closeStreams() {
    stopMic();
    if (void* stream = outputStream.exchange(nullptr)) {
        // Aborted rather than drained: a device that went away never drains.
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    }
}

void PortAudioInitializer::recordCallbackDuration(std::int64_t nanoseconds) noexcept VANTRO_REALTIME {
    // Unsigned, so the slot stays within the ring after the count wraps.
    const auto count = static_cast<std::uint32_t>(callbackCount.load(std::memory_order_relaxed));
    callbackTimes[count % kRingSize].store(nanoseconds, std::memory_order_relaxed);
    std::int64_t longest = longestCallback.load(std::memory_order_relaxed);
    while (nanoseconds > longest &&
           !longestCallback.compare_exchange_weak(longest, nanoseconds, std::memory_order_relaxed)) {}
    if (nanoseconds > kBlockNanoseconds) overBudgetCallbacks.fetch_add(1, std::memory_order_relaxed);
    callbackCount.fetch_add(1, std::memory_order_release);
}

void PortAudioInitializer::writeCallbackSummary(std::ostream& out) const {
    const std::int32_t count = callbackCount.load();
    if (count == 0) return;
    char longest[32];
    std::snprintf(longest, sizeof longest, "%.3f", static_cast<double>(longestCallback.load()) / 1e6);
    out << "[VANTRO] audio callbacks: " << count << ", the longest " << longest << " ms, " << overBudgetCallbacks.load()
        << " over the 21.33 ms budget, " << outputUnderflows.load() << " output underflows" << std::endl;
}

}  // namespace platform
