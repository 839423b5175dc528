#include "engine/Instrument/SamplerInstrument.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/FloatText.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {

using engine::StandardInstrumentConstruction::toInt32;

namespace {

constexpr float OUTPUT_RATE = static_cast<float>(SAMPLE_RATE);
constexpr float SAMPLES_PER_MILLISECOND = 48.0f;

// The nearest integer, halves up.
float nearestHalvesUp(float x) noexcept { return static_cast<float>(std::floor(static_cast<double>(x) + 0.5)); }

// The Euclidean remainder of p (outside the table) by the table length. Up to
// one length past the end, p - L is exact and already the answer.
float wrapIntoTable(float p, float length) noexcept {
    if (p >= length && p < length + length) return p - length;
    return std::fmod(std::fmod(p, length) + length, length);
}

// The table as the kernels read it, copied into locals so that the stores to
// a block cannot alias it. Positions interpolate linearly between the two
// samples around them; the sample after the last is the first when wrapping,
// the last itself when clamping.
template <bool Wrapping>
struct TableReader {
    const float* samples;
    std::int32_t size;
    float length;

    // Inside the table (nearly always) a position is its own remainder and
    // truncates safely; elsewhere it is wrapped into the table first.
    float operator()(float p) const noexcept {
        std::int32_t i0;
        if (p >= 0.0f && p < length) [[likely]] {
            i0 = static_cast<std::int32_t>(p);
        } else {
            p = wrapIntoTable(p, length);
            i0 = std::clamp(toInt32(p), 0, size - 1);
        }
        const float frac = p - static_cast<float>(i0);
        const std::int32_t i1 = i0 + 1 < size ? i0 + 1 : (Wrapping ? 0 : size - 1);
        return (1.0f - frac) * samples[i0] + frac * samples[i1];
    }
};

SharedSampleTable checkedTable(SharedSampleTable table, float fundamentalHz) {
    if (!std::isfinite(fundamentalHz) || !(fundamentalHz > 0.0f))
        throw std::invalid_argument("A sampler's fundamental must be a finite frequency above 0 Hz, not " +
                                    codec::json::formatFloat(fundamentalHz));
    if (!table) return std::make_shared<const SampleTable>();
    requirePlayableTableLength(table->size());
    return table;
}

}  // namespace

struct SamplerInstrument::Buffers {
    Block mono{};
    UnisonBlocks unison{};
    Block gains{};  // the mono block's envelope, while it moves
};

// Three quarters of a grain, the distance from one grain start to the next,
// spans a whole number of beat periods once the beat is 41.67 Hz or more.
SamplerInstrument::Grain SamplerInstrument::grainFor(float beatHz) noexcept {
    Grain grain;
    const float threshold = OUTPUT_RATE / static_cast<float>((BASE_GRAIN_LENGTH * 3) / 4);
    if (!(beatHz >= threshold) || !std::isfinite(beatHz)) return grain;
    const float beatPeriod = OUTPUT_RATE / beatHz;
    float k = nearestHalvesUp(static_cast<float>((BASE_GRAIN_LENGTH * 3) / 4) / beatPeriod);
    if (k < 2.0f) k = 1.0f;
    // k stays a float, so a beat too fast for 32-bit k still spans ~1,152.
    grain.length = toInt32(nearestHalvesUp(k * beatPeriod)) * 4 / 3;
    grain.crossfadeLength = static_cast<float>(grain.length) * 0.25f;
    return grain;
}

SamplerInstrument::SamplerInstrument(SharedSampleTable table, float fundamentalHz, std::int32_t sustainStart,
                                     std::optional<std::int32_t> sustainEnd)
    : table_(checkedTable(std::move(table), fundamentalHz)),
      fundamentalHz_(fundamentalHz),
      sustainStart_(sustainStart),
      sustainEnd_(sustainEnd),
      samples_(table_->data()),
      size_(static_cast<std::int32_t>(table_->size())),
      tableLength_(static_cast<float>(table_->size())) {
    setSustainRegion(sustainStart, sustainEnd);
}

SamplerInstrument::~SamplerInstrument() = default;

std::unique_ptr<Instrument> SamplerInstrument::clone() const {
    return std::make_unique<SamplerInstrument>(table_, fundamentalHz_, sustainStart_, sustainEnd_);
}

