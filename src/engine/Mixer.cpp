/*
 * Mixes the slots, eight voices and a preview voice into one stereo block, and sets up the voices
 * and their upkeep. In a block the slot sum comes first, sounding voices are added with pan and
 * gain, the last of them soft-clipping the sum, and the preview voice follows. The result goes to
 * the output and the tap. A periodic control job drops finished notes and collects retired
 * objects, while the reclaimer is told when a block begins and ends.
 */
#include "engine/Mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/BufferHelpers.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "platform/HeapTrim.hpp"

namespace engine {

using StandardInstrumentConstruction::cosf32;
using StandardInstrumentConstruction::sinf32;

namespace {

constexpr float QUARTER_PI = 0.7853982f;
constexpr float VOICE_LEVEL = 0.125f;  // eight voices at one eighth each
constexpr std::chrono::milliseconds RECLAIM_PERIOD{100};

// Voice needs a constructor argument, so the array takes one initialiser per element; the index
// values only set how many.
template <std::size_t... I>
std::array<Voice, sizeof...(I)> makeVoices(Reclaimer& reclaimer, std::index_sequence<I...>) {
    return {((void)I, Voice(reclaimer))...};
}

// Muted voices get an instrument too, and no two voices share one, as a new saw is built per call.
std::array<VoiceSetup, Mixer::VOICE_COUNT> setupsWithoutSnapshots() {
    std::array<VoiceSetup, Mixer::VOICE_COUNT> setups;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i)
        setups[static_cast<std::size_t>(i)] = VoiceSetup::withoutSnapshot(i);
    return setups;
}

bool isMixed(const Voice& voice) noexcept { return voice.state() != VoiceState::MUTED && voice.hasSoundingNote(); }

}  // namespace

std::shared_ptr<Instrument::StandardInstrument> defaultSawInstrument() {
    namespace construction = StandardInstrumentConstruction;
    const construction::EffectList effects{std::make_shared<construction::StaticGainEffect>(1.0f)};
    return std::make_shared<Instrument::StandardInstrument>(
        construction::InstrumentMaker::makeFromPrimitive(construction::Saw().generateFrame(), effects));
}

VoiceSetup VoiceSetup::withoutSnapshot(std::int32_t voiceIndex) {
    VoiceSetup setup;
    setup.state = voiceIndex == 0 ? VoiceState::ACTIVE : VoiceState::MUTED;
    setup.instrument = defaultSawInstrument();
    return setup;
}

Mixer::Mixer() : Mixer(setupsWithoutSnapshots()) {}

Mixer::Mixer(const std::array<VoiceSetup, VOICE_COUNT>& setups)
    : voices_(makeVoices(reclaimer_, std::make_index_sequence<VOICE_COUNT>{})),
      previewVoice_(reclaimer_),
      tap_(reclaimer_) {
    // The voices are set up before the job below starts, so it does not meet them half configured.
    for (std::size_t i = 0; i < voices_.size(); ++i) {
        const VoiceSetup& setup = setups[i];
        Voice& voice = voices_[i];
        voice.setState(setup.state);
        voice.setPan(setup.pan);
        voice.setGain(setup.gain);
        voice.setVoiceEffect(setup.voiceEffect);
        voice.setInstrument(setup.instrument);
    }
    // Ended notes let go of their instruments within a period; the same
    // control thread hands freed heap pages back now and then (see HeapTrim.hpp).
    scope_.loop(
        [this, sinceTrim = std::chrono::milliseconds{0}]() mutable -> std::optional<std::chrono::milliseconds> {
            // Notes are dropped before collect runs, so whatever the voices retire in this pass is
            // already with the reclaimer.
            for (Voice& voice : voices_) voice.dropFinishedNotes();
            previewVoice_.dropFinishedNotes();
            reclaimer_.collect();
            // Counts passes of 100 ms rather than measuring time, so delays in the job stretch the
            // trim period.
            sinceTrim += RECLAIM_PERIOD;
            if (sinceTrim >= platform::HEAP_TRIM_PERIOD) {
                platform::releaseFreeHeap();
                sinceTrim = std::chrono::milliseconds{0};
            }
            return RECLAIM_PERIOD;
        },
        RECLAIM_PERIOD);
}

Mixer::~Mixer() = default;

