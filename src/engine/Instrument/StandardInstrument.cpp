#include "engine/Instrument/StandardInstrument.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {

using engine::StandardInstrumentConstruction::powf32;
using engine::StandardInstrumentConstruction::toInt32;

struct StandardInstrument::Buffers {
    Frame releaseSnapshot{};
    Block mono{};
    UnisonBlocks unison{};
};

namespace {

constexpr std::int32_t PHASE_MASK = static_cast<std::int32_t>(FRAME_SIZE) - 1;
constexpr float FRAME_LENGTH = static_cast<float>(FRAME_SIZE);
constexpr float STEP_PER_SAMPLE = 1.0f / static_cast<float>(StandardInstrument::SAMPLES_PER_IMAGE_FRAME);
constexpr float CROSSFADE_FRAMES = 16.0f;

SharedFrameImage orEmpty(SharedFrameImage image) {
    return image ? std::move(image) : std::make_shared<const FrameImage>();
}

bool holdsFrames(const FrameImage& image) {
    return !image.empty() && std::none_of(image.begin(), image.end(), [](const FramePtr& f) { return !f; });
}

// The fractional part as a floating remainder by 1: x - trunc(x) is exact.
float fraction(float x) noexcept {
    if (std::fabs(x) < 8388608.0f) return x - static_cast<float>(static_cast<std::int32_t>(x));
    return std::fmod(x, 1.0f);
}

std::int32_t clampIndex(std::int32_t i, std::int32_t n) noexcept { return std::clamp(i, 0, n - 1); }

// phase + increment, floating remainder 4,096. Below 8,192 the subtraction is
// exact (Sterbenz) and equals the remainder.
float wrapPhase(float x) noexcept {
    if (x >= FRAME_LENGTH) x = x < 2.0f * FRAME_LENGTH ? x - FRAME_LENGTH : std::fmod(x, FRAME_LENGTH);
    return x;
}

// Sample of an image at frame position x and phase y, interpolated between
// neighbouring samples and frames. `loop` makes the last frame's neighbour
// frame 0 (the hold image while holding). Indexes are masked or clamped, so
// no value of x or y reads outside the image.
float imageSample(const FrameImage& image, bool loop, float x, float y) noexcept {
    const auto n = static_cast<std::int32_t>(image.size());
    const std::int32_t i = clampIndex(toInt32(x), n);
    const std::int32_t j = loop ? (i + 1) % n : std::min(i + 1, n - 1);
    const std::int32_t p = toInt32(y) & PHASE_MASK;
    const std::int32_t p1 = (p + 1) & PHASE_MASK;
    const float fp = fraction(y);
    const float fi = fraction(x);
    const Frame& fa = *image[static_cast<std::size_t>(i)];
    const Frame& fb = *image[static_cast<std::size_t>(j)];
    const float a = (1.0f - fp) * fa[static_cast<std::size_t>(p)] + fp * fa[static_cast<std::size_t>(p1)];
    const float b = (1.0f - fp) * fb[static_cast<std::size_t>(p)] + fp * fb[static_cast<std::size_t>(p1)];
    return (1.0f - fi) * a + fi * b;
}

float snapshotSample(const Frame& snapshot, float y) noexcept {
    const std::int32_t p = toInt32(y) & PHASE_MASK;
    const std::int32_t p1 = (p + 1) & PHASE_MASK;
    const float fp = fraction(y);
    return (1.0f - fp) * snapshot[static_cast<std::size_t>(p)] + fp * snapshot[static_cast<std::size_t>(p1)];
}

const UnisonBlocks& silentUnison() noexcept {
    static constexpr UnisonBlocks zeros{};
    return zeros;
}

}  // namespace

const Block& silentBlock() noexcept {
    static constexpr Block zeros{};
    return zeros;
}

