#pragma once
// The PortAudio callbacks. They run on PortAudio's threads: they never lock,
// allocate, block or do I/O, and they set flush-to-zero and
// denormals-are-zero on entry, since that is a per-thread setting.
// VANTRO_REALTIME makes build-rtsan check everything they call.
#include <portaudio.h>

#include "platform/RealTime.hpp"

namespace platform {

// What the output stream plays, handed in by its owner: `render` writes one
// block of kFramesPerBuffer interleaved stereo frames to `out` from
// `context`. It runs on the audio thread under the same rules as the callback.
struct OutputRenderer {
    void (*render)(void* context, float* out) noexcept VANTRO_REALTIME = nullptr;
    void* context = nullptr;
};

// The output stream's callback; its user data is the OutputRenderer to play
// (null, or one without render: silence). Fills frameCount interleaved
// stereo frames and records its own duration in PortAudioInitializer's ring.
int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                        void* userData) noexcept VANTRO_REALTIME;

// The microphone stream's callback (no user data): appends what still fits of
// frameCount mono input samples to PortAudioInitializer's current take, drops
// the rest, then publishes the take's new position with a release store.
int micStreamCallback(const void* input, void* output, unsigned long frameCount,
                      const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                      void* userData) noexcept VANTRO_REALTIME;

}  // namespace platform
