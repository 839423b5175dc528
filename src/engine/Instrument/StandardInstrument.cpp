#include "engine/Instrument/StandardInstrument.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
// GCC 12's AVX-512 header leaves its "undefined" vectors uninitialised on
// purpose and warns about them wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "engine/BufferHelpers.hpp"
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
    // Scratch of a single call: where each sample reads the image.
    std::array<float, BLOCK_SIZE> phases{};
    std::array<float, BLOCK_SIZE> positions{};
};

namespace {
// The tape the unison copies of one note read in a block, shared by every
// note a thread renders (one note at a time): when the four copies' stretches
// fit together, the union of them, each tape sample computed once; otherwise
// one stretch of TAPE_CAPACITY per copy.
constexpr std::size_t SHARED_TAPE_CAPACITY = 8192;
static_assert(SHARED_TAPE_CAPACITY >= 4 * TAPE_CAPACITY);
struct TapeScratch {
    float samples[SHARED_TAPE_CAPACITY];
};
thread_local TapeScratch tapeScratch;  // trivial: no construction on first use
}  // namespace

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
// Transposes four vectors of four.
inline void transpose4(__m128& a, __m128& b, __m128& c, __m128& d) noexcept { _MM_TRANSPOSE4_PS(a, b, c, d); }

// toInt32 of four floats: truncation, NaN to 0, saturation at the limits.
inline __m128i toInt32x4(__m128 x) noexcept {
    const __m128i t = _mm_cvttps_epi32(x);  // NaN and out of range give INT_MIN
    const __m128 isNaN = _mm_cmpunord_ps(x, x);
    const __m128 high = _mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f));
    return _mm_xor_si128(_mm_andnot_si128(_mm_castps_si128(isNaN), t), _mm_castps_si128(high));
}
#endif

#if defined(__SSE2__) && defined(__x86_64__)
#define VANTRO_WIDE_COPIES 1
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

#if defined(__SSE2__)
// sampleAt for four points at once: the same operations in the same order,
// so the same bits. Remembers the last frame pair it looked up.
class ImageReader4 {
public:
    ImageReader4(const FrameImage& image, bool loop, const Frame* crossfade) noexcept
        : image_(image), n_(static_cast<std::int32_t>(image.size())), loop_(loop), crossfade_(crossfade) {}

    __attribute__((always_inline)) __m128 read(__m128 y, __m128 x) noexcept {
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
        __m128 a0;
        __m128 a1;
        __m128 b0;
        __m128 b1;
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(p, mask)) == 0) {
            // No lane at the frame's last sample: each pair of neighbours
            // comes with one load.
            pairs(fa, ps, a0, a1);
            pairs(fb, ps, b0, b1);
        } else {
            // Built in registers: scalar stores read back as one vector would stall.
            a0 = _mm_setr_ps(fa[0][ps[0]], fa[1][ps[1]], fa[2][ps[2]], fa[3][ps[3]]);
            a1 = _mm_setr_ps(fa[0][p1s[0]], fa[1][p1s[1]], fa[2][p1s[2]], fa[3][p1s[3]]);
            b0 = _mm_setr_ps(fb[0][ps[0]], fb[1][ps[1]], fb[2][ps[2]], fb[3][ps[3]]);
            b1 = _mm_setr_ps(fb[0][p1s[0]], fb[1][p1s[1]], fb[2][p1s[2]], fb[3][p1s[3]]);
        }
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
    // frames[l][at[l]] into lane l of first and frames[l][at[l] + 1] into
    // lane l of second; every at[l] is below the frame's last sample.
    static void pairs(const float* const* frames, const std::int32_t* at, __m128& first, __m128& second) noexcept {
        const auto pair = [&](std::size_t l) {
            return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[l] + at[l])));
        };
        const __m128 low = _mm_movelh_ps(pair(0), pair(1));
        const __m128 high = _mm_movelh_ps(pair(2), pair(3));
        first = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }

    const FrameImage& image_;
    std::int32_t n_;
    bool loop_;
    const Frame* crossfade_;
    std::int32_t cachedI_ = -1;
    const float* a_ = nullptr;
    const float* b_ = nullptr;
};
#endif

#if defined(VANTRO_WIDE_COPIES)
#define VANTRO_AVX2 __attribute__((target("avx2")))
#define VANTRO_AVX512 __attribute__((target("avx512f,avx2")))

// toInt32 of eight floats, as toInt32x4, except that NaN gives INT_MIN
// rather than 0: the image reads take either to frame 0 and phase 0, and
// their fractions are NaN either way.
VANTRO_AVX2 inline __m256i toInt32x8(__m256 x) noexcept {
    const __m256i t = _mm256_cvttps_epi32(x);  // NaN and out of range give INT_MIN
    const __m256 high = _mm256_cmp_ps(x, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
    return _mm256_xor_si256(t, _mm256_castps_si256(high));
}

// sampleAt for eight points at once, as ImageReader4. Where the eight points
// read one frame pair (all but the rare lane group that crosses into the next
// frame) the two frames are read without looking up each lane's frame.
class ImageReader8 {
public:
    ImageReader8(const FrameImage& image, bool loop, const Frame* crossfade) noexcept
        : image_(image), n_(static_cast<std::int32_t>(image.size())), loop_(loop), crossfade_(crossfade) {}

    VANTRO_AVX2 __attribute__((always_inline)) __m256 read(__m256 y, __m256 x) noexcept {
        const __m256i ty = toInt32x8(y);
        const __m256i tx = toInt32x8(x);
        const __m256 fp = _mm256_sub_ps(y, _mm256_cvtepi32_ps(ty));
        const __m256 fi = _mm256_sub_ps(x, _mm256_cvtepi32_ps(tx));
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(tx, _mm256_setzero_si256()), _mm256_set1_epi32(n_ - 1));
        const __m256i mask = _mm256_set1_epi32(PHASE_MASK);
        const __m256i p = _mm256_and_si256(ty, mask);
        const __m256i p1 = _mm256_and_si256(_mm256_add_epi32(p, _mm256_set1_epi32(1)), mask);
        const std::int32_t i0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(i));
        __m256 a0;
        __m256 a1;
        __m256 b0;
        __m256 b1;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(i, _mm256_set1_epi32(i0))) == -1) {
            if (i0 != cachedI_) {
                cachedI_ = i0;
                a_ = image_[static_cast<std::size_t>(i0)]->data();
                b_ = image_[static_cast<std::size_t>(nextFrame(i0, n_, loop_))]->data();
            }
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(p, mask)) == 0) {
                // No lane at the frame's last sample: each pair of neighbours
                // comes with one 64-bit load (faster here than gathers).
                pairs(a_, p, a0, a1);
                pairs(b_, p, b0, b1);
            } else {
                a0 = _mm256_i32gather_ps(a_, p, 4);
                a1 = _mm256_i32gather_ps(a_, p1, 4);
                b0 = _mm256_i32gather_ps(b_, p, 4);
                b1 = _mm256_i32gather_ps(b_, p1, 4);
            }
        } else {
            alignas(32) std::int32_t is[8];
            alignas(32) std::int32_t ps[8];
            alignas(32) std::int32_t p1s[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(is), i);
            _mm256_store_si256(reinterpret_cast<__m256i*>(ps), p);
            _mm256_store_si256(reinterpret_cast<__m256i*>(p1s), p1);
            alignas(32) float v[4][8];
            for (int l = 0; l < 8; ++l) {
                const float* fa = image_[static_cast<std::size_t>(is[l])]->data();
                const float* fb = image_[static_cast<std::size_t>(nextFrame(is[l], n_, loop_))]->data();
                v[0][l] = fa[ps[l]];
                v[1][l] = fa[p1s[l]];
                v[2][l] = fb[ps[l]];
                v[3][l] = fb[p1s[l]];
            }
            a0 = _mm256_load_ps(v[0]);
            a1 = _mm256_load_ps(v[1]);
            b0 = _mm256_load_ps(v[2]);
            b1 = _mm256_load_ps(v[3]);
        }
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 rest = _mm256_sub_ps(one, fp);
        const __m256 va = _mm256_add_ps(_mm256_mul_ps(rest, a0), _mm256_mul_ps(fp, a1));
        const __m256 vb = _mm256_add_ps(_mm256_mul_ps(rest, b0), _mm256_mul_ps(fp, b1));
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, fi), va), _mm256_mul_ps(fi, vb));
        if (crossfade_ != nullptr) {
            const __m256 fading = _mm256_cmp_ps(x, _mm256_set1_ps(CROSSFADE_FRAMES), _CMP_LT_OQ);
            if (_mm256_movemask_ps(fading) != 0) {
                const float* s = crossfade_->data();
                const __m256 s0 = _mm256_i32gather_ps(s, p, 4);
                const __m256 s1 = _mm256_i32gather_ps(s, p1, 4);
                const __m256 frozen = _mm256_add_ps(_mm256_mul_ps(rest, s0), _mm256_mul_ps(fp, s1));
                const __m256 w = _mm256_mul_ps(x, _mm256_set1_ps(0.0625f));
                const __m256 blended = _mm256_add_ps(_mm256_mul_ps(w, v), _mm256_mul_ps(_mm256_sub_ps(one, w), frozen));
                v = _mm256_blendv_ps(v, blended, fading);
            }
        }
        return v;
    }

