#include "engine/Instrument/StandardInstrument.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/VoiceEffect.hpp"

namespace engine::Instrument {

using engine::StandardInstrumentConstruction::powf32;
using engine::StandardInstrumentConstruction::toInt32;

namespace {
// The stretch of tape one unison copy reads in a block: 1,024 samples at
// up to 1.0058 times the note's speed, plus the two ends.
constexpr std::size_t TAPE_CAPACITY = 1040;
constexpr std::int32_t PHASE_MASK = static_cast<std::int32_t>(FRAME_SIZE) - 1;
constexpr float FRAME_LENGTH = static_cast<float>(FRAME_SIZE);
constexpr float STEP_PER_SAMPLE = 1.0f / static_cast<float>(StandardInstrument::SAMPLES_PER_IMAGE_FRAME);
constexpr float CROSSFADE_FRAMES = 16.0f;
}  // namespace

struct StandardInstrument::Buffers {
    Frame releaseSnapshot{};
    Block mono{};
    UnisonBlocks unison{};
    // Scratch of a single call: where each sample reads the image, and the
    // stretch of tape a unison copy reads.
    std::array<float, TAPE_CAPACITY> phases{};
    std::array<float, TAPE_CAPACITY> positions{};
    std::array<std::array<float, TAPE_CAPACITY>, 4> tapes{};
};

namespace {

SharedFrameImage orEmpty(SharedFrameImage image) {
    return image ? std::move(image) : std::make_shared<const FrameImage>();
}

bool holdsFrames(const FrameImage& image) {
    return !image.empty() && std::none_of(image.begin(), image.end(), [](const FramePtr& f) { return !f; });
}

std::int32_t clampIndex(std::int32_t i, std::int32_t n) noexcept { return std::clamp(i, 0, n - 1); }

// phase + increment, floating remainder 4,096. Below 8,192 the subtraction is
// exact (Sterbenz) and equals the remainder.
float wrapPhase(float x) noexcept {
    if (x >= FRAME_LENGTH) x = x < 2.0f * FRAME_LENGTH ? x - FRAME_LENGTH : std::fmod(x, FRAME_LENGTH);
    return x;
}

// Floating remainder by 4,096 (sign of x). Scaling by a power of two and
// subtracting a multiple of 4,096 are exact below 2^30, so this equals fmod.
float remainderOfFrame(float x) noexcept {
    if (std::fabs(x) < 1073741824.0f) {
        const auto whole = static_cast<float>(static_cast<std::int32_t>(x * (1.0f / FRAME_LENGTH)));
        return x - whole * FRAME_LENGTH;
    }
    return std::fmod(x, FRAME_LENGTH);
}

// Floating remainder by a frame count n >= 1 (sign of x). Within two
// lengths of 0 one subtraction or addition is exact (Sterbenz) and equals it.
float remainderOfFrames(float x, float n) noexcept {
    if (x >= 0.0f) {
        if (x < n + n) return x >= n ? x - n : x;
    } else if (x > -(n + n)) {
        return x <= -n ? x + n : x;
    }
    return std::fmod(x, n);
}

// Which frame follows frame i: in the hold image while holding, frame 0
// follows the last; otherwise the last frame repeats.
std::int32_t nextFrame(std::int32_t i, std::int32_t n, bool loop) noexcept {
    return loop ? (i + 1 == n ? 0 : i + 1) : std::min(i + 1, n - 1);
}

// Image sample at frame position x and phase y: linear between neighbouring
// samples of a frame, then between neighbouring frames. With `crossfade`,
// positions below 16 blend from that frozen frame (weight 1 - x/16) into the
// image. Indexes are clamped or masked, so no x or y reads outside the image.
float sampleAt(const FrameImage& image, bool loop, const Frame* crossfade, float y, float x) noexcept {
    const auto n = static_cast<std::int32_t>(image.size());
    const std::int32_t whole = toInt32(x);
    const std::int32_t i = clampIndex(whole, n);
    const std::int32_t j = nextFrame(i, n, loop);
    const std::int32_t truncated = toInt32(y);
    const std::int32_t p = truncated & PHASE_MASK;
    const std::int32_t p1 = (p + 1) & PHASE_MASK;
    // Both stay far below 2^31 here, so subtracting the truncated value is
    // the floating remainder by 1.
    const float fp = y - static_cast<float>(truncated);
    const float fi = x - static_cast<float>(whole);
    const float* a = image[static_cast<std::size_t>(i)]->data();
    const float* b = image[static_cast<std::size_t>(j)]->data();
    const float va = (1.0f - fp) * a[p] + fp * a[p1];
    const float vb = (1.0f - fp) * b[p] + fp * b[p1];
    float v = (1.0f - fi) * va + fi * vb;
    if (crossfade != nullptr && x < CROSSFADE_FRAMES) {
        const float w = x * 0.0625f;
        const float frozen = (1.0f - fp) * (*crossfade)[static_cast<std::size_t>(p)] +
                             fp * (*crossfade)[static_cast<std::size_t>(p1)];
        v = w * v + (1.0f - w) * frozen;
    }
    return v;
}

#if defined(__SSE2__)
// toInt32 of four floats: truncation, NaN to 0, saturation at the limits.
inline __m128i toInt32x4(__m128 x) noexcept {
    const __m128i t = _mm_cvttps_epi32(x);  // NaN and out of range give INT_MIN
    const __m128 isNaN = _mm_cmpunord_ps(x, x);
    const __m128 high = _mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f));
    return _mm_xor_si128(_mm_andnot_si128(_mm_castps_si128(isNaN), t), _mm_castps_si128(high));
}
#endif

