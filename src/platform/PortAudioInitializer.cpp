#include "platform/PortAudioInitializer.hpp"

#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <type_traits>

#include "platform/AudioCallbacks.hpp"

namespace platform {
namespace {

static_assert(std::is_trivially_destructible_v<PortAudioInitializer>,
              "an audio thread may outlive static destruction");

constinit PortAudioInitializer audioState;

// Held around every PortAudio call on micStream and every change of it.
constinit std::mutex micControl;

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

void PortAudioInitializer::openOutput() { openOutput(std::cout); }

void PortAudioInitializer::openOutput(std::ostream& out) {
    out << errorText(Pa_Initialize()) << std::endl;

    defaultInputDevice.store(Pa_GetDefaultInputDevice());
    defaultOutputDevice.store(Pa_GetDefaultOutputDevice());
    out << "Default input device: " << defaultInputDevice.load()
        << ", output device: " << defaultOutputDevice.load() << std::endl;

    PaStreamParameters output{};
    output.device = defaultOutputDevice.load();
    output.channelCount = kOutputChannels;
    output.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(output.device);
    output.suggestedLatency = info ? info->defaultLowOutputLatency : 0.01;
    output.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError opened = Pa_OpenStream(&stream, nullptr, &output, kSampleRate, kFramesPerBuffer, paNoFlag,
                                         audioStreamCallback, nullptr);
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
    // With no stream running the callback is idle, so the resets cannot race it.
    closeMicLocked(micStream);
    sustainStart.store(0);
    sustainEnd.store(0);
    micWritePos.store(0, std::memory_order_release);

    PaStreamParameters input{};
    input.device = defaultInputDevice.load();
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(input.device);
    input.suggestedLatency = info ? info->defaultLowInputLatency : 0.01;
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError opened =
        Pa_OpenStream(&stream, &input, nullptr, kSampleRate, kFramesPerBuffer, paNoFlag, micStreamCallback, nullptr);
    out << errorText(opened) << std::endl;
    if (opened != paNoError) stream = nullptr;
    micStream.store(stream);
    out << errorText(Pa_StartStream(stream)) << std::endl;
}

void PortAudioInitializer::stopMic() {
    const std::lock_guard lock(micControl);
    closeMicLocked(micStream);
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
           !longestCallback.compare_exchange_weak(longest, nanoseconds, std::memory_order_relaxed)) {
    }
    if (nanoseconds > kBlockNanoseconds) overBudgetCallbacks.fetch_add(1, std::memory_order_relaxed);
    callbackCount.fetch_add(1, std::memory_order_release);
}

void PortAudioInitializer::writeCallbackSummary(std::ostream& out) const {
    const std::int32_t count = callbackCount.load();
    if (count == 0) return;
    char longest[32];
    std::snprintf(longest, sizeof longest, "%.3f", static_cast<double>(longestCallback.load()) / 1e6);
    out << "[VANTRO] audio callbacks: " << count << ", the longest " << longest << " ms, "
        << overBudgetCallbacks.load() << " over the 21.33 ms budget, " << outputUnderflows.load()
        << " output underflows" << std::endl;
}

}  // namespace platform
