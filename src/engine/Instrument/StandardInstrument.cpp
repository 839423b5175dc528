#include "engine/Instrument/StandardInstrument.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "engine/BufferHelpers.hpp"
#include "engine/Instrument/KernelsChains.hpp"
#include "engine/Instrument/KernelsImage.hpp"
#include "engine/Instrument/KernelsTape.hpp"
#include "engine/Instrument/KernelsUnison.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {

using engine::StandardInstrumentConstruction::powf32;
using engine::StandardInstrumentConstruction::toInt32;
using kernels::clampIndex;
using kernels::FRAME_LENGTH;
using kernels::STEP_PER_SAMPLE;
using kernels::Width;

static_assert(StandardInstrument::SAMPLES_PER_IMAGE_FRAME == kernels::SAMPLES_PER_IMAGE_FRAME);

struct StandardInstrument::Buffers {
    Frame releaseSnapshot{};
    Block mono{};
    UnisonBlocks unison{};
    // Scratch of a single call: where each sample reads the image.
    std::array<float, BLOCK_SIZE> phases{};
    std::array<float, BLOCK_SIZE> positions{};
};

namespace {
// The tape the unison copies of one note read in a block, shared by every
// note a thread renders (one note at a time).
struct TapeScratch {
    float samples[kernels::SHARED_TAPE_CAPACITY];
};
thread_local TapeScratch tapeScratch;  // trivial: no construction on first use

SharedFrameImage orEmpty(SharedFrameImage image) {
    return image ? std::move(image) : std::make_shared<const FrameImage>();
}

bool holdsFrames(const FrameImage& image) {
    return !image.empty() && std::none_of(image.begin(), image.end(), [](const FramePtr& f) { return !f; });
}

#if defined(VANTRO_WIDE_COPIES)
bool processorHasAvx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
const bool hasAvx2 = processorHasAvx2();
std::atomic<bool> wideCopiesOn{true};
// The copy loop also goes sixteen wide where AVX-512 is there. Only the copy
// loop: the image reads and the tape outside the block measured slower with
// sixteen-wide gathers than eight wide with paired 64-bit loads.
bool processorHasAvx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
}
const bool hasAvx512 = processorHasAvx512();
std::atomic<bool> sixteenWideOn{true};
#endif

// The kernels' width for the image reads and the tape outside the block
// (sixteen wide only in the copy loop, see above).
Width readWidth(bool vectorPath) noexcept {
    if (!vectorPath) return Width::ONE;
    return StandardInstrument::wideCopies() ? Width::EIGHT : Width::FOUR;
}

}  // namespace

const Block& silentBlock() noexcept {
    static constexpr Block zeros{};
    return zeros;
}

const UnisonBlocks& silentUnison() noexcept {
    static constexpr UnisonBlocks zeros{};
    return zeros;
}

StandardInstrument::StandardInstrument(SharedFrameImage onset, SharedFrameImage hold, SharedFrameImage exit)
    : onsetFrames_(orEmpty(std::move(onset))),
      holdFrames_(orEmpty(std::move(hold))),
      exitFrames_(orEmpty(std::move(exit))),
      onsetFrameCount_(static_cast<int>(onsetFrames_->size())),
      holdFrameCount_(static_cast<int>(holdFrames_->size())),
      exitFrameCount_(static_cast<int>(exitFrames_->size())),
      playable_(holdsFrames(*onsetFrames_) && holdsFrames(*holdFrames_) && holdsFrames(*exitFrames_)) {}

StandardInstrument::StandardInstrument(FrameImage onset, FrameImage hold, FrameImage exit)
    : StandardInstrument(std::make_shared<const FrameImage>(std::move(onset)),
                         std::make_shared<const FrameImage>(std::move(hold)),
                         std::make_shared<const FrameImage>(std::move(exit))) {}