private:
    // frame[at[l]] into lane l of first and frame[at[l] + 1] into lane l of
    // second; every at[l] is below the frame's last sample.
    VANTRO_AVX2 static __attribute__((always_inline)) void pairs(const float* frame, __m256i at, __m256& first,
                                                               __m256& second) noexcept {
        alignas(32) std::int32_t ats[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ats), at);
        const auto two = [&](int l) __attribute__((always_inline)) {
            return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame + ats[l])))),
                                              reinterpret_cast<const double*>(frame + ats[l + 1])));
        };
        // Pairs 0 1 | 4 5 and 2 3 | 6 7, so that the in-lane shuffles give
        // lanes 0 to 7 in order.
        const __m256 low = _mm256_set_m128(two(4), two(0));
        const __m256 high = _mm256_set_m128(two(6), two(2));
        first = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }

    const FrameImage& image_;
    std::int32_t n_;
    bool loop_;
    const Frame* crossfade_;
    std::int32_t cachedI_ = -1;
    const float* a_ = nullptr;
    const float* b_ = nullptr;
};

// The image reads of sampleImage eight at a time; returns how many it did.
VANTRO_AVX2 std::size_t sampleImageEightWide(const FrameImage& image, bool loop, const Frame* crossfade,
                                             const float* phases, const float* positions, float* out,
                                             std::size_t count) noexcept {
    ImageReader8 reader(image, loop, crossfade);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        _mm256_storeu_ps(out + k, reader.read(_mm256_loadu_ps(phases + k), _mm256_loadu_ps(positions + k)));
    return k;
}
#endif

// sampleAt for `count` points, four or eight at a time on the vector path
// where the processor allows.
void sampleImage(const FrameImage& image, bool loop, const Frame* crossfade, const float* phases,
                 const float* positions, float* out, std::size_t count, bool vectorPath) noexcept {
    std::size_t k = 0;
#if defined(VANTRO_WIDE_COPIES)
    if (vectorPath && StandardInstrument::wideCopies())
        k = sampleImageEightWide(image, loop, crossfade, phases, positions, out, count);
#endif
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
      unisonPositions_(other.unisonPositions_),
      prepared_(other.prepared_) {}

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
    prepared_ = other.prepared_;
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
void StandardInstrument::renderBlock(float* out, bool stepped, bool vectorPath) noexcept {
    float* phases = buffers_->phases.data();
    float* positions = buffers_->positions.data();
    if (!stepped) {
    const float step = STEP_PER_SAMPLE * blockSpeed_;
    const float holdLength = static_cast<float>(holdFrameCount_);
    const float exitLast = static_cast<float>(std::max(exitFrameCount - 1, 0));
    const float increment = phaseIncrement_;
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
    }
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
    const bool phaseOk = phaseIncrement_ >= 0.0f && phaseIncrement_ < FRAME_LENGTH && phase_ >= 0.0f &&
                         phase_ < FRAME_LENGTH;
    const bool positionOk = imagePosition_ >= 0.0f && imagePosition_ < 1e30f && step >= 0.0f && step < 1.0f;
    if (rendered_ == NoteState::HOLD)
        return phaseOk && positionOk && imagePosition_ < static_cast<float>(holdFrameCount_);
    return phaseOk && positionOk && (rendered_ == NoteState::ONSET || rendered_ == NoteState::EXIT);
}

#if defined(VANTRO_WIDE_COPIES)
namespace {
// The lanes of stepChains: start values, per-lane constants, where each
// lane's phases and positions go; on return the start values hold the
// values after the block.
struct ChainLanes {
    float* phase;
    const float* increment;
    float* position;
    const float* step;
    const float* holdLength;
    const float* exitLast;
    float* const* phases;
    float* const* positions;
    std::size_t count;
};

// Transposes the four-by-four blocks of four vectors of eight, each half
// on its own.
VANTRO_AVX2 inline void transpose4x2(__m256* rows) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]);
    const __m256 t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]);
    const __m256 t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    rows[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    rows[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    rows[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    rows[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The chains of stepChains in V vectors of eight lanes, lane by lane the
// same arithmetic as the four-lane loop.
template <std::size_t V>
VANTRO_AVX2 void chainsEightWide(const ChainLanes& c) noexcept {
    __m256 phase[V];
    __m256 position[V];
    __m256 increment[V];
    __m256 step[V];
    __m256 hold[V];
    __m256 exit[V];
    for (std::size_t v = 0; v < V; ++v) {
        phase[v] = _mm256_load_ps(c.phase + 8 * v);
        position[v] = _mm256_load_ps(c.position + 8 * v);
        increment[v] = _mm256_load_ps(c.increment + 8 * v);
        step[v] = _mm256_load_ps(c.step + 8 * v);
        hold[v] = _mm256_load_ps(c.holdLength + 8 * v);
        exit[v] = _mm256_load_ps(c.exitLast + 8 * v);
    }
    const __m256 frame = _mm256_set1_ps(FRAME_LENGTH);
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < V; ++v) {
            __m256 p[4];
            __m256 x[4];
#pragma GCC unroll 4
            for (std::size_t s = 0; s < 4; ++s) {
                p[s] = phase[v];
                x[s] = position[v];
                phase[v] = _mm256_add_ps(phase[v], increment[v]);
                phase[v] = _mm256_sub_ps(phase[v], _mm256_and_ps(_mm256_cmp_ps(phase[v], frame, _CMP_GE_OQ), frame));
                position[v] = _mm256_add_ps(position[v], step[v]);
                position[v] =
                    _mm256_sub_ps(position[v], _mm256_and_ps(_mm256_cmp_ps(position[v], hold[v], _CMP_GE_OQ), hold[v]));
                position[v] = _mm256_min_ps(position[v], exit[v]);
            }
            // Turned around within each half: lane l's samples k..k+3 in
            // half l / 4 of vector l % 4.
            transpose4x2(p);
            transpose4x2(x);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < 8; ++l) {
                const std::size_t lane = 8 * v + l;
                if (lane >= c.count) break;
                const __m128 pl = l < 4 ? _mm256_castps256_ps128(p[l]) : _mm256_extractf128_ps(p[l - 4], 1);
                const __m128 xl = l < 4 ? _mm256_castps256_ps128(x[l]) : _mm256_extractf128_ps(x[l - 4], 1);
                _mm_storeu_ps(c.phases[lane] + k, pl);
                _mm_storeu_ps(c.positions[lane] + k, xl);
            }
        }
    }
    for (std::size_t v = 0; v < V; ++v) {
        _mm256_store_ps(c.phase + 8 * v, phase[v]);
        _mm256_store_ps(c.position + 8 * v, position[v]);
    }
}
}  // namespace
#endif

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