Voice& Mixer::voice(std::int32_t index) {
    if (index < 0 || index >= VOICE_COUNT) throw std::out_of_range("no mixer voice " + std::to_string(index));
    return voices_[static_cast<std::size_t>(index)];
}

// The cast only reuses the range check and indexing; nothing is written through it.
const Voice& Mixer::voice(std::int32_t index) const { return const_cast<Mixer*>(this)->voice(index); }

void Mixer::renderBlock(float* out) noexcept VANTRO_REALTIME {
    // Reads of objects that control threads may replace must stay between enterBlock and
    // leaveBlock, or the reclaimer could not tell that they are in use.
    reclaimer_.enterBlock();
    const bool vectorPath = simdOptimization.load(std::memory_order_relaxed);
    Block& left = mix_[0];
    Block& right = mix_[1];
    // The playing mix slots start the block; the voices' clip covers them too.
    const StereoBlock& slots = mixSlots_.render();
    // Copied, so the voices add to mix_ and slotBuffers keeps the slots' sum alone.
    left = slots[0];
    right = slots[1];

    // The last counted voice soft-clips the whole sum; a voice that starts
    // sounding after the count is added with the clip as well.
    std::int32_t toMix = 0;
    // Control threads can change a voice between this count and the loop below, so the two may see
    // different sets.
    for (const Voice& voice : voices_)
        if (isMixed(voice)) ++toMix;
    std::int32_t running = -1;
    for (Voice& voice : voices_) {
        if (!isMixed(voice)) continue;
        ++running;
        const StereoBlock& block = voice.getNextBuffer(vectorPath);
        const float pan = voice.pan();
        // std::clamp passes NaN through, which would then spread into the whole mix; NaN is taken
        // as centre instead.
        const float p = std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
        // Maps pan -1..1 to 0..pi/2, so the squares of the two factors keep a constant sum. Centre
        // at gain 1 gives about 0.707 * 0.125 = 0.088 per side; pan -1 gives 0.125 left and 0
        // right.
        const float angle = (p + 1.0f) * QUARTER_PI;
        const float gain = voice.gain();
        const float leftFactor = cosf32(angle) * gain * VOICE_LEVEL;
        const float rightFactor = sinf32(angle) * gain * VOICE_LEVEL;
        // With three counted voices, running 0 and 1 are added plainly and 2 clips the sum.
        if (running < toMix - 1) {
            simdScaleAddBuffers(left, block[0], leftFactor, vectorPath);
            simdScaleAddBuffers(right, block[1], rightFactor, vectorPath);
        } else {
            simdSoftClipScaleAdd(left, block[0], leftFactor, vectorPath);
            simdSoftClipScaleAdd(right, block[1], rightFactor, vectorPath);
        }
    }

    // The preview voice comes after the clip: no gain, no pan.
    if (previewVoice_.state() != VoiceState::MUTED) {
        // Only the state is checked here, so the buffer is fetched even when no preview note
        // sounds.
        const StereoBlock& block = previewVoice_.getNextBuffer(vectorPath);
        simdScaleAddBuffers(left, block[0], VOICE_LEVEL, vectorPath);
        simdScaleAddBuffers(right, block[1], VOICE_LEVEL, vectorPath);
    }

    if (out != nullptr) {
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            out[2 * k] = left[k];
            out[2 * k + 1] = right[k];
        }
    }
    // Runs after the preview voice is added, and also when out is null, so the tap gets the same
    // block the output would.
    tap_.capture(left, right);
    reclaimer_.leaveBlock();
}

void Mixer::updateVoiceSpreading() {
    std::array<Voice*, VOICE_COUNT> listed{};
    std::int32_t n = 0;
    for (Voice& voice : voices_)
        if (voice.state() != VoiceState::MUTED) listed[static_cast<std::size_t>(n++)] = &voice;
    if (n == 0) return;
    // Seven or more voices reach the full width. Three give s = 2/6 and a step of 1/3, so the pans
    // are -1/3, 0 and 1/3 in voice order.
    const float s = std::min(1.0f, static_cast<float>(n - 1) / 6.0f);
    // A single voice would divide by zero here; with step and s both 0 it lands in the centre.
    const float step = n == 1 ? 0.0f : s * 2.0f / static_cast<float>(n - 1);
    for (std::int32_t i = 0; i < n; ++i) listed[static_cast<std::size_t>(i)]->setPan(static_cast<float>(i) * step - s);
}

}  // namespace engine