StandardInstrument::StandardInstrument(SharedFrameImage onset, SharedFrameImage hold,
                                       SharedFrameImage exit)
    : onsetFrames(orEmpty(std::move(onset))),
      holdFrames(orEmpty(std::move(hold))),
      exitFrames(orEmpty(std::move(exit))),
      onsetFrameCount(static_cast<int>(onsetFrames->size())),
      exitFrameCount(static_cast<int>(exitFrames->size())),
      playable_(holdsFrames(*onsetFrames) && holdsFrames(*holdFrames) && holdsFrames(*exitFrames)),
      holdFrameCount_(static_cast<int>(holdFrames->size())) {}

StandardInstrument::StandardInstrument(FrameImage onset, FrameImage hold, FrameImage exit)
    : StandardInstrument(std::make_shared<const FrameImage>(std::move(onset)),
                         std::make_shared<const FrameImage>(std::move(hold)),
                         std::make_shared<const FrameImage>(std::move(exit))) {}

StandardInstrument::StandardInstrument(const StandardInstrument& other)
    : Instrument(other),
      onsetFrames(other.onsetFrames),
      holdFrames(other.holdFrames),
      exitFrames(other.exitFrames),
      onsetFrameCount(other.onsetFrameCount),
      exitFrameCount(other.exitFrameCount),
      playable_(other.playable_),
      holdFrameCount_(other.holdFrameCount_) {
    copyPlayStateFrom(other);
}

StandardInstrument& StandardInstrument::operator=(const StandardInstrument& other) {
    if (this != &other) {
        onsetFrames = other.onsetFrames;
        holdFrames = other.holdFrames;
        exitFrames = other.exitFrames;
        onsetFrameCount = other.onsetFrameCount;
        exitFrameCount = other.exitFrameCount;
        playable_ = other.playable_;
        holdFrameCount_ = other.holdFrameCount_;
        copyPlayStateFrom(other);
    }
    return *this;
}

StandardInstrument::StandardInstrument(StandardInstrument&& other) noexcept
    : Instrument(other),
      onsetFrames(std::move(other.onsetFrames)),
      holdFrames(std::move(other.holdFrames)),
      exitFrames(std::move(other.exitFrames)),
      onsetFrameCount(other.onsetFrameCount),
      exitFrameCount(other.exitFrameCount),
      buffers_(std::move(other.buffers_)),
      playable_(other.playable_),
      holdFrameCount_(other.holdFrameCount_),
      state_(other.state_.load()),
      releaseSpeed_(other.releaseSpeed_.load()),
      accelerating_(other.accelerating_.load()),
      rendered_(other.rendered_),
      blockSpeed_(other.blockSpeed_),
      phase_(other.phase_),
      imagePosition_(other.imagePosition_),
      phaseIncrement_(other.phaseIncrement_),
      unisonPositions_(other.unisonPositions_) {}

StandardInstrument& StandardInstrument::operator=(StandardInstrument&& other) noexcept {
    if (this != &other) {
        onsetFrames = std::move(other.onsetFrames);
        holdFrames = std::move(other.holdFrames);
        exitFrames = std::move(other.exitFrames);
        onsetFrameCount = other.onsetFrameCount;
        exitFrameCount = other.exitFrameCount;
        buffers_ = std::move(other.buffers_);
        playable_ = other.playable_;
        holdFrameCount_ = other.holdFrameCount_;
        state_.store(other.state_.load());
        releaseSpeed_.store(other.releaseSpeed_.load());
        accelerating_.store(other.accelerating_.load());
        rendered_ = other.rendered_;
        blockSpeed_ = other.blockSpeed_;
        phase_ = other.phase_;
        imagePosition_ = other.imagePosition_;
        phaseIncrement_ = other.phaseIncrement_;
        unisonPositions_ = other.unisonPositions_;
    }
    return *this;
}

StandardInstrument::~StandardInstrument() = default;