#if defined(__SSE2__)
// The per-sample loop of renderBlock for up to eight notes, in two vectors of
// four lanes (up to CHAIN_LANES, eight per vector, on the eight-wide path). A
// lane's hold length and last exit frame are infinite where its state has no
// wrap or clamp, which leaves the position as it is.
void StandardInstrument::stepChains(StandardInstrument* const* notes, std::size_t count) noexcept {
    constexpr std::size_t LANES = CHAIN_LANES;
    constexpr float NONE = std::numeric_limits<float>::infinity();
    alignas(32) std::array<float, LANES> phase{};
    alignas(32) std::array<float, LANES> increment{};
    alignas(32) std::array<float, LANES> position{};
    alignas(32) std::array<float, LANES> step{};
    alignas(32) std::array<float, LANES> holdLength{};
    alignas(32) std::array<float, LANES> exitLast{};
    std::array<float*, LANES> phases{};
    std::array<float*, LANES> positions{};
    for (std::size_t l = 0; l < LANES; ++l) {
        holdLength[l] = NONE;
        exitLast[l] = NONE;
        if (l >= count) continue;
        const StandardInstrument& n = *notes[l];
        phase[l] = n.phase_;
        increment[l] = n.phaseIncrement_;
        position[l] = n.imagePosition_;
        step[l] = STEP_PER_SAMPLE * n.blockSpeed_;
        if (n.rendered_ == NoteState::HOLD) holdLength[l] = static_cast<float>(n.holdFrameCount_);
        if (n.rendered_ == NoteState::EXIT) exitLast[l] = static_cast<float>(std::max(n.exitFrameCount - 1, 0));
        phases[l] = n.buffers_->phases.data();
        positions[l] = n.buffers_->positions.data();
    }
#if defined(VANTRO_WIDE_COPIES)
    if (count > 8 || wideCopies()) {
        const ChainLanes chains{phase.data(), increment.data(), position.data(), step.data(),
                                holdLength.data(), exitLast.data(), phases.data(), positions.data(), count};
        switch ((count + 7) / 8) {
            case 1: chainsEightWide<1>(chains); break;
            case 2: chainsEightWide<2>(chains); break;
            case 3: chainsEightWide<3>(chains); break;
            default: chainsEightWide<4>(chains); break;
        }
        for (std::size_t l = 0; l < count; ++l) {
            StandardInstrument& n = *notes[l];
            n.phase_ = phase[l];
            n.imagePosition_ = position[l];
            n.prepared_ = Prepared::STEPPED;
        }
        return;
    }
#endif
    __m128 phaseA = _mm_load_ps(phase.data());
    __m128 phaseB = _mm_load_ps(phase.data() + 4);
    __m128 positionA = _mm_load_ps(position.data());
    __m128 positionB = _mm_load_ps(position.data() + 4);
    const __m128 incrementA = _mm_load_ps(increment.data());
    const __m128 incrementB = _mm_load_ps(increment.data() + 4);
    const __m128 stepA = _mm_load_ps(step.data());
    const __m128 stepB = _mm_load_ps(step.data() + 4);
    const __m128 holdA = _mm_load_ps(holdLength.data());
    const __m128 holdB = _mm_load_ps(holdLength.data() + 4);
    const __m128 exitA = _mm_load_ps(exitLast.data());
    const __m128 exitB = _mm_load_ps(exitLast.data() + 4);
    const __m128 frame = _mm_set1_ps(FRAME_LENGTH);
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
        __m128 pa[4];
        __m128 pb[4];
        __m128 xa[4];
        __m128 xb[4];
        for (std::size_t s = 0; s < 4; ++s) {
            pa[s] = phaseA;
            pb[s] = phaseB;
            xa[s] = positionA;
            xb[s] = positionB;
            phaseA = _mm_add_ps(phaseA, incrementA);
            phaseB = _mm_add_ps(phaseB, incrementB);
            phaseA = _mm_sub_ps(phaseA, _mm_and_ps(_mm_cmpge_ps(phaseA, frame), frame));
            phaseB = _mm_sub_ps(phaseB, _mm_and_ps(_mm_cmpge_ps(phaseB, frame), frame));
            positionA = _mm_add_ps(positionA, stepA);
            positionB = _mm_add_ps(positionB, stepB);
            positionA = _mm_sub_ps(positionA, _mm_and_ps(_mm_cmpge_ps(positionA, holdA), holdA));
            positionB = _mm_sub_ps(positionB, _mm_and_ps(_mm_cmpge_ps(positionB, holdB), holdB));
            positionA = _mm_min_ps(positionA, exitA);
            positionB = _mm_min_ps(positionB, exitB);
        }
        // Turned around: one note per vector, samples k..k+3.
        transpose4(pa[0], pa[1], pa[2], pa[3]);
        transpose4(pb[0], pb[1], pb[2], pb[3]);
        transpose4(xa[0], xa[1], xa[2], xa[3]);
        transpose4(xb[0], xb[1], xb[2], xb[3]);
        for (std::size_t l = 0; l < count; ++l) {
            _mm_storeu_ps(phases[l] + k, l < 4 ? pa[l] : pb[l - 4]);
            _mm_storeu_ps(positions[l] + k, l < 4 ? xa[l] : xb[l - 4]);
        }
    }
    _mm_store_ps(phase.data(), phaseA);
    _mm_store_ps(phase.data() + 4, phaseB);
    _mm_store_ps(position.data(), positionA);
    _mm_store_ps(position.data() + 4, positionB);
    for (std::size_t l = 0; l < count; ++l) {
        StandardInstrument& n = *notes[l];
        n.phase_ = phase[l];
        n.imagePosition_ = position[l];
        n.prepared_ = Prepared::STEPPED;
    }
}
#endif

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

// Where each copy finds its stretch of tape in the scratch: tape index e is
// at offset + (e - first) while 0 <= e - first < length. A copy with length 0
// reads the tape directly.
struct StandardInstrument::TapeLayout {
    std::array<std::int64_t, 4> first{};
    std::array<std::int64_t, 4> length{};
    std::array<std::int64_t, 4> offset{};
};

namespace {

#if defined(__SSE2__)
// remainderOfFrame on four lanes; false when a lane needs fmod.
inline bool remainderOfFrame4(__m128 x, __m128& out) noexcept {
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    if (_mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(1073741824.0f))) != 0xF) return false;
    const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(1.0f / FRAME_LENGTH))));
    out = _mm_sub_ps(x, _mm_mul_ps(whole, _mm_set1_ps(FRAME_LENGTH)));
    return true;
}