StandardInstrument::StandardInstrument(const StandardInstrument& other)
    : StandardInstrument(other.onsetFrames_, other.holdFrames_, other.exitFrames_) {
    copyPlayStateFrom(other);
}

// The images are shared, not moved: the one moved from keeps playing what it held.
StandardInstrument::StandardInstrument(StandardInstrument&& other) noexcept
    : Instrument(other),
      onsetFrames_(other.onsetFrames_),
      holdFrames_(other.holdFrames_),
      exitFrames_(other.exitFrames_),
      onsetFrameCount_(other.onsetFrameCount_),
      holdFrameCount_(other.holdFrameCount_),
      exitFrameCount_(other.exitFrameCount_),
      playable_(other.playable_),
      buffers_(std::move(other.buffers_)),
      state_(other.state_.load()),
      releaseSpeed_(other.releaseSpeed_.load()),
      accelerating_(other.accelerating_.load()),
      rendered_(other.rendered_),
      blockSpeed_(other.blockSpeed_),
      phase_(other.phase_),
      imagePosition_(other.imagePosition_),
      phaseIncrement_(other.phaseIncrement_),
      unisonPositions_(other.unisonPositions_),
      prepared_(other.prepared_) {}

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
    prepared_ = other.prepared_;
}

std::unique_ptr<Instrument> StandardInstrument::clone() const {
    return std::make_unique<StandardInstrument>(onsetFrames_, holdFrames_, exitFrames_);
}

void StandardInstrument::initializeInNote(std::int32_t note, const VoiceEffect* voiceEffect) {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    // Exponent and power in float, the scaling in double: note 69 gives
    // 37.546667 samples of a frame per output sample (440 Hz).
    const float exponent = static_cast<float>(static_cast<std::int64_t>(note) - 69) / 12.0f;
    const float power = powf32(2.0f, exponent);
    phaseIncrement_ =
        static_cast<float>(440.0 * static_cast<double>(power) * 4096.0 / static_cast<double>(SAMPLE_RATE));

    // A note number far outside the keyboard (the requests take any 32-bit
    // note) gives no usable step: it stays silent rather than feeding NaN
    // into the voice's mix.
    const bool pitched = std::isfinite(phaseIncrement_) && phaseIncrement_ > 0.0f;
    rendered_ = playable_ && pitched ? NoteState::ONSET : NoteState::OFF;
    imagePosition_ = 0.0f;
    phase_ = 0.0f;
    blockSpeed_ = 1.0f;
    releaseSpeed_.store(1.0f, std::memory_order_relaxed);
    accelerating_.store(false, std::memory_order_relaxed);
    if (voiceEffect != nullptr) {
        for (std::size_t k = 0; k < unisonPositions_.size(); ++k)
            unisonPositions_[k] =
                (1.0f - voiceEffect->flange) * static_cast<float>(k) * 0.25f * 4096.0f / phaseIncrement_;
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
                                                std::memory_order_acq_rel)) {}
}

void StandardInstrument::takeReleaseSnapshot(NoteState from) noexcept {
    const float x = imagePosition_;  // at least 0 and far below 2^31
    const std::int32_t f = std::max(toInt32(x), 0);
    const float t = x - static_cast<float>(f);
    const Frame* first;
    const Frame* second;
    if (from == NoteState::HOLD) {
        const FrameImage& hold = *holdFrames_;
        first = hold[static_cast<std::size_t>(f % holdFrameCount_)].get();
        second = hold[static_cast<std::size_t>((f % holdFrameCount_ + 1) % holdFrameCount_)].get();
    } else {
        const FrameImage& onset = *onsetFrames_;
        const std::int32_t i = clampIndex(f, onsetFrameCount_);
        first = onset[static_cast<std::size_t>(i)].get();
        second = onset[static_cast<std::size_t>(std::min(i + 1, onsetFrameCount_ - 1))].get();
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
        imagePosition_ >= static_cast<float>(onsetFrameCount_ - 1) - IMAGE_FRAMES_PER_BLOCK) {
        NoteState expected = NoteState::ONSET;
        if (state_.compare_exchange_strong(expected, NoteState::HOLD, std::memory_order_acq_rel)) {
            rendered_ = NoteState::HOLD;
            imagePosition_ = 0.0f;  // the phase runs on
        } else {                    // released since the first test
            takeReleaseSnapshot(NoteState::ONSET);
            rendered_ = NoteState::EXIT;
        }
    }
    if (rendered_ == NoteState::EXIT &&
        imagePosition_ >= static_cast<float>(exitFrameCount_ - 1) - IMAGE_FRAMES_PER_BLOCK) {
        rendered_ = NoteState::OFF;
        state_.store(NoteState::OFF, std::memory_order_release);
    }
    blockSpeed_ = releaseSpeed_.load(std::memory_order_acquire);
}