#if defined(__SSE2__)
// sampleAt for four points at once: the same operations in the same order,
// so the same bits. Remembers the last frame pair it looked up.
class ImageReader4 {
public:
    ImageReader4(const FrameImage& image, bool loop, const Frame* crossfade) noexcept
        : image_(image), n_(static_cast<std::int32_t>(image.size())), loop_(loop), crossfade_(crossfade) {}

    __m128 read(__m128 y, __m128 x) noexcept {
        const __m128i ty = toInt32x4(y);
        const __m128i tx = toInt32x4(x);
        const __m128 fp = _mm_sub_ps(y, _mm_cvtepi32_ps(ty));
        const __m128 fi = _mm_sub_ps(x, _mm_cvtepi32_ps(tx));
        const __m128i last = _mm_set1_epi32(n_ - 1);
        __m128i i = _mm_andnot_si128(_mm_cmplt_epi32(tx, _mm_setzero_si128()), tx);
        const __m128i above = _mm_cmpgt_epi32(i, last);
        i = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, i));
        const __m128i mask = _mm_set1_epi32(PHASE_MASK);
        const __m128i p = _mm_and_si128(ty, mask);
        alignas(16) std::int32_t is[4];
        alignas(16) std::int32_t ps[4];
        alignas(16) std::int32_t p1s[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(is), i);
        _mm_store_si128(reinterpret_cast<__m128i*>(ps), p);
        _mm_store_si128(reinterpret_cast<__m128i*>(p1s), _mm_and_si128(_mm_add_epi32(p, _mm_set1_epi32(1)), mask));
        const float* fa[4];
        const float* fb[4];
        for (int l = 0; l < 4; ++l) {
            if (is[l] != cachedI_) {
                cachedI_ = is[l];
                a_ = image_[static_cast<std::size_t>(cachedI_)]->data();
                b_ = image_[static_cast<std::size_t>(nextFrame(cachedI_, n_, loop_))]->data();
            }
            fa[l] = a_;
            fb[l] = b_;
        }
        // Built in registers: scalar stores read back as one vector would stall.
        const __m128 a0 = _mm_setr_ps(fa[0][ps[0]], fa[1][ps[1]], fa[2][ps[2]], fa[3][ps[3]]);
        const __m128 a1 = _mm_setr_ps(fa[0][p1s[0]], fa[1][p1s[1]], fa[2][p1s[2]], fa[3][p1s[3]]);
        const __m128 b0 = _mm_setr_ps(fb[0][ps[0]], fb[1][ps[1]], fb[2][ps[2]], fb[3][ps[3]]);
        const __m128 b1 = _mm_setr_ps(fb[0][p1s[0]], fb[1][p1s[1]], fb[2][p1s[2]], fb[3][p1s[3]]);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 rest = _mm_sub_ps(one, fp);
        const __m128 va = _mm_add_ps(_mm_mul_ps(rest, a0), _mm_mul_ps(fp, a1));
        const __m128 vb = _mm_add_ps(_mm_mul_ps(rest, b0), _mm_mul_ps(fp, b1));
        __m128 v = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, fi), va), _mm_mul_ps(fi, vb));
        if (crossfade_ != nullptr) {
            const __m128 fading = _mm_cmplt_ps(x, _mm_set1_ps(CROSSFADE_FRAMES));
            if (_mm_movemask_ps(fading) != 0) {
                const float* s = crossfade_->data();
                const __m128 s0 = _mm_setr_ps(s[ps[0]], s[ps[1]], s[ps[2]], s[ps[3]]);
                const __m128 s1 = _mm_setr_ps(s[p1s[0]], s[p1s[1]], s[p1s[2]], s[p1s[3]]);
                const __m128 frozen = _mm_add_ps(_mm_mul_ps(rest, s0), _mm_mul_ps(fp, s1));
                const __m128 w = _mm_mul_ps(x, _mm_set1_ps(0.0625f));
                const __m128 blended = _mm_add_ps(_mm_mul_ps(w, v), _mm_mul_ps(_mm_sub_ps(one, w), frozen));
                v = _mm_or_ps(_mm_and_ps(fading, blended), _mm_andnot_ps(fading, v));
            }
        }
        return v;
    }