void StandardInstrument::copyPlayStateFrom(const StandardInstrument& other) {
    buffers_ = other.buffers_ ? std::make_unique<Buffers>(*other.buffers_) : nullptr;
    state_.store(other.state_.load());
    releaseSpeed_.store(other.releaseSpeed_.load());
    accelerating_.store(other.accelerating_.load());
    rendered_ = other.rendered_;
    blockSpeed_ = other.blockSpeed_;
    phase_ = other.phase_;
    imagePosition_ = other.imagePosition_;
    phaseIncrement_ = other.phaseIncrement_;
    unisonPositions_ = other.unisonPositions_;
}

std::unique_ptr<Instrument> StandardInstrument::clone() const {
    return std::make_unique<StandardInstrument>(onsetFrames, holdFrames, exitFrames);
}

void StandardInstrument::initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    // Exponent and power in float, the scaling in double: note 69 gives
    // 37.546667 samples of a frame per output sample (440 Hz).
    const float exponent = static_cast<float>(static_cast<std::int64_t>(note) - 69) / 12.0f;
    const float power = powf32(2.0f, exponent);
    phaseIncrement_ = static_cast<float>(440.0 * static_cast<double>(power) * 4096.0 / 48000.0);

    rendered_ = playable_ ? NoteState::ONSET : NoteState::OFF;
    imagePosition_ = 0.0f;
    phase_ = 0.0f;
    blockSpeed_ = 1.0f;
    releaseSpeed_.store(1.0f, std::memory_order_relaxed);
    accelerating_.store(false, std::memory_order_relaxed);
    if (voiceEffect != nullptr) {
        for (std::size_t k = 0; k < unisonPositions_.size(); ++k)
            unisonPositions_[k] = (1.0f - voiceEffect->flange) * static_cast<float>(k) * 0.25f * 4096.0f /
                                  phaseIncrement_;
    }
    state_.store(rendered_, std::memory_order_release);
}

void StandardInstrument::release() noexcept {
    NoteState s = state_.load(std::memory_order_acquire);
    while (s == NoteState::ONSET || s == NoteState::HOLD) {
        if (state_.compare_exchange_weak(s, NoteState::EXIT, std::memory_order_acq_rel)) return;
    }
}

void StandardInstrument::accelerateRelease() noexcept {
    accelerating_.store(true, std::memory_order_release);
    float speed = releaseSpeed_.load(std::memory_order_acquire);
    while (!releaseSpeed_.compare_exchange_weak(speed, std::min(speed * 2.0f, MAX_RELEASE_SPEED),
                                                std::memory_order_acq_rel)) {
    }
}

void StandardInstrument::takeReleaseSnapshot(NoteState from) noexcept {
    const float x = imagePosition_;
    const std::int32_t f = std::max(toInt32(x), 0);
    const float t = fraction(x);
    const Frame* first;
    const Frame* second;
    if (from == NoteState::HOLD) {
        const FrameImage& hold = *holdFrames;
        first = hold[static_cast<std::size_t>(f % holdFrameCount_)].get();
        second = hold[static_cast<std::size_t>((f % holdFrameCount_ + 1) % holdFrameCount_)].get();
    } else {
        const FrameImage& onset = *onsetFrames;
        const std::int32_t i = clampIndex(f, onsetFrameCount);
        first = onset[static_cast<std::size_t>(i)].get();
        second = onset[static_cast<std::size_t>(std::min(i + 1, onsetFrameCount - 1))].get();
    }
    Frame& snapshot = buffers_->releaseSnapshot;
    for (std::size_t s = 0; s < FRAME_SIZE; ++s) snapshot[s] = t * (*second)[s] + (1.0f - t) * (*first)[s];
    imagePosition_ = 0.0f;
}