void SamplerInstrument::setSustainRegion(std::int32_t start, std::optional<std::int32_t> end) noexcept {
    if (size_ == 0) {  // no loop: the note ends at its first block
        loopStart_ = 0;
        loopEnd_ = 0;
        return;
    }
    loopStart_ = std::clamp(start, 0, size_ - 1);
    loopEnd_ = std::clamp(end.value_or(size_), loopStart_ + 1, size_);
}

void SamplerInstrument::initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    const engine::SamplerEffects* effects =
        voiceEffect != nullptr && voiceEffect->samplerEffects ? &*voiceEffect->samplerEffects : nullptr;

    StandardInstrumentConstruction::Envelope envelope = DEFAULT_ENVELOPE;
    std::int32_t start = sustainStart_;
    std::optional<std::int32_t> end = sustainEnd_;
    loopInRelease_ = false;
    chipmunk_ = false;
    if (effects != nullptr) {
        envelope = effects->envelope;
        const std::int32_t last = std::max(size_ - 1, 0);
        start = std::clamp(toInt32(static_cast<float>(effects->sustainStart) * SAMPLES_PER_MILLISECOND), 0, last);
        end = std::nullopt;
        if (effects->sustainEnd)
            end = std::clamp(toInt32(static_cast<float>(*effects->sustainEnd) * SAMPLES_PER_MILLISECOND),
                             std::min(start + 1, size_), size_);
        loopInRelease_ = effects->loopInRelease;
        chipmunk_ = effects->chipmunk;
    }
    setSustainRegion(start, end);
    attack_ = envelope.attack / 1000.0f;
    decay_ = envelope.decay / 1000.0f;
    sustain_ = envelope.sustain;
    release_ = envelope.release / 1000.0f;

    const auto targetHz =
        static_cast<float>(440.0 * std::exp2((static_cast<double>(note) - 69.0) / 12.0));  // 440 for note 69
    const Grain grain = grainFor(std::fabs(targetHz - fundamentalHz_));
    crossfadeLength_ = grain.crossfadeLength;

    const bool passDirectlyToHold = effects != nullptr && effects->passDirectlyToHold;
    const float startPosition = passDirectlyToHold ? static_cast<float>(loopStart_) : 0.0f;
    rendered_ = passDirectlyToHold ? NoteState::HOLD : NoteState::ONSET;
    samplesPlayed_ = 0;
    releaseStartSample_ = 0;

    const float pitchRatio = targetHz / fundamentalHz_;
    mono_ = Lane{pitchRatio, startPosition, startPosition, 0.0f, 0, -1, grain.length};
    // Lanes start up to three quarters of a grain's table span apart.
    const float flange = voiceEffect != nullptr ? voiceEffect->flange : 1.0f;
    const float grainSpan = targetHz / fundamentalHz_ * static_cast<float>(grain.length);
    // A position that overflows would read NaN into the whole mix.
    silent_ = size_ == 0 || !std::isfinite(pitchRatio * 4096.0f);
    for (std::size_t u = 0; u < unison_.size(); ++u) {
        const float rate = targetHz * UNISON_DETUNE[u] / fundamentalHz_;
        float offset = (1.0f - flange) * (static_cast<float>(u) * 0.25f) * grainSpan;
        if (!std::isfinite(offset)) offset = 0.0f;
        unison_[u] = Lane{rate, startPosition, startPosition + offset, 0.0f, 0, -1, grain.length};
        silent_ = silent_ || !std::isfinite(rate * 4096.0f) || !std::isfinite(startPosition + offset);
    }
    state_.store(rendered_, std::memory_order_release);
}

void SamplerInstrument::release() noexcept {
    NoteState s = state_.load(std::memory_order_acquire);
    while (s == NoteState::ONSET || s == NoteState::HOLD) {
        if (state_.compare_exchange_weak(s, NoteState::EXIT, std::memory_order_acq_rel)) return;
    }
}

bool SamplerInstrument::loops() const noexcept {
    return rendered_ == NoteState::HOLD || (rendered_ == NoteState::EXIT && loopInRelease_);
}