private:
    const FrameImage& image_;
    std::int32_t n_;
    bool loop_;
    const Frame* crossfade_;
    std::int32_t cachedI_ = -1;
    const float* a_ = nullptr;
    const float* b_ = nullptr;
};
#endif

// sampleAt for `count` points, four at a time on the vector path where the
// processor allows.
void sampleImage(const FrameImage& image, bool loop, const Frame* crossfade, const float* phases,
                 const float* positions, float* out, std::size_t count, bool vectorPath) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    if (vectorPath) {
        ImageReader4 reader(image, loop, crossfade);
        for (; k + 4 <= count; k += 4)
            _mm_storeu_ps(out + k, reader.read(_mm_loadu_ps(phases + k), _mm_loadu_ps(positions + k)));
    }
#else
    (void)vectorPath;
#endif
    for (; k < count; ++k) out[k] = sampleAt(image, loop, crossfade, phases[k], positions[k]);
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
        copyScalarPlayStateFrom(other);
    }
    return *this;
}

StandardInstrument::~StandardInstrument() = default;

void StandardInstrument::copyPlayStateFrom(const StandardInstrument& other) {
    buffers_ = other.buffers_ ? std::make_unique<Buffers>(*other.buffers_) : nullptr;
    copyScalarPlayStateFrom(other);
}

void StandardInstrument::copyScalarPlayStateFrom(const StandardInstrument& other) {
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
    const float x = imagePosition_;  // at least 0 and far below 2^31
    const std::int32_t f = std::max(toInt32(x), 0);
    const float t = x - static_cast<float>(f);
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

// Each sample's phase and position round from the last one's, so they are
// stepped one at a time first; the image reads then go four at a time on the
// vector path.
template <NoteState S>
void StandardInstrument::renderBlock(float* out, bool vectorPath) noexcept {
    const float step = STEP_PER_SAMPLE * blockSpeed_;
    const float holdLength = static_cast<float>(holdFrameCount_);
    const float exitLast = static_cast<float>(std::max(exitFrameCount - 1, 0));
    const float increment = phaseIncrement_;
    float* phases = buffers_->phases.data();
    float* positions = buffers_->positions.data();
    float phase = phase_;
    float position = imagePosition_;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        phases[k] = phase;
        positions[k] = position;
        phase = wrapPhase(phase + increment);
        position = position + step;
        if constexpr (S == NoteState::HOLD) {
            if (position >= holdLength) position = remainderOfFrames(position, holdLength);
        }
        if constexpr (S == NoteState::EXIT) position = position < exitLast ? position : exitLast;
    }
    phase_ = phase;
    imagePosition_ = position;
    sampleImage(imageOf(S), S == NoteState::HOLD, S == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr,
                phases, positions, out, BLOCK_SIZE, vectorPath);
}

const FrameImage& StandardInstrument::imageOf(NoteState state) const noexcept {
    return state == NoteState::ONSET  ? *onsetFrames
           : state == NoteState::HOLD ? *holdFrames
                                      : *exitFrames;
}

const Block& StandardInstrument::getMonoBuffer(bool vectorPath) noexcept {
    if (!buffers_) return silentBlock();
    settleBlockStart();
    float* out = buffers_->mono.data();
    switch (rendered_) {
        case NoteState::OFF: buffers_->mono.fill(0.0f); break;
        case NoteState::ONSET: renderBlock<NoteState::ONSET>(out, vectorPath); break;
        case NoteState::HOLD: renderBlock<NoteState::HOLD>(out, vectorPath); break;
        case NoteState::EXIT: renderBlock<NoteState::EXIT>(out, vectorPath); break;
    }
    return buffers_->mono;
}

// The note's own output as a continuous signal, indexed in output samples from
// the start of the block just rendered. Outside the block it is computed
// afresh from the image at the phase and position the note had (or will
// have) there, without moving the instance.
struct StandardInstrument::TapeState {
    NoteState state;
    float phase;
    float increment;
    float position;
    float speed;
    float onsetLast;
    float holdLength;
    float exitLast;