// Each sample's phase and position round from the last one's, so they are
// stepped one at a time first; the image reads then go four at a time on the
// vector path.
template <NoteState S>
void StandardInstrument::renderBlock(float* out, bool stepped, bool vectorPath) noexcept {
    float* phases = buffers_->phases.data();
    float* positions = buffers_->positions.data();
    if (!stepped) {
        kernels::stepChain<S>(phase_, imagePosition_, phaseIncrement_, STEP_PER_SAMPLE * blockSpeed_,
                              static_cast<float>(holdFrameCount_), static_cast<float>(std::max(exitFrameCount_ - 1, 0)),
                              phases, positions);
    }
    kernels::sampleImage(imageOf(S), S == NoteState::HOLD, S == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr,
                         phases, positions, out, BLOCK_SIZE, readWidth(vectorPath));
}

const FrameImage& StandardInstrument::imageOf(NoteState state) const noexcept {
    return state == NoteState::ONSET ? *onsetFrames_ : state == NoteState::HOLD ? *holdFrames_ : *exitFrames_;
}

const Block& StandardInstrument::getMonoBuffer(bool vectorPath) noexcept {
    if (!buffers_) return silentBlock();
    if (prepared_ == Prepared::NONE) settleBlockStart();
    const bool stepped = prepared_ == Prepared::STEPPED;
    prepared_ = Prepared::NONE;
    float* out = buffers_->mono.data();
    switch (rendered_) {
        case NoteState::OFF: buffers_->mono.fill(0.0f); break;
        case NoteState::ONSET: renderBlock<NoteState::ONSET>(out, stepped, vectorPath); break;
        case NoteState::HOLD: renderBlock<NoteState::HOLD>(out, stepped, vectorPath); break;
        case NoteState::EXIT: renderBlock<NoteState::EXIT>(out, stepped, vectorPath); break;
    }
    return buffers_->mono;
}

// Whether a lane of stepChains gives this note's chains exactly: the phase
// stays below 4,096 and one step wraps it with one subtraction; in the hold
// image one step wraps the position with one subtraction.
bool StandardInstrument::steppable() const noexcept {
    const float step = STEP_PER_SAMPLE * blockSpeed_;
    const bool phaseOk =
        phaseIncrement_ >= 0.0f && phaseIncrement_ < FRAME_LENGTH && phase_ >= 0.0f && phase_ < FRAME_LENGTH;
    const bool positionOk = imagePosition_ >= 0.0f && imagePosition_ < 1e30f && step >= 0.0f && step < 1.0f;
    if (rendered_ == NoteState::HOLD)
        return phaseOk && positionOk && imagePosition_ < static_cast<float>(holdFrameCount_);
    return phaseOk && positionOk && (rendered_ == NoteState::ONSET || rendered_ == NoteState::EXIT);
}