SamplerInstrument::Level SamplerInstrument::levelAt(std::int64_t samplesPlayed) const noexcept {
    switch (rendered_) {
        case NoteState::OFF: return {0.0f, NoteState::OFF};
        case NoteState::HOLD: return {sustain_, NoteState::HOLD};
        case NoteState::ONSET: {
            const float t = static_cast<float>(samplesPlayed) / OUTPUT_RATE;
            if (t < attack_) return {t / attack_, NoteState::ONSET};
            if (t < attack_ + decay_) return {1.0f - (1.0f - sustain_) * (t - attack_) / decay_, NoteState::ONSET};
            return {sustain_, NoteState::HOLD};
        }
        case NoteState::EXIT: {
            // Always from the sustain level, also when released in the attack.
            if (!(release_ > 0.0f)) return {0.0f, NoteState::OFF};
            const float r = static_cast<float>(samplesPlayed - releaseStartSample_) / OUTPUT_RATE;
            if (r >= release_) return {0.0f, NoteState::OFF};
            return {(1.0f - std::clamp(r / release_, 0.0f, 1.0f)) * sustain_, NoteState::EXIT};
        }
    }
    return {0.0f, NoteState::OFF};
}

float SamplerInstrument::envelopeGain() noexcept {
    const Level level = levelAt(samplesPlayed_);
    if (level.next != rendered_) {
        if (level.next == NoteState::HOLD)
            enterHold();
        else
            end();
    }
    return level.gain;
}

// A release since the last test keeps the shared EXIT; this thread plays the
// hold until its next block notices it.
void SamplerInstrument::enterHold() noexcept {
    rendered_ = NoteState::HOLD;
    NoteState expected = NoteState::ONSET;
    state_.compare_exchange_strong(expected, NoteState::HOLD, std::memory_order_acq_rel);
}

void SamplerInstrument::end() noexcept {
    rendered_ = NoteState::OFF;
    NoteState s = state_.load(std::memory_order_acquire);
    while (s != NoteState::OFF && !state_.compare_exchange_weak(s, NoteState::OFF, std::memory_order_acq_rel)) {}
}

// The next grain starts a grain less its crossfade further on: inside the
// loop while looping, else wrapped at the table's end.
void SamplerInstrument::placeNextGrain(Lane& lane, bool looping) const noexcept {
    float p = lane.grainStart + (static_cast<float>(lane.grainLength) - crossfadeLength_);
    const auto start = static_cast<float>(loopStart_);
    if (looping && p >= start) {
        const auto end = static_cast<float>(loopEnd_);
        const float span = end - start;
        if (p >= end) p = p - span;
        // Whole loop lengths at once: a step at a time could take millions.
        if (p >= end) p = start + std::fmod(p - start, span);
    } else if (!looping && p >= tableLength_) {
        p = std::fmod(p, tableLength_);
    }
    lane.nextGrainStart = p;
    lane.position = p;
    lane.crossfadeCounter = 0;
}

template <bool PerSampleGain>
float SamplerInstrument::BlockLevel::at(std::size_t k) const noexcept {
    if constexpr (PerSampleGain)
        return gains[k];
    else
        return gain;
}

// Each grain is read at the lane's ratio; during a crossfade the next grain
// fades in linearly over crossfadeLength output samples. The block goes in
// runs from one grain event to the next.
template <bool PerSampleGain>
void SamplerInstrument::renderGranular(Lane& lane, float* out, const BlockLevel& level) const noexcept {
    const TableReader<true> read{samples_, size_, tableLength_};
    const float q = crossfadeLength_;
    const float perFade = 1.0f / q;
    const float ratio = lane.ratio;
    // The first whole count at or past grainLength - crossfadeLength.
    const std::int32_t fadeAt = toInt32(std::ceil(static_cast<float>(lane.grainLength) - q));
    std::size_t k = 0;
    while (k < BLOCK_SIZE) {
        const float grainStart = lane.grainStart;
        const std::int32_t counter = lane.grainCounter;
        if (lane.crossfadeCounter < 0) {
            if (counter >= fadeAt) {
                placeNextGrain(lane, k >= level.loopsFrom);
                continue;
            }
            const std::size_t n = std::min(BLOCK_SIZE - k, static_cast<std::size_t>(fadeAt - counter));
            for (std::size_t i = 0; i < n; ++i) {
                const auto at = static_cast<float>(counter + static_cast<std::int32_t>(i));
                out[k + i] = read(at * ratio + grainStart) * level.at<PerSampleGain>(k + i);
            }
            lane.grainCounter += static_cast<std::int32_t>(n);
            k += n;
        } else {
            const float nextStart = lane.nextGrainStart;
            const std::int32_t fade = lane.crossfadeCounter;
            const std::size_t n =
                std::min(BLOCK_SIZE - k, static_cast<std::size_t>(std::max(lane.grainLength - counter, 1)));
            for (std::size_t i = 0; i < n; ++i) {
                const auto at = static_cast<float>(counter + static_cast<std::int32_t>(i));
                const auto c = static_cast<float>(fade + static_cast<std::int32_t>(i));
                const float current = read(at * ratio + grainStart);
                const float next = read(c * ratio + nextStart);
                out[k + i] = level.at<PerSampleGain>(k + i) * (current * ((q - c) * perFade) + next * (c * perFade));
            }
            lane.grainCounter += static_cast<std::int32_t>(n);
            lane.crossfadeCounter += static_cast<std::int32_t>(n);
            k += n;
            if (lane.grainCounter >= lane.grainLength) {  // the faded-in grain goes on
                lane.grainStart = lane.nextGrainStart;
                lane.grainCounter = lane.crossfadeCounter;
                lane.crossfadeCounter = -1;
            }
        }
    }
}

