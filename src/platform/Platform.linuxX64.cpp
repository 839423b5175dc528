// Callbacks that the platform's event loops call into.

#include <chrono>
#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "platform/AudioCallbacks.hpp"
#include "platform/PortAudioInitializer.hpp"

namespace platform {
namespace {

// Denormals in a decaying signal cost hundreds of cycles each; treat them as 0.
inline void flushDenormalsToZero() noexcept {
#if defined(__SSE__)
    constexpr unsigned kFlushToZero = 0x8000;
    constexpr unsigned kDenormalsAreZero = 0x0040;
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#endif
}

}  // namespace

// ---- audio callbacks ------------------------------------------------------------

int audioStreamCallback(const void* /*input*/, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* /*timeInfo*/, PaStreamCallbackFlags statusFlags,
                        void* userData) noexcept VANTRO_REALTIME {
    flushDenormalsToZero();
    if (statusFlags & paOutputUnderflow)
        PortAudioInitializer::instance().outputUnderflows.fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();

    float* out = static_cast<float*>(output);
    const auto* renderer = static_cast<const OutputRenderer*>(userData);
    if (frameCount == static_cast<unsigned long>(PortAudioInitializer::kFramesPerBuffer) && renderer != nullptr &&
        renderer->render != nullptr) {
        // Made by the owner before the stream opened; render is noexcept (a
        // throw under it would end the process).
        renderer->render(renderer->context, out);
    } else {
        // The stream is opened with a fixed block size: anything else plays silence.
        const unsigned long samples = frameCount * PortAudioInitializer::kOutputChannels;
        for (unsigned long i = 0; i < samples; ++i) out[i] = 0.0f;
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // A recorded 0 would read as an empty slot.
    PortAudioInitializer::instance().recordCallbackDuration(elapsed > 0 ? elapsed : 1);
    return paContinue;
}

int micStreamCallback(const void* input, void* /*output*/, unsigned long frameCount,
                      const PaStreamCallbackTimeInfo* /*timeInfo*/, PaStreamCallbackFlags /*statusFlags*/,
                      void* /*userData*/) noexcept VANTRO_REALTIME {
    if (input == nullptr) return paContinue;
    PortAudioInitializer::instance().captureMic(static_cast<const float*>(input), frameCount);
    return paContinue;
}

}  // namespace platform