// The region tests run once per block, so the onset ends and a note falls
// silent on block boundaries. A release seen here is applied from the
// position this thread has reached.
void StandardInstrument::settleBlockStart() noexcept {
    if ((rendered_ == NoteState::ONSET || rendered_ == NoteState::HOLD) &&
        state_.load(std::memory_order_acquire) == NoteState::EXIT) {
        takeReleaseSnapshot(rendered_);
        rendered_ = NoteState::EXIT;
    }
    if (rendered_ == NoteState::ONSET &&
        imagePosition_ >= static_cast<float>(onsetFrameCount - 1) - IMAGE_FRAMES_PER_BLOCK) {
        NoteState expected = NoteState::ONSET;
        if (state_.compare_exchange_strong(expected, NoteState::HOLD, std::memory_order_acq_rel)) {
            rendered_ = NoteState::HOLD;
            imagePosition_ = 0.0f;  // the phase runs on
        } else {  // released since the first test
            takeReleaseSnapshot(NoteState::ONSET);
            rendered_ = NoteState::EXIT;
        }
    }
    if (rendered_ == NoteState::EXIT &&
        imagePosition_ >= static_cast<float>(exitFrameCount - 1) - IMAGE_FRAMES_PER_BLOCK) {
        rendered_ = NoteState::OFF;
        state_.store(NoteState::OFF, std::memory_order_release);
    }
    blockSpeed_ = releaseSpeed_.load(std::memory_order_acquire);
}

template <NoteState S>
void StandardInstrument::renderBlock(float* out) noexcept {
    const FrameImage& image = S == NoteState::ONSET  ? *onsetFrames
                              : S == NoteState::HOLD ? *holdFrames
                                                     : *exitFrames;
    const auto n = static_cast<std::int32_t>(image.size());
    const float step = STEP_PER_SAMPLE * blockSpeed_;
    const float holdLength = static_cast<float>(holdFrameCount_);
    const float exitLast = static_cast<float>(std::max(exitFrameCount - 1, 0));
    const float increment = phaseIncrement_;
    const float* snapshot = buffers_->releaseSnapshot.data();
    float phase = phase_;
    float position = imagePosition_;

    // The frame pair changes only every 750 samples or so: look it up then.
    std::int32_t current = -1;
    const float* a = nullptr;
    const float* b = nullptr;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        const std::int32_t whole = toInt32(position);
        const std::int32_t i = clampIndex(whole, n);
        if (i != current) {
            current = i;
            const std::int32_t j = S == NoteState::HOLD ? (i + 1) % n : std::min(i + 1, n - 1);
            a = image[static_cast<std::size_t>(i)]->data();
            b = image[static_cast<std::size_t>(j)]->data();
        }
        // The phase stays in [0, 4096) (or NaN, which reads index 0), and the
        // position stays far below 2^31, so subtracting the truncated value
        // is the floating remainder by 1.
        const std::int32_t truncated = toInt32(phase);
        const std::int32_t p = truncated & PHASE_MASK;
        const std::int32_t p1 = (p + 1) & PHASE_MASK;
        const float fp = phase - static_cast<float>(truncated);
        const float fi = position - static_cast<float>(whole);
        const float va = (1.0f - fp) * a[p] + fp * a[p1];
        const float vb = (1.0f - fp) * b[p] + fp * b[p1];
        float v = (1.0f - fi) * va + fi * vb;
        if constexpr (S == NoteState::EXIT) {
            if (position < CROSSFADE_FRAMES) {
                const float w = position * 0.0625f;
                const float frozen = (1.0f - fp) * snapshot[p] + fp * snapshot[p1];
                v = w * v + (1.0f - w) * frozen;
            }
        }
        out[k] = v;

        phase = wrapPhase(phase + increment);
        position = position + step;
        if constexpr (S == NoteState::HOLD) {
            if (position >= holdLength)
                position = position < holdLength + holdLength ? position - holdLength
                                                              : std::fmod(position, holdLength);
        }
        if constexpr (S == NoteState::EXIT) position = position < exitLast ? position : exitLast;
    }
    phase_ = phase;
    imagePosition_ = position;
}