    // k < 0: 1,024 - k samples back from the end of the block.
    void before(std::int64_t k, float& y, float& x) const noexcept {
        const auto back = static_cast<float>(static_cast<std::int64_t>(BLOCK_SIZE) - k);
        y = remainderOfFrame(phase - increment * back);
        if (y < 0.0f) y += FRAME_LENGTH;
        x = position - (back / 750.0f) * speed;
        if (state == NoteState::HOLD)
            x = remainderOfFrames(remainderOfFrames(x, holdLength) + holdLength, holdLength);
        else if (!(x >= 0.0f))
            x = 0.0f;
    }

    // k > 1,023: k - 1,024 samples ahead of the end of the block.
    void after(std::int64_t k, float& y, float& x) const noexcept {
        const auto ahead = static_cast<float>(k - static_cast<std::int64_t>(BLOCK_SIZE));
        y = remainderOfFrame(increment * ahead + phase);
        x = (ahead / 750.0f) * speed + position;
        switch (state) {
            case NoteState::OFF: x = 0.0f; break;
            case NoteState::ONSET: x = std::min(onsetLast, x); break;
            case NoteState::HOLD: x = remainderOfFrames(x, holdLength); break;
            case NoteState::EXIT: x = std::min(exitLast, x); break;
        }
    }
};

StandardInstrument::TapeState StandardInstrument::tapeState() const noexcept {
    return {rendered_,
            phase_,
            phaseIncrement_,
            imagePosition_,
            blockSpeed_,
            static_cast<float>(onsetFrameCount - 1),
            static_cast<float>(holdFrameCount_),
            static_cast<float>(exitFrameCount - 1)};
}

float StandardInstrument::tapeSample(std::int64_t k) const noexcept {
    if (k >= 0 && k < static_cast<std::int64_t>(BLOCK_SIZE)) return buffers_->mono[static_cast<std::size_t>(k)];
    const TapeState tape = tapeState();
    float y;
    float x;
    if (k < 0)
        tape.before(k, y, x);
    else
        tape.after(k, y, x);
    return sampleAt(imageOf(rendered_), rendered_ == NoteState::HOLD,
                    rendered_ == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr, y, x);
}

// Tape samples from..to (inclusive, at most TAPE_CAPACITY of them) into out.
void StandardInstrument::fillTape(std::int64_t from, std::int64_t to, float* out, bool vectorPath) noexcept {
    constexpr auto blockEnd = static_cast<std::int64_t>(BLOCK_SIZE) - 1;
    const TapeState tape = tapeState();
    const FrameImage& image = imageOf(rendered_);
    const bool loop = rendered_ == NoteState::HOLD;
    const Frame* crossfade = rendered_ == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr;
    float* phases = buffers_->phases.data();
    float* positions = buffers_->positions.data();
    if (from < 0) {
        const std::int64_t last = std::min<std::int64_t>(to, -1);
        const auto count = static_cast<std::size_t>(last - from + 1);
        for (std::size_t m = 0; m < count; ++m) tape.before(from + static_cast<std::int64_t>(m), phases[m], positions[m]);
        sampleImage(image, loop, crossfade, phases, positions, out, count, vectorPath);
    }
    const std::int64_t inFirst = std::max<std::int64_t>(from, 0);
    const std::int64_t inLast = std::min<std::int64_t>(to, blockEnd);
    if (inFirst <= inLast)
        std::copy(buffers_->mono.begin() + inFirst, buffers_->mono.begin() + inLast + 1, out + (inFirst - from));
    if (to > blockEnd) {
        const std::int64_t begin = std::max<std::int64_t>(from, blockEnd + 1);
        const auto count = static_cast<std::size_t>(to - begin + 1);
        for (std::size_t m = 0; m < count; ++m) tape.after(begin + static_cast<std::int64_t>(m), phases[m], positions[m]);
        sampleImage(image, loop, crossfade, phases, positions, out + (begin - from), count, vectorPath);
    }
}