// remainderOfFrames on four lanes, the same bits: within two lengths of 0 the
// same subtraction or addition; further out the exact remainder (x minus the
// truncated quotient times n, corrected where the rounded quotient came out
// one too far, with the sign of x), as fmod gives it. False when a lane is
// too large (or NaN) for that.
inline bool remainderOfFrames4(__m128 x, float length, __m128& out) noexcept {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 n = _mm_set1_ps(length);
    const __m128 twoN = _mm_set1_ps(length + length);
    const __m128 magnitude = _mm_andnot_ps(sign, x);
    if (_mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(4194304.0f))) != 0xF) return false;
    const __m128 zero = _mm_setzero_ps();
    const __m128 nonNegative = _mm_cmpge_ps(x, zero);
    const __m128 up = _mm_and_ps(nonNegative, _mm_cmplt_ps(x, twoN));
    const __m128 down = _mm_andnot_ps(nonNegative, _mm_cmpgt_ps(x, _mm_sub_ps(zero, twoN)));
    const __m128 upValue = _mm_sub_ps(x, _mm_and_ps(_mm_cmpge_ps(x, n), n));
    const __m128 downValue = _mm_add_ps(x, _mm_and_ps(_mm_cmple_ps(x, _mm_sub_ps(zero, n)), n));
    const __m128 near = _mm_or_ps(up, down);
    if (_mm_movemask_ps(near) == 0xF) {
        out = _mm_or_ps(_mm_and_ps(up, upValue), _mm_and_ps(down, downValue));
        return true;
    }
    const __m128 q = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_div_ps(x, n)));
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(q, n));
    r = _mm_add_ps(r, _mm_and_ps(_mm_and_ps(nonNegative, _mm_cmplt_ps(r, zero)), n));
    r = _mm_sub_ps(r, _mm_and_ps(_mm_andnot_ps(nonNegative, _mm_cmpgt_ps(r, zero)), n));
    r = _mm_or_ps(_mm_andnot_ps(sign, r), _mm_and_ps(sign, x));
    out = _mm_or_ps(_mm_or_ps(_mm_and_ps(up, upValue), _mm_and_ps(down, downValue)), _mm_andnot_ps(near, r));
    return true;
}
#endif

#if defined(VANTRO_WIDE_COPIES)
// remainderOfFrame4 on eight lanes.
VANTRO_AVX2 inline bool remainderOfFrame8(__m256 x, __m256& out) noexcept {
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(1073741824.0f), _CMP_LT_OQ)) != 0xFF) return false;
    const __m256 whole =
        _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(1.0f / FRAME_LENGTH))));
    out = _mm256_sub_ps(x, _mm256_mul_ps(whole, _mm256_set1_ps(FRAME_LENGTH)));
    return true;
}

// remainderOfFrames4 on eight lanes.
VANTRO_AVX2 inline bool remainderOfFrames8(__m256 x, float length, __m256& out) noexcept {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 n = _mm256_set1_ps(length);
    const __m256 twoN = _mm256_set1_ps(length + length);
    const __m256 magnitude = _mm256_andnot_ps(sign, x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(4194304.0f), _CMP_LT_OQ)) != 0xFF) return false;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 nonNegative = _mm256_cmp_ps(x, zero, _CMP_GE_OQ);
    const __m256 up = _mm256_and_ps(nonNegative, _mm256_cmp_ps(x, twoN, _CMP_LT_OQ));
    const __m256 down = _mm256_andnot_ps(nonNegative, _mm256_cmp_ps(x, _mm256_sub_ps(zero, twoN), _CMP_GT_OQ));
    const __m256 upValue = _mm256_sub_ps(x, _mm256_and_ps(_mm256_cmp_ps(x, n, _CMP_GE_OQ), n));
    const __m256 downValue = _mm256_add_ps(x, _mm256_and_ps(_mm256_cmp_ps(x, _mm256_sub_ps(zero, n), _CMP_LE_OQ), n));
    const __m256 near = _mm256_or_ps(up, down);
    const __m256 nearValue = _mm256_or_ps(_mm256_and_ps(up, upValue), _mm256_and_ps(down, downValue));
    if (_mm256_movemask_ps(near) == 0xFF) {
        out = nearValue;
        return true;
    }
    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_div_ps(x, n)));
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(q, n));
    r = _mm256_add_ps(r, _mm256_and_ps(_mm256_and_ps(nonNegative, _mm256_cmp_ps(r, zero, _CMP_LT_OQ)), n));
    r = _mm256_sub_ps(r, _mm256_and_ps(_mm256_andnot_ps(nonNegative, _mm256_cmp_ps(r, zero, _CMP_GT_OQ)), n));
    r = _mm256_or_ps(_mm256_andnot_ps(sign, r), _mm256_and_ps(sign, x));
    out = _mm256_or_ps(nearValue, _mm256_andnot_ps(near, r));
    return true;
}

// What fillTapeOutside needs of the note's play state.
struct OutsideTape {
    const FrameImage& image;
    const Frame* crossfade;
    NoteState state;
    float phase;
    float increment;
    float position;
    float speed;
    float onsetLast;
    float holdLength;
    float exitLast;
};

// The vector loop of fillTapeOutside eight samples at a time, lane by lane
// the same arithmetic. A group with a lane out of the fast remainders' range
// goes to `exact(k, out)`, which fills its eight samples. Returns how many
// samples it did (all of them).
template <typename Exact>
VANTRO_AVX2 std::size_t fillTapeOutsideEightWide(const OutsideTape& tape, std::int64_t from, std::size_t count,
                                                 float* out, Exact& exact) noexcept {
    const bool loop = tape.state == NoteState::HOLD;
    ImageReader8 reader(tape.image, loop, tape.crossfade);
    const bool before = from < 0;
    const __m256 phase = _mm256_set1_ps(tape.phase);
    const __m256 increment = _mm256_set1_ps(tape.increment);
    const __m256 position = _mm256_set1_ps(tape.position);
    const __m256 speed = _mm256_set1_ps(tape.speed);
    const __m256 perFrame = _mm256_set1_ps(750.0f);
    const __m256 frameLength = _mm256_set1_ps(FRAME_LENGTH);
    const __m256 zero = _mm256_setzero_ps();
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t m = 0;
    for (; m < count; m += 8) {
        const auto k = static_cast<std::int32_t>(from + static_cast<std::int64_t>(m));
        const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(k), steps);
        __m256 y = zero;
        __m256 x = zero;
        bool ok;
        if (before) {
            const __m256 back = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(BLOCK_SIZE), lanes));
            ok = remainderOfFrame8(_mm256_sub_ps(phase, _mm256_mul_ps(increment, back)), y);
            y = _mm256_add_ps(y, _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_LT_OQ), frameLength));
            x = _mm256_sub_ps(position, _mm256_mul_ps(_mm256_div_ps(back, perFrame), speed));
            if (loop) {
                const float n = tape.holdLength;
                ok = ok && remainderOfFrames8(x, n, x) && remainderOfFrames8(_mm256_add_ps(x, _mm256_set1_ps(n)), n, x);
            } else {
                x = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), x);
            }
        } else {
            const __m256 ahead = _mm256_cvtepi32_ps(_mm256_sub_epi32(lanes, _mm256_set1_epi32(BLOCK_SIZE)));
            ok = remainderOfFrame8(_mm256_add_ps(_mm256_mul_ps(increment, ahead), phase), y);
            x = _mm256_add_ps(_mm256_mul_ps(_mm256_div_ps(ahead, perFrame), speed), position);
            switch (tape.state) {
                case NoteState::OFF: x = zero; break;
                case NoteState::ONSET: x = _mm256_min_ps(x, _mm256_set1_ps(tape.onsetLast)); break;
                case NoteState::HOLD: ok = ok && remainderOfFrames8(x, tape.holdLength, x); break;
                case NoteState::EXIT: x = _mm256_min_ps(x, _mm256_set1_ps(tape.exitLast)); break;
            }
        }
        // The last group may be short: its lanes past the end are computed
        // (from the same formulas, reading inside the image) and dropped.
        const std::size_t n = std::min<std::size_t>(8, count - m);
        alignas(32) float tail[8];
        float* to = n == 8 ? out + m : tail;
        if (ok)
            _mm256_storeu_ps(to, reader.read(y, x));
        else
            exact(static_cast<std::int64_t>(k), to);
        if (n < 8) std::copy(tail, tail + n, out + m);
    }
    return count;
}


// Where the copies find their tape, for copiesEightWide.
struct CopyTape {
    const float* scratch;
    const std::int64_t* first;
    const std::int64_t* length;
    const std::int64_t* offset;
};