// Plain resampling: a note that does not loop holds the table's last value.
template <bool PerSampleGain>
void SamplerInstrument::renderChipmunk(Lane& lane, float* out, const BlockLevel& level) const noexcept {
    const TableReader<false> read{samples_, size_, tableLength_};
    const auto loopStart = static_cast<float>(loopStart_);
    const auto loopEnd = static_cast<float>(loopEnd_);
    const float length = tableLength_;
    const float last = length - 1.0f;
    const float ratio = lane.ratio;
    const std::size_t loopsFrom = level.loopsFrom;
    float position = lane.position;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        if (k >= loopsFrom && position >= loopEnd)
            position = loopStart;
        else if (position >= length)
            position = last;
        out[k] = read(position) * level.at<PerSampleGain>(k);
        position += ratio;
    }
    lane.position = position;
}

void SamplerInstrument::renderLane(Lane& lane, float* out, const BlockLevel& level) const noexcept {
    if (chipmunk_) {
        if (level.gains != nullptr)
            renderChipmunk<true>(lane, out, level);
        else
            renderChipmunk<false>(lane, out, level);
    } else {
        if (level.gains != nullptr)
            renderGranular<true>(lane, out, level);
        else
            renderGranular<false>(lane, out, level);
    }
}

// The envelope of the mono block, sample by sample, before any sample is
// read: it moves ONSET to HOLD and EXIT to OFF. Held, the level is flat.
// False when the note ends in this block.
bool SamplerInstrument::envelopeOfBlock(BlockLevel& level) noexcept {
    if (rendered_ == NoteState::HOLD) {
        samplesPlayed_ += static_cast<std::int64_t>(BLOCK_SIZE);
        level = {nullptr, sustain_, 0};
        return true;
    }
    float* gains = buffers_->gains.data();
    level = {gains, 0.0f, BLOCK_SIZE};
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        if (level.loopsFrom == BLOCK_SIZE && loops()) level.loopsFrom = k;
        gains[k] = envelopeGain();
        ++samplesPlayed_;
        if (rendered_ == NoteState::OFF) return false;
    }
    return true;
}

const Block& SamplerInstrument::getMonoBuffer(bool) noexcept {
    if (!buffers_) return silentBlock();
    Block& out = buffers_->mono;
    // A release since the last block starts here, where this thread is.
    if ((rendered_ == NoteState::ONSET || rendered_ == NoteState::HOLD) &&
        state_.load(std::memory_order_acquire) == NoteState::EXIT) {
        releaseStartSample_ = samplesPlayed_;
        rendered_ = NoteState::EXIT;
    }
    if (rendered_ != NoteState::OFF && silent_) end();
    BlockLevel level;
    // The block in which the note ends is silent.
    if (rendered_ == NoteState::OFF || !envelopeOfBlock(level)) {
        out.fill(0.0f);
        return out;
    }
    renderLane(mono_, out.data(), level);
    return out;
}

// The lanes take the envelope where the mono block left it, one gain for the
// whole block, and change no state.
const UnisonBlocks& SamplerInstrument::getUnisonBuffers(bool) noexcept {
    if (!buffers_) return silentUnison();
    UnisonBlocks& out = buffers_->unison;
    if (rendered_ == NoteState::OFF) {
        for (Block& lane : out) lane.fill(0.0f);
        return out;
    }
    const BlockLevel level{nullptr, levelAt(samplesPlayed_).gain, loops() ? 0 : BLOCK_SIZE};
    for (std::size_t u = 0; u < unison_.size(); ++u) renderLane(unison_[u], out[u].data(), level);
    return out;
}

}  // namespace engine::Instrument