void StandardInstrument::prepareBlocks(StandardInstrument* const* notes, std::size_t count) noexcept {
#if defined(__SSE2__)
    std::array<StandardInstrument*, CHAIN_LANES> lanes{};
    const std::size_t width = wideCopies() ? CHAIN_LANES : 8;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        StandardInstrument* note = notes[i];
        if (!note->buffers_ || note->prepared_ != Prepared::NONE) continue;
        note->settleBlockStart();
        note->prepared_ = Prepared::SETTLED;
        if (note->rendered_ == NoteState::OFF || !note->steppable()) continue;
        lanes[used++] = note;
        if (used == width) {
            stepChains(lanes.data(), used);
            used = 0;
        }
    }
    if (used > 0) stepChains(lanes.data(), used);
#else
    (void)notes;
    (void)count;
#endif
}

// renderBlock's chains for up to CHAIN_LANES notes, one lane each.
void StandardInstrument::stepChains(StandardInstrument* const* notes, std::size_t count) noexcept {
    static_assert(CHAIN_LANES == kernels::CHAIN_LANES);
    kernels::ChainLanes lanes;
    lanes.count = count;
    for (std::size_t l = 0; l < count; ++l) {
        const StandardInstrument& n = *notes[l];
        lanes.phase[l] = n.phase_;
        lanes.increment[l] = n.phaseIncrement_;
        lanes.position[l] = n.imagePosition_;
        lanes.step[l] = STEP_PER_SAMPLE * n.blockSpeed_;
        if (n.rendered_ == NoteState::HOLD) lanes.holdLength[l] = static_cast<float>(n.holdFrameCount_);
        if (n.rendered_ == NoteState::EXIT) lanes.exitLast[l] = static_cast<float>(std::max(n.exitFrameCount_ - 1, 0));
        lanes.phases[l] = n.buffers_->phases.data();
        lanes.positions[l] = n.buffers_->positions.data();
    }
    kernels::stepChainLanes(lanes, wideCopies() ? Width::EIGHT : Width::FOUR);
    for (std::size_t l = 0; l < count; ++l) {
        StandardInstrument& n = *notes[l];
        n.phase_ = lanes.phase[l];
        n.imagePosition_ = lanes.position[l];
        n.prepared_ = Prepared::STEPPED;
    }
}

kernels::TapeState StandardInstrument::tapeState() const noexcept {
    return {imageOf(rendered_),
            rendered_ == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr,
            rendered_,
            phase_,
            phaseIncrement_,
            imagePosition_,
            blockSpeed_,
            static_cast<float>(onsetFrameCount_ - 1),
            static_cast<float>(holdFrameCount_),
            static_cast<float>(exitFrameCount_ - 1)};
}

// The tape at k: the block just rendered inside it, computed afresh outside.
float StandardInstrument::tapeSample(std::int64_t k) const noexcept {
    if (k >= 0 && k < static_cast<std::int64_t>(BLOCK_SIZE)) return buffers_->mono[static_cast<std::size_t>(k)];
    return tapeState().sample(k);
}