// One copy's stretch of tape: tape index e is at samples[e - first] while
// 0 <= e - first < length.
struct CopyStretch {
    const float* samples;
    std::int64_t first;
    std::int64_t length;
};

// Copy c's eight samples from j on; the four-wide copy of renderCopies
// twice over, lane by lane the same arithmetic.
template <typename Point>
__attribute__((target("avx2"), always_inline)) inline __m256 copyEight(const CopyStretch& t, std::size_t c, __m256 rc,
                                                                       __m256i js, __m256 jf, Point& point) noexcept {
    const __m256 x = _mm256_add_ps(jf, rc);
    const __m256i e = _mm256_cvttps_epi32(x);
    const __m256i shift = _mm256_sub_epi32(e, js);
    const __m256i same = _mm256_cmpeq_epi32(shift, _mm256_broadcastd_epi32(_mm256_castsi256_si128(shift)));
    const std::int64_t at = static_cast<std::int64_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(e))) - t.first;
    if (__builtin_expect(_mm256_movemask_epi8(same) == -1 && at >= 0 && at + 9 <= t.length, 1)) {
        const __m256 g = _mm256_sub_ps(x, _mm256_cvtepi32_ps(e));
        const float* tape = t.samples + at;
        return _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(tape + 1), g),
                             _mm256_mul_ps(_mm256_loadu_ps(tape), _mm256_sub_ps(_mm256_set1_ps(1.0f), g)));
    }
    // The offset crosses a whole sample within the eight: each lane reads one
    // sample before, at or after lane 0's neighbours.
    const __m256i delta = _mm256_sub_epi32(shift, _mm256_broadcastd_epi32(_mm256_castsi256_si128(shift)));
    const __m256i back = _mm256_cmpeq_epi32(delta, _mm256_set1_epi32(-1));
    const __m256i on = _mm256_cmpeq_epi32(delta, _mm256_set1_epi32(1));
    const __m256i known = _mm256_or_si256(_mm256_or_si256(back, on), same);
    if (_mm256_movemask_epi8(known) == -1 && at >= 1 && at + 10 <= t.length) {
        const __m256 g = _mm256_sub_ps(x, _mm256_cvtepi32_ps(e));
        const float* tape = t.samples + at;
        const __m256 before = _mm256_loadu_ps(tape - 1);
        const __m256 here = _mm256_loadu_ps(tape);
        const __m256 next = _mm256_loadu_ps(tape + 1);
        const __m256 after = _mm256_loadu_ps(tape + 2);
        const __m256 backs = _mm256_castsi256_ps(back);
        const __m256 ons = _mm256_castsi256_ps(on);
        const __m256 first = _mm256_blendv_ps(_mm256_blendv_ps(here, before, backs), next, ons);
        const __m256 second = _mm256_blendv_ps(_mm256_blendv_ps(next, here, backs), after, ons);
        return _mm256_add_ps(_mm256_mul_ps(second, g), _mm256_mul_ps(first, _mm256_sub_ps(_mm256_set1_ps(1.0f), g)));
    }
    alignas(32) float xs[8];
    _mm256_store_ps(xs, x);
    return _mm256_setr_ps(point(c, xs[0]), point(c, xs[1]), point(c, xs[2]), point(c, xs[3]), point(c, xs[4]),
                          point(c, xs[5]), point(c, xs[6]), point(c, xs[7]));
}

// Whether eight steps r + step, r + step + step, ... (rounded one by one)
// each add exactly `rounded` = (r + step) - r, lane by lane, so that the
// k-th of them is r + k * rounded; `eighth` is r + 8 * rounded (or the end
// of any other count of steps: sixteen on the sixteen-wide path). That holds
// where r and eighth lie strictly inside one binade [2^e, 2^(e+1)) of one
// sign: every point between has the spacing u = 2^(e-23) on both sides,
// r + step = (point + rounded) + (step - rounded) with |step - rounded|
// at most u/2, and short of u/2 (no tie, whose rounding would depend on the
// point) it rounds to point + rounded every time. k * rounded and the sums
// are then exact too. Binades near 0 (and NaN, infinities) are left to
// stepping one at a time.
VANTRO_AVX2 inline bool stepsUniformly(__m128 r, __m128 eighth, __m128 rounded, __m128 step) noexcept {
    const __m128i start = _mm_castps_si128(r);
    const __m128i end = _mm_castps_si128(eighth);
    const __m128i mantissa = _mm_set1_epi32(0x007FFFFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i sameBinade =
        _mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(start, end), _mm_set1_epi32(static_cast<std::int32_t>(0xFF800000u))),
                        zero);
    const __m128i onPowerOfTwo =
        _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(start, mantissa), zero), _mm_cmpeq_epi32(_mm_and_si128(end, mantissa), zero));
    const __m128i exponent = _mm_and_si128(start, _mm_set1_epi32(0x7F800000));
    const __m128i usable = _mm_and_si128(_mm_cmpgt_epi32(exponent, _mm_set1_epi32(63 << 23)),
                                         _mm_cmplt_epi32(exponent, _mm_set1_epi32(255 << 23)));
    const __m128 spacing = _mm_mul_ps(_mm_castsi128_ps(exponent), _mm_set1_ps(1.0f / 8388608.0f));
    const __m128 off = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(step, rounded));
    const __m128 noTie = _mm_cmpneq_ps(_mm_add_ps(off, off), spacing);
    const __m128i ok = _mm_and_si128(_mm_andnot_si128(onPowerOfTwo, _mm_and_si128(sameBinade, usable)),
                                     _mm_castps_si128(noTie));
    return _mm_movemask_ps(_mm_castsi128_ps(ok)) == 0xF;
}