const Block& StandardInstrument::getMonoBuffer() noexcept {
    if (!buffers_) return silentBlock();
    settleBlockStart();
    float* out = buffers_->mono.data();
    switch (rendered_) {
        case NoteState::OFF: buffers_->mono.fill(0.0f); break;
        case NoteState::ONSET: renderBlock<NoteState::ONSET>(out); break;
        case NoteState::HOLD: renderBlock<NoteState::HOLD>(out); break;
        case NoteState::EXIT: renderBlock<NoteState::EXIT>(out); break;
    }
    return buffers_->mono;
}

// The note's own output as a continuous signal, indexed in output samples from
// the start of the block just rendered; outside the block it is computed
// afresh from the image without moving the instance.
float StandardInstrument::tapeSample(std::int64_t k) const noexcept {
    if (k >= 0 && k < static_cast<std::int64_t>(BLOCK_SIZE)) return buffers_->mono[static_cast<std::size_t>(k)];
    const float holdLength = static_cast<float>(holdFrameCount_);
    float phase;
    float position;
    if (k < 0) {
        const auto back = static_cast<float>(static_cast<std::int64_t>(BLOCK_SIZE) - k);
        phase = std::fmod(phase_ - phaseIncrement_ * back, FRAME_LENGTH);
        if (phase < 0.0f) phase += FRAME_LENGTH;
        position = imagePosition_ - (back / 750.0f) * blockSpeed_;
        if (rendered_ == NoteState::HOLD)
            position = std::fmod(std::fmod(position, holdLength) + holdLength, holdLength);
        else if (!(position >= 0.0f))
            position = 0.0f;
    } else {
        const auto ahead = static_cast<float>(k - static_cast<std::int64_t>(BLOCK_SIZE));
        phase = std::fmod(phaseIncrement_ * ahead + phase_, FRAME_LENGTH);
        position = (ahead / 750.0f) * blockSpeed_ + imagePosition_;
        switch (rendered_) {
            case NoteState::OFF: position = 0.0f; break;
            case NoteState::ONSET: position = std::min(static_cast<float>(onsetFrameCount - 1), position); break;
            case NoteState::HOLD: position = std::fmod(position, holdLength); break;
            case NoteState::EXIT: position = std::min(static_cast<float>(exitFrameCount - 1), position); break;
        }
    }
    const FrameImage& image = rendered_ == NoteState::ONSET  ? *onsetFrames
                              : rendered_ == NoteState::HOLD ? *holdFrames
                                                             : *exitFrames;
    float v = imageSample(image, rendered_ == NoteState::HOLD, position, phase);
    if (rendered_ == NoteState::EXIT && position < CROSSFADE_FRAMES) {
        const float w = position * 0.0625f;
        v = w * v + (1.0f - w) * snapshotSample(buffers_->releaseSnapshot, phase);
    }
    return v;
}

const UnisonBlocks& StandardInstrument::getUnisonBuffers() noexcept {
    if (!buffers_ || rendered_ == NoteState::OFF) return silentUnison();
    const float* mono = buffers_->mono.data();
    const float period = 4096.0f / phaseIncrement_;
    for (std::size_t c = 0; c < UNISON_DETUNE.size(); ++c) {
        // Copy c reads the tape UNISON_DETUNE[c] times as fast as the note.
        float r = unisonPositions_[c];
        const float drift = UNISON_DETUNE[c] - 1.0f;
        float* out = buffers_->unison[c].data();
        for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
            const float x = static_cast<float>(j) + r;
            const std::int32_t e = toInt32(x);
            const float g = x - static_cast<float>(e);
            float t0;
            float t1;
            if (e >= 0 && e < static_cast<std::int32_t>(BLOCK_SIZE) - 1) {
                t0 = mono[e];
                t1 = mono[e + 1];
            } else {
                t0 = tapeSample(e);
                t1 = tapeSample(static_cast<std::int64_t>(e) + 1);
            }
            out[j] = t1 * g + t0 * (1.0f - g);
            r = r + drift;
        }
        if (r >= period)
            r = r - period;
        else if (r <= -period)
            r = r + period;
        unisonPositions_[c] = r;
    }
    return buffers_->unison;
}

}  // namespace engine::Instrument