bool StandardInstrument::wideCopies() noexcept {
#if defined(VANTRO_WIDE_COPIES)
    return hasAvx2 && wideCopiesOn.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void StandardInstrument::setWideCopies(bool on) noexcept {
#if defined(VANTRO_WIDE_COPIES)
    wideCopiesOn.store(on, std::memory_order_relaxed);
#else
    (void)on;
#endif
}

bool StandardInstrument::sixteenWide() noexcept {
#if defined(VANTRO_WIDE_COPIES)
    return hasAvx512 && sixteenWideOn.load(std::memory_order_relaxed) && wideCopies();
#else
    return false;
#endif
}

void StandardInstrument::setSixteenWide(bool on) noexcept {
#if defined(VANTRO_WIDE_COPIES)
    sixteenWideOn.store(on, std::memory_order_relaxed);
#else
    (void)on;
#endif
}

// Tape samples from..to (inclusive) into out.
void StandardInstrument::fillTape(std::int64_t from, std::int64_t to, float* out, bool vectorPath) noexcept {
    constexpr auto blockEnd = static_cast<std::int64_t>(BLOCK_SIZE) - 1;
    if (from < 0) {
        const std::int64_t last = std::min<std::int64_t>(to, -1);
        kernels::fillTapeOutside(tapeState(), from, static_cast<std::size_t>(last - from + 1), out,
                                 readWidth(vectorPath));
    }
    const std::int64_t inFirst = std::max<std::int64_t>(from, 0);
    const std::int64_t inLast = std::min<std::int64_t>(to, blockEnd);
    if (inFirst <= inLast)
        std::copy(buffers_->mono.begin() + inFirst, buffers_->mono.begin() + inLast + 1, out + (inFirst - from));
    if (to > blockEnd) {
        const std::int64_t begin = std::max<std::int64_t>(from, blockEnd + 1);
        kernels::fillTapeOutside(tapeState(), begin, static_cast<std::size_t>(to - begin + 1), out + (begin - from),
                                 readWidth(vectorPath));
    }
}

// Copy c reads the tape UNISON_DETUNE[c] times as fast as the note. With MIX
// the copies go straight into the voice's left and right (addUnisonMix);
// otherwise into the instance's unison blocks.
template <bool MIX>
void StandardInstrument::renderCopies(const float* mono, float* left, float* right, bool vectorPath) noexcept {
    constexpr std::size_t COPIES = UNISON_DETUNE.size();
    float* scratch = tapeScratch.samples;
    kernels::TapeLayout layout;
    kernels::layTape(layout, unisonPositions_, UNISON_DETUNE, scratch,
                     [&](std::int64_t from, std::int64_t to, float* out) { fillTape(from, to, out, vectorPath); });
    std::array<float, COPIES> drift{};
    for (std::size_t c = 0; c < COPIES; ++c) drift[c] = UNISON_DETUNE[c] - 1.0f;
    // A point outside its copy's stretch (no MIDI note gets there) reads the
    // tape directly.
    const auto point = [&](std::size_t c, float x) {
        const std::int32_t e = toInt32(x);
        const float g = x - static_cast<float>(e);
        const std::int64_t at = static_cast<std::int64_t>(e) - layout.first[c];
        if (at >= 0 && at + 1 < layout.length[c]) {
            const float* tape = scratch + layout.offset[c] + at;
            return tape[1] * g + tape[0] * (1.0f - g);
        }
        return tapeSample(static_cast<std::int64_t>(e) + 1) * g + tapeSample(e) * (1.0f - g);
    };
    UnisonBlocks& out = buffers_->unison;
    float* const copies[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    const kernels::CopyBlock block{{scratch, layout.first.data(), layout.length.data(), layout.offset.data()},
                                   unisonPositions_.data(),
                                   drift.data(),
                                   mono,
                                   left,
                                   right,
                                   copies};
    const Width width = !vectorPath ? Width::ONE : sixteenWide() ? Width::SIXTEEN : readWidth(true);
    kernels::copies<MIX>(block, width, point);
    // One period on or back at most, so the copy never drifts away.
    const float period = 4096.0f / phaseIncrement_;
    for (float& p : unisonPositions_) {
        if (p >= period)
            p = p - period;
        else if (p <= -period)
            p = p + period;
    }
}

const UnisonBlocks& StandardInstrument::getUnisonBuffers(bool vectorPath) noexcept {
    if (!buffers_ || rendered_ == NoteState::OFF) return silentUnison();
    renderCopies<false>(nullptr, nullptr, nullptr, vectorPath);
    return buffers_->unison;
}

void StandardInstrument::addUnisonMix(const Block& mono, Block& left, Block& right, bool vectorPath) noexcept {
    if (!buffers_ || rendered_ == NoteState::OFF) {
        engine::addUnisonMix(mono, silentUnison(), left, right, vectorPath);
        return;
    }
    renderCopies<true>(mono.data(), left.data(), right.data(), vectorPath);
}

}  // namespace engine::Instrument