// The vector copy loop of renderCopies eight samples at a time: the four
// copies' offsets still step together in one vector of four lanes, and each
// copy reads eight neighbouring tape samples with one load.
template <bool MIX, typename Point>
__attribute__((target("avx2"))) void copiesEightWide(const CopyTape& t, float* positions, const float* drift,
                                                     const float* mono, float* left, float* right, float* const* out,
                                                     Point& point) noexcept {
    CopyStretch stretch[4];
    for (std::size_t c = 0; c < 4; ++c) stretch[c] = {t.scratch + t.offset[c], t.first[c], t.length[c]};
    __m128 r = _mm_loadu_ps(positions);
    const __m128 step = _mm_loadu_ps(drift);
    const __m256 w85 = _mm256_set1_ps(0.85f);
    const __m256 w71 = _mm256_set1_ps(0.71f);
    const __m256 w52 = _mm256_set1_ps(0.52f);
    const __m256 counts = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    for (std::size_t j = 0; j < BLOCK_SIZE; j += 8) {
        // The next eight offsets of each copy (one vector per copy).
        __m256 rc[4];
        const __m128 rounded = _mm_sub_ps(_mm_add_ps(r, step), r);
        const __m128 eighth = _mm_add_ps(r, _mm_mul_ps(rounded, _mm_set1_ps(8.0f)));
        if (stepsUniformly(r, eighth, rounded, step)) {
            // Each of the eight steps adds `rounded` exactly.
            const __m256 starts = _mm256_set_m128(r, r);
            const __m256 steps = _mm256_set_m128(rounded, rounded);
            rc[0] = _mm256_add_ps(_mm256_permute_ps(starts, 0x00), _mm256_mul_ps(counts, _mm256_permute_ps(steps, 0x00)));
            rc[1] = _mm256_add_ps(_mm256_permute_ps(starts, 0x55), _mm256_mul_ps(counts, _mm256_permute_ps(steps, 0x55)));
            rc[2] = _mm256_add_ps(_mm256_permute_ps(starts, 0xAA), _mm256_mul_ps(counts, _mm256_permute_ps(steps, 0xAA)));
            rc[3] = _mm256_add_ps(_mm256_permute_ps(starts, 0xFF), _mm256_mul_ps(counts, _mm256_permute_ps(steps, 0xFF)));
            r = eighth;
        } else {
            __m128 ra[4];
            __m128 rb[4];
            for (std::size_t s = 0; s < 4; ++s) {
                ra[s] = r;
                r = _mm_add_ps(r, step);
            }
            for (std::size_t s = 0; s < 4; ++s) {
                rb[s] = r;
                r = _mm_add_ps(r, step);
            }
            _MM_TRANSPOSE4_PS(ra[0], ra[1], ra[2], ra[3]);
            _MM_TRANSPOSE4_PS(rb[0], rb[1], rb[2], rb[3]);
            for (std::size_t c = 0; c < 4; ++c) rc[c] = _mm256_set_m128(rb[c], ra[c]);
        }
        const __m256i js =
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(j)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 jf = _mm256_cvtepi32_ps(js);
        const __m256 u0 = copyEight(stretch[0], 0, rc[0], js, jf, point);
        const __m256 u1 = copyEight(stretch[1], 1, rc[1], js, jf, point);
        const __m256 u2 = copyEight(stretch[2], 2, rc[2], js, jf, point);
        const __m256 u3 = copyEight(stretch[3], 3, rc[3], js, jf, point);
        if constexpr (MIX) {
            const __m256 vm = _mm256_mul_ps(w71, _mm256_loadu_ps(mono + j));
            __m256 l = _mm256_add_ps(u0, _mm256_mul_ps(w85, u1));
            l = _mm256_add_ps(_mm256_add_ps(l, vm), _mm256_mul_ps(w52, u2));
            __m256 rr = _mm256_add_ps(u3, _mm256_mul_ps(w85, u2));
            rr = _mm256_add_ps(_mm256_add_ps(rr, vm), _mm256_mul_ps(w52, u1));
            _mm256_storeu_ps(left + j, _mm256_add_ps(_mm256_loadu_ps(left + j), l));
            _mm256_storeu_ps(right + j, _mm256_add_ps(_mm256_loadu_ps(right + j), rr));
        } else {
            _mm256_storeu_ps(out[0] + j, u0);
            _mm256_storeu_ps(out[1] + j, u1);
            _mm256_storeu_ps(out[2] + j, u2);
            _mm256_storeu_ps(out[3] + j, u3);
        }
    }
    _mm_storeu_ps(positions, r);
}

// copyEight over sixteen samples.
template <typename Point>
VANTRO_AVX512 __attribute__((always_inline)) inline __m512 copySixteen(const CopyStretch& t, std::size_t c, __m512 rc,
                                                                       __m512i js, __m512 jf, Point& point) noexcept {
    const __m512 x = _mm512_add_ps(jf, rc);
    const __m512i e = _mm512_cvttps_epi32(x);
    const __m512i shift = _mm512_sub_epi32(e, js);
    const __m512i first = _mm512_broadcastd_epi32(_mm512_castsi512_si128(shift));
    const __mmask16 same = _mm512_cmpeq_epi32_mask(shift, first);
    const std::int64_t at = static_cast<std::int64_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(e))) - t.first;
    if (__builtin_expect(same == 0xFFFF && at >= 0 && at + 17 <= t.length, 1)) {
        const __m512 g = _mm512_sub_ps(x, _mm512_cvtepi32_ps(e));
        const float* tape = t.samples + at;
        return _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(tape + 1), g),
                             _mm512_mul_ps(_mm512_loadu_ps(tape), _mm512_sub_ps(_mm512_set1_ps(1.0f), g)));
    }
    // The offset crosses a whole sample within the sixteen: each lane reads
    // one sample before, at or after lane 0's neighbours.
    const __m512i delta = _mm512_sub_epi32(shift, first);
    const __mmask16 back = _mm512_cmpeq_epi32_mask(delta, _mm512_set1_epi32(-1));
    const __mmask16 on = _mm512_cmpeq_epi32_mask(delta, _mm512_set1_epi32(1));
    if (static_cast<__mmask16>(back | on | same) == 0xFFFF && at >= 1 && at + 18 <= t.length) {
        const __m512 g = _mm512_sub_ps(x, _mm512_cvtepi32_ps(e));
        const float* tape = t.samples + at;
        const __m512 before = _mm512_loadu_ps(tape - 1);
        const __m512 here = _mm512_loadu_ps(tape);
        const __m512 next = _mm512_loadu_ps(tape + 1);
        const __m512 after = _mm512_loadu_ps(tape + 2);
        const __m512 lower = _mm512_mask_blend_ps(on, _mm512_mask_blend_ps(back, here, before), next);
        const __m512 upper = _mm512_mask_blend_ps(on, _mm512_mask_blend_ps(back, next, here), after);
        return _mm512_add_ps(_mm512_mul_ps(upper, g), _mm512_mul_ps(lower, _mm512_sub_ps(_mm512_set1_ps(1.0f), g)));
    }
    alignas(64) float xs[16];
    _mm512_store_ps(xs, x);
    alignas(64) float v[16];
    for (std::size_t l = 0; l < 16; ++l) v[l] = point(c, xs[l]);
    return _mm512_load_ps(v);
}

// copiesEightWide sixteen samples at a time.
template <bool MIX, typename Point>
VANTRO_AVX512 void copiesSixteenWide(const CopyTape& t, float* positions, const float* drift, const float* mono,
                                     float* left, float* right, float* const* out, Point& point) noexcept {
    CopyStretch stretch[4];
    for (std::size_t c = 0; c < 4; ++c) stretch[c] = {t.scratch + t.offset[c], t.first[c], t.length[c]};
    __m128 r = _mm_loadu_ps(positions);
    const __m128 step = _mm_loadu_ps(drift);
    const __m512 w85 = _mm512_set1_ps(0.85f);
    const __m512 w71 = _mm512_set1_ps(0.71f);
    const __m512 w52 = _mm512_set1_ps(0.52f);
    const __m512 counts =
        _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
    for (std::size_t j = 0; j < BLOCK_SIZE; j += 16) {
        // The next sixteen offsets of each copy (one vector per copy).
        __m512 rc[4];
        const __m128 rounded = _mm_sub_ps(_mm_add_ps(r, step), r);
        const __m128 sixteenth = _mm_add_ps(r, _mm_mul_ps(rounded, _mm_set1_ps(16.0f)));
        if (stepsUniformly(r, sixteenth, rounded, step)) {
            // Each of the sixteen steps adds `rounded` exactly.
            const __m512 starts = _mm512_broadcast_f32x4(r);
            const __m512 steps = _mm512_broadcast_f32x4(rounded);
            rc[0] = _mm512_add_ps(_mm512_permute_ps(starts, 0x00), _mm512_mul_ps(counts, _mm512_permute_ps(steps, 0x00)));
            rc[1] = _mm512_add_ps(_mm512_permute_ps(starts, 0x55), _mm512_mul_ps(counts, _mm512_permute_ps(steps, 0x55)));
            rc[2] = _mm512_add_ps(_mm512_permute_ps(starts, 0xAA), _mm512_mul_ps(counts, _mm512_permute_ps(steps, 0xAA)));
            rc[3] = _mm512_add_ps(_mm512_permute_ps(starts, 0xFF), _mm512_mul_ps(counts, _mm512_permute_ps(steps, 0xFF)));
            r = sixteenth;
        } else {
            alignas(64) float rs[4][16];
            for (std::size_t s = 0; s < 16; ++s) {
                alignas(16) float now[4];
                _mm_store_ps(now, r);
                for (std::size_t c = 0; c < 4; ++c) rs[c][s] = now[c];
                r = _mm_add_ps(r, step);
            }
            for (std::size_t c = 0; c < 4; ++c) rc[c] = _mm512_load_ps(rs[c]);
        }
        const __m512i js = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(j)),
                                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512 jf = _mm512_cvtepi32_ps(js);
        const __m512 u0 = copySixteen(stretch[0], 0, rc[0], js, jf, point);
        const __m512 u1 = copySixteen(stretch[1], 1, rc[1], js, jf, point);
        const __m512 u2 = copySixteen(stretch[2], 2, rc[2], js, jf, point);
        const __m512 u3 = copySixteen(stretch[3], 3, rc[3], js, jf, point);
        if constexpr (MIX) {
            const __m512 vm = _mm512_mul_ps(w71, _mm512_loadu_ps(mono + j));
            __m512 l = _mm512_add_ps(u0, _mm512_mul_ps(w85, u1));
            l = _mm512_add_ps(_mm512_add_ps(l, vm), _mm512_mul_ps(w52, u2));
            __m512 rr = _mm512_add_ps(u3, _mm512_mul_ps(w85, u2));
            rr = _mm512_add_ps(_mm512_add_ps(rr, vm), _mm512_mul_ps(w52, u1));
            _mm512_storeu_ps(left + j, _mm512_add_ps(_mm512_loadu_ps(left + j), l));
            _mm512_storeu_ps(right + j, _mm512_add_ps(_mm512_loadu_ps(right + j), rr));
        } else {
            _mm512_storeu_ps(out[0] + j, u0);
            _mm512_storeu_ps(out[1] + j, u1);
            _mm512_storeu_ps(out[2] + j, u2);
            _mm512_storeu_ps(out[3] + j, u3);
        }
    }
    _mm_storeu_ps(positions, r);
}
#endif

}  // namespace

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