// Copy c reads the tape UNISON_DETUNE[c] times as fast as the note,
// interpolating between the two tape samples around each point. Each copy's
// stretch of tape is computed once per block; on the vector path the four
// copies then step together, one lane each.
const UnisonBlocks& StandardInstrument::getUnisonBuffers(bool vectorPath) noexcept {
    if (!buffers_ || rendered_ == NoteState::OFF) return silentUnison();
    constexpr std::size_t COPIES = UNISON_DETUNE.size();
    std::array<std::int32_t, COPIES> first{};
    std::array<std::int32_t, COPIES> length{};
    std::array<float, COPIES> drift{};
    for (std::size_t c = 0; c < COPIES; ++c) {
        drift[c] = UNISON_DETUNE[c] - 1.0f;
        // From the copy's first point to its last, widened for the rounding
        // of the 1,024 steps of its offset.
        const auto from = static_cast<double>(unisonPositions_[c]);
        const double to = 1023.0 + from + 1023.0 * static_cast<double>(drift[c]);
        if (std::fabs(from) < 1e9 && std::fabs(to) < 1e9) {
            const auto low = static_cast<std::int64_t>(std::floor(std::min(from, to))) - 2;
            const auto count = static_cast<std::int64_t>(std::floor(std::max(from, to))) + 4 - low;
            if (count <= static_cast<std::int64_t>(TAPE_CAPACITY)) {
                first[c] = static_cast<std::int32_t>(low);
                length[c] = static_cast<std::int32_t>(count);
                fillTape(low, low + count - 1, buffers_->tapes[c].data(), vectorPath);
            }
        }
    }
    // A point outside its copy's stretch (no MIDI note gets there) reads the
    // tape directly.
    const auto point = [&](std::size_t c, float x) {
        const std::int32_t e = toInt32(x);
        const float g = x - static_cast<float>(e);
        const std::int64_t at = static_cast<std::int64_t>(e) - first[c];
        const float* tape = buffers_->tapes[c].data();
        if (at >= 0 && at + 1 < length[c]) return tape[at + 1] * g + tape[at] * (1.0f - g);
        return tapeSample(static_cast<std::int64_t>(e) + 1) * g + tapeSample(e) * (1.0f - g);
    };
    UnisonBlocks& out = buffers_->unison;
    std::size_t j = 0;
#if defined(__SSE2__)
    if (vectorPath) {
        __m128 r = _mm_loadu_ps(unisonPositions_.data());
        const __m128 step = _mm_loadu_ps(drift.data());
        const __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first.data()));
        const __m128i lastStarts = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(length.data())),
                                                 _mm_set1_epi32(1));
        const __m128 one = _mm_set1_ps(1.0f);
        const float* t0 = buffers_->tapes[0].data();
        const float* t1 = buffers_->tapes[1].data();
        const float* t2 = buffers_->tapes[2].data();
        const float* t3 = buffers_->tapes[3].data();
        alignas(16) std::int32_t at[4];
        alignas(16) float xs[4];
        for (; j < BLOCK_SIZE; ++j) {
            const __m128 x = _mm_add_ps(_mm_set1_ps(static_cast<float>(j)), r);
            const __m128i e = toInt32x4(x);
            const __m128 g = _mm_sub_ps(x, _mm_cvtepi32_ps(e));
            const __m128i offset = _mm_sub_epi32(e, firsts);
            const __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(offset, _mm_set1_epi32(-1)),
                                                 _mm_cmplt_epi32(offset, lastStarts));
            __m128 v;
            if (_mm_movemask_epi8(inside) == 0xFFFF) {
                _mm_store_si128(reinterpret_cast<__m128i*>(at), offset);
                const __m128 before = _mm_setr_ps(t0[at[0]], t1[at[1]], t2[at[2]], t3[at[3]]);
                const __m128 after = _mm_setr_ps(t0[at[0] + 1], t1[at[1] + 1], t2[at[2] + 1], t3[at[3] + 1]);
                v = _mm_add_ps(_mm_mul_ps(after, g), _mm_mul_ps(before, _mm_sub_ps(one, g)));
            } else {
                _mm_store_ps(xs, x);
                v = _mm_setr_ps(point(0, xs[0]), point(1, xs[1]), point(2, xs[2]), point(3, xs[3]));
            }
            out[0][j] = _mm_cvtss_f32(v);
            out[1][j] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
            out[2][j] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2)));
            out[3][j] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
            r = _mm_add_ps(r, step);
        }
        _mm_storeu_ps(unisonPositions_.data(), r);
    } else
#endif
    {
        for (std::size_t c = 0; c < COPIES; ++c) {
            float r = unisonPositions_[c];
            for (j = 0; j < BLOCK_SIZE; ++j) {
                out[c][j] = point(c, static_cast<float>(j) + r);
                r = r + drift[c];
            }
            unisonPositions_[c] = r;
        }
    }
    // One period on or back at most, so the copy never drifts away.
    const float period = 4096.0f / phaseIncrement_;
    for (float& r : unisonPositions_) {
        if (r >= period)
            r = r - period;
        else if (r <= -period)
            r = r + period;
    }
    return buffers_->unison;
}

}  // namespace engine::Instrument
