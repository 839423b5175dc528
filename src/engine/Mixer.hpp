#pragma once
// The mixer: eight voices and a preview voice, mixed into one interleaved
// stereo block per audio callback.
//
// renderBlock is the whole of the callback's mixing. It runs on the audio
// thread, takes no lock, allocates and frees nothing, does no I/O, never
// waits and throws nothing; it does not rely on flush-to-zero (the callback
// sets that). Everything it reads is either owned by it or published
// atomically by control threads; objects it may still read are freed later by
// a background job through the reclaimer.
//
// The output callback around it: set flush-to-zero and denormals-are-zero,
// take a monotonic mark, call renderBlock(output) on the mixer its owner
// handed to the stream as user data, then store the elapsed nanoseconds in
// the ring of 20 callback durations that reporters::PerformanceReporter reads.
// renderBlock is noexcept and nothing under it throws; were something to throw
// anyway, the process would end (std::terminate) rather than unwind into
// PortAudio's C frames, so no block of zeros is written in that case.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/Block.hpp"
#include "engine/BufferTap.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/MixSlot.hpp"
#include "engine/Reclaimer.hpp"
#include "engine/Voice.hpp"
#include "engine/VoiceEffect.hpp"
#include "engine/VoiceState.hpp"
#include "platform/RealTime.hpp"
#include "platform/Tasks.hpp"

namespace engine {

// "default_saw": one saw frame made into a standard instrument with a static
// gain of 1. Each call builds a new one; nothing is cached.
std::shared_ptr<Instrument::StandardInstrument> defaultSawInstrument();

// How one mixer voice starts.
struct VoiceSetup {
    VoiceState state = VoiceState::MUTED;
    float pan = 0.0f;
    float gain = 1.0f;
    std::optional<VoiceEffect> voiceEffect;
    std::shared_ptr<const Instrument::Instrument> instrument;

    // A voice with no stored snapshot: voice 0 ACTIVE, the others MUTED,
    // centred, at gain 1, playing a new default saw.
    static VoiceSetup withoutSnapshot(std::int32_t voiceIndex);
};

class Mixer {
public:
    static constexpr std::int32_t VOICE_COUNT = 8;
    static constexpr std::size_t INTERLEAVED_SIZE = 2 * BLOCK_SIZE;

    // Every voice as without a stored snapshot.
    Mixer();
    explicit Mixer(const std::array<VoiceSetup, VOICE_COUNT>& setups);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;
    ~Mixer();

    // Audio thread: mixes one block of 1,024 frames and writes 2,048
    // interleaved floats (left first) to `out` when it is not null. The block
    // starts from the playing mix slots' next frames; the voices go on top.
    void renderBlock(float* out) noexcept VANTRO_REALTIME;

    // Spreads the pans of the voices that are not MUTED evenly over -1..1
    // (at most +-(n - 1) / 6 for n < 7 of them); muted voices keep theirs.
    void updateVoiceSpreading();

    // Voices 0..7; throws std::out_of_range for any other index.
    Voice& voice(std::int32_t index);
    const Voice& voice(std::int32_t index) const;
    Voice& previewVoice() noexcept { return previewVoice_; }
    BufferTap& tap() noexcept { return tap_; }
    MixSlotBank& mixSlots() noexcept { return mixSlots_; }
    Reclaimer& reclaimer() noexcept { return reclaimer_; }

    // The vector switch: four-wide loops while true. Read once per block.
    std::atomic<bool> simdOptimization{true};

private:
    Reclaimer reclaimer_;  // first: outlives the voices that retire into it
    std::array<Voice, VOICE_COUNT> voices_;
    Voice previewVoice_;
    BufferTap tap_;
    MixSlotBank mixSlots_;
    StereoBlock mix_{};
    platform::tasks::TaskScope scope_;  // last: its jobs stop before the rest goes
};

}  // namespace engine