// Tape samples outside the block, `count` of them from index `from` (all
// before the block or all after it), into out. On the vector path the
// phases and positions go four at a time, lane by lane the same arithmetic
// as TapeState.
void StandardInstrument::fillTapeOutside(std::int64_t from, std::size_t count, float* out,
                                         bool vectorPath) noexcept {
    const TapeState tape = tapeState();
    const FrameImage& image = imageOf(rendered_);
    const bool loop = rendered_ == NoteState::HOLD;
    const Frame* crossfade = rendered_ == NoteState::EXIT ? &buffers_->releaseSnapshot : nullptr;
    const bool before = from < 0;
    std::size_t m = 0;
#if defined(VANTRO_WIDE_COPIES)
    if (vectorPath && wideCopies()) {
        const OutsideTape outside{image,         crossfade,    rendered_,        tape.phase,   tape.increment,
                                  tape.position, tape.speed,   tape.onsetLast, tape.holdLength, tape.exitLast};
        const auto exact = [this](std::int64_t k, float* at) {
            for (std::size_t l = 0; l < 8; ++l) at[l] = tapeSample(k + static_cast<std::int64_t>(l));
        };
        m = fillTapeOutsideEightWide(outside, from, count, out, exact);
    }
#endif
#if defined(__SSE2__)
    if (vectorPath) {
        ImageReader4 reader(image, loop, crossfade);
        const __m128 phase = _mm_set1_ps(tape.phase);
        const __m128 increment = _mm_set1_ps(tape.increment);
        const __m128 position = _mm_set1_ps(tape.position);
        const __m128 speed = _mm_set1_ps(tape.speed);
        const __m128 perFrame = _mm_set1_ps(750.0f);
        const __m128 frameLength = _mm_set1_ps(FRAME_LENGTH);
        const __m128 zero = _mm_setzero_ps();
        for (; m + 4 <= count; m += 4) {
            const auto k = static_cast<std::int32_t>(from + static_cast<std::int64_t>(m));
            const __m128i lanes = _mm_add_epi32(_mm_set1_epi32(k), _mm_setr_epi32(0, 1, 2, 3));
            __m128 y;
            __m128 x;
            bool ok;
            if (before) {
                const __m128 back = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_set1_epi32(BLOCK_SIZE), lanes));
                ok = remainderOfFrame4(_mm_sub_ps(phase, _mm_mul_ps(increment, back)), y);
                y = _mm_add_ps(y, _mm_and_ps(_mm_cmplt_ps(y, zero), frameLength));
                x = _mm_sub_ps(position, _mm_mul_ps(_mm_div_ps(back, perFrame), speed));
                if (loop) {
                    const float n = tape.holdLength;
                    ok = ok && remainderOfFrames4(x, n, x) && remainderOfFrames4(_mm_add_ps(x, _mm_set1_ps(n)), n, x);
                } else {
                    x = _mm_and_ps(_mm_cmpge_ps(x, zero), x);
                }
            } else {
                const __m128 ahead = _mm_cvtepi32_ps(_mm_sub_epi32(lanes, _mm_set1_epi32(BLOCK_SIZE)));
                ok = remainderOfFrame4(_mm_add_ps(_mm_mul_ps(increment, ahead), phase), y);
                x = _mm_add_ps(_mm_mul_ps(_mm_div_ps(ahead, perFrame), speed), position);
                switch (rendered_) {
                    case NoteState::OFF: x = zero; break;
                    case NoteState::ONSET: x = _mm_min_ps(x, _mm_set1_ps(tape.onsetLast)); break;
                    case NoteState::HOLD: ok = ok && remainderOfFrames4(x, tape.holdLength, x); break;
                    case NoteState::EXIT: x = _mm_min_ps(x, _mm_set1_ps(tape.exitLast)); break;
                }
            }
            if (ok) {
                _mm_storeu_ps(out + m, reader.read(y, x));
            } else {
                for (std::size_t l = 0; l < 4; ++l) out[m + l] = tapeSample(k + static_cast<std::int64_t>(l));
            }
        }
    }
#else
    (void)vectorPath;
    (void)before;
#endif
    for (; m < count; ++m) out[m] = tapeSample(from + static_cast<std::int64_t>(m));
    (void)crossfade;
}

// Tape samples from..to (inclusive) into out.
void StandardInstrument::fillTape(std::int64_t from, std::int64_t to, float* out, bool vectorPath) noexcept {
    constexpr auto blockEnd = static_cast<std::int64_t>(BLOCK_SIZE) - 1;
    if (from < 0) {
        const std::int64_t last = std::min<std::int64_t>(to, -1);
        fillTapeOutside(from, static_cast<std::size_t>(last - from + 1), out, vectorPath);
    }
    const std::int64_t inFirst = std::max<std::int64_t>(from, 0);
    const std::int64_t inLast = std::min<std::int64_t>(to, blockEnd);
    if (inFirst <= inLast)
        std::copy(buffers_->mono.begin() + inFirst, buffers_->mono.begin() + inLast + 1, out + (inFirst - from));
    if (to > blockEnd) {
        const std::int64_t begin = std::max<std::int64_t>(from, blockEnd + 1);
        fillTapeOutside(begin, static_cast<std::size_t>(to - begin + 1), out + (begin - from), vectorPath);
    }
}

// Lays out and fills the tape the four copies read in this block.
void StandardInstrument::layTape(TapeLayout& layout, float* scratch, bool vectorPath) noexcept {
    constexpr std::size_t COPIES = UNISON_DETUNE.size();
    std::array<std::int64_t, COPIES> low{};
    std::array<std::int64_t, COPIES> high{};
    std::array<bool, COPIES> fits{};
    std::int64_t lowest = 0;
    std::int64_t highest = -1;
    bool any = false;
    for (std::size_t c = 0; c < COPIES; ++c) {
        // From the copy's first point to its last, widened for the rounding
        // of the 1,024 steps of its offset.
        const auto from = static_cast<double>(unisonPositions_[c]);
        const double to = 1023.0 + from + 1023.0 * static_cast<double>(UNISON_DETUNE[c] - 1.0f);
        layout.length[c] = 0;
        if (std::fabs(from) < 1e9 && std::fabs(to) < 1e9) {
            low[c] = static_cast<std::int64_t>(std::floor(std::min(from, to))) - 2;
            const std::int64_t count = static_cast<std::int64_t>(std::floor(std::max(from, to))) + 4 - low[c];
            high[c] = low[c] + count - 1;
            fits[c] = count <= static_cast<std::int64_t>(TAPE_CAPACITY);
            if (fits[c]) {
                lowest = any ? std::min(lowest, low[c]) : low[c];
                highest = any ? std::max(highest, high[c]) : high[c];
                any = true;
            }
        }
    }
    if (!any) return;
    if (highest - lowest < static_cast<std::int64_t>(SHARED_TAPE_CAPACITY)) {
        // One tape: the copies' stretches in order of their starts, overlapping
        // ones merged, each sample computed once.
        std::array<std::size_t, COPIES> order{};
        std::size_t used = 0;
        for (std::size_t c = 0; c < COPIES; ++c) {
            if (!fits[c]) continue;
            layout.first[c] = low[c];
            layout.length[c] = high[c] - low[c] + 1;
            layout.offset[c] = low[c] - lowest;
            std::size_t at = used++;
            for (; at > 0 && low[order[at - 1]] > low[c]; --at) order[at] = order[at - 1];
            order[at] = c;
        }
        std::int64_t start = low[order[0]];
        std::int64_t end = high[order[0]];
        for (std::size_t i = 1; i <= used; ++i) {
            if (i < used && low[order[i]] <= end + 1) {
                end = std::max(end, high[order[i]]);
                continue;
            }
            fillTape(start, end, scratch + (start - lowest), vectorPath);
            if (i < used) {
                start = low[order[i]];
                end = high[order[i]];
            }
        }
        return;
    }
    for (std::size_t c = 0; c < COPIES; ++c) {
        if (!fits[c]) continue;
        layout.first[c] = low[c];
        layout.length[c] = high[c] - low[c] + 1;
        layout.offset[c] = static_cast<std::int64_t>(c * TAPE_CAPACITY);
        fillTape(low[c], high[c], scratch + layout.offset[c], vectorPath);
    }
}

// Copy c reads the tape UNISON_DETUNE[c] times as fast as the note,
// interpolating between the two tape samples around each point. With MIX the
// copies go straight into the voice's left and right (addUnisonMix);
// otherwise into the instance's unison blocks. On the vector path the four
// copies' offsets step together, one lane each, and are turned around four
// samples at a time, so each copy reads four neighbouring tape samples with
// one load while its offset stays within one sample.
template <bool MIX>
void StandardInstrument::renderCopies(const float* mono, float* left, float* right, bool vectorPath) noexcept {
    constexpr std::size_t COPIES = UNISON_DETUNE.size();
    float* scratch = tapeScratch.samples;
    TapeLayout layout;
    layTape(layout, scratch, vectorPath);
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
#if defined(VANTRO_WIDE_COPIES)
    if (vectorPath && wideCopies()) {
        const CopyTape t{scratch, layout.first.data(), layout.length.data(), layout.offset.data()};
        float* const copies[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
        if (sixteenWide())
            copiesSixteenWide<MIX>(t, unisonPositions_.data(), drift.data(), mono, left, right, copies, point);
        else
            copiesEightWide<MIX>(t, unisonPositions_.data(), drift.data(), mono, left, right, copies, point);
    } else
#endif
#if defined(__SSE2__)
    if (vectorPath) {
        __m128 r = _mm_loadu_ps(unisonPositions_.data());
        const __m128 step = _mm_loadu_ps(drift.data());
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 w85 = _mm_set1_ps(0.85f);
        const __m128 w71 = _mm_set1_ps(0.71f);
        const __m128 w52 = _mm_set1_ps(0.52f);
        // Copy c's four samples from j on. e is truncated without the
        // saturation of toInt32: a lane where that differs lies outside the
        // stretch and goes to `point`, which truncates exactly.
        const auto copy = [&](std::size_t c, __m128 rc, __m128i js, __m128 jf) __attribute__((always_inline)) {
            const __m128 x = _mm_add_ps(jf, rc);
            const __m128i e = _mm_cvttps_epi32(x);
            const __m128i shift = _mm_sub_epi32(e, js);
            const std::int64_t at = static_cast<std::int64_t>(_mm_cvtsi128_si32(e)) - layout.first[c];
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(shift, _mm_shuffle_epi32(shift, 0))) == 0xFFFF && at >= 0 &&
                at + 5 <= layout.length[c]) {
                const __m128 g = _mm_sub_ps(x, _mm_cvtepi32_ps(e));
                const float* tape = scratch + layout.offset[c] + at;
                return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(tape + 1), g),
                                  _mm_mul_ps(_mm_loadu_ps(tape), _mm_sub_ps(one, g)));
            }
            alignas(16) float xs[4];
            _mm_store_ps(xs, x);
            return _mm_setr_ps(point(c, xs[0]), point(c, xs[1]), point(c, xs[2]), point(c, xs[3]));
        };
        for (std::size_t j = 0; j < BLOCK_SIZE; j += 4) {
            __m128 r0 = r;
            r = _mm_add_ps(r, step);
            __m128 r1 = r;
            r = _mm_add_ps(r, step);
            __m128 r2 = r;
            r = _mm_add_ps(r, step);
            __m128 r3 = r;
            r = _mm_add_ps(r, step);
            transpose4(r0, r1, r2, r3);  // now one copy per vector, samples j..j+3
            const auto j32 = static_cast<std::int32_t>(j);
            const __m128i js = _mm_add_epi32(_mm_set1_epi32(j32), _mm_setr_epi32(0, 1, 2, 3));
            const __m128 jf = _mm_cvtepi32_ps(js);
            const __m128 u0 = copy(0, r0, js, jf);
            const __m128 u1 = copy(1, r1, js, jf);
            const __m128 u2 = copy(2, r2, js, jf);
            const __m128 u3 = copy(3, r3, js, jf);
            if constexpr (MIX) {
                const __m128 vm = _mm_mul_ps(w71, _mm_loadu_ps(mono + j));
                __m128 l = _mm_add_ps(u0, _mm_mul_ps(w85, u1));
                l = _mm_add_ps(_mm_add_ps(l, vm), _mm_mul_ps(w52, u2));
                __m128 rr = _mm_add_ps(u3, _mm_mul_ps(w85, u2));
                rr = _mm_add_ps(_mm_add_ps(rr, vm), _mm_mul_ps(w52, u1));
                _mm_storeu_ps(left + j, _mm_add_ps(_mm_loadu_ps(left + j), l));
                _mm_storeu_ps(right + j, _mm_add_ps(_mm_loadu_ps(right + j), rr));
            } else {
                _mm_storeu_ps(out[0].data() + j, u0);
                _mm_storeu_ps(out[1].data() + j, u1);
                _mm_storeu_ps(out[2].data() + j, u2);
                _mm_storeu_ps(out[3].data() + j, u3);
            }
        }
        _mm_storeu_ps(unisonPositions_.data(), r);
    } else
#endif
    {
        for (std::size_t c = 0; c < COPIES; ++c) {
            float r = unisonPositions_[c];
            float* copy = out[c].data();
            for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
                copy[j] = point(c, static_cast<float>(j) + r);
                r = r + drift[c];
            }
            unisonPositions_[c] = r;
        }
        if constexpr (MIX) {
            const float* u0 = out[0].data();
            const float* u1 = out[1].data();
            const float* u2 = out[2].data();
            const float* u3 = out[3].data();
            for (std::size_t j = 0; j < BLOCK_SIZE; ++j) {
                left[j] = left[j] + (u0[j] + 0.85f * u1[j] + 0.71f * mono[j] + 0.52f * u2[j]);
                right[j] = right[j] + (u3[j] + 0.85f * u2[j] + 0.71f * mono[j] + 0.52f * u1[j]);
            }
        }
    }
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
