#pragma once
// The unison tape: the note's own output as a continuous signal, indexed in
// output samples from the start of the block just rendered. Inside the block
// it is the block; outside it is computed afresh from the image at the phase
// and position the note had (or will have) there. TapeState::sample is the
// reference; fillTapeOutside computes stretches four or eight at a time with
// the same bits, and layTape lays out the stretches the unison copies read.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/Instrument/KernelsImage.hpp"
#include "engine/NoteState.hpp"

namespace engine::Instrument::kernels {

// What the tape outside the block needs of the note's play state.
struct TapeState {
    const FrameImage& image;  // the image of `state`
    const Frame* crossfade;   // the release snapshot in the exit image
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

    // The tape sample at k outside the block.
    float sample(std::int64_t k) const noexcept {
        float y;
        float x;
        if (k < 0)
            before(k, y, x);
        else
            after(k, y, x);
        return sampleAt(image, state == NoteState::HOLD, crossfade, y, x);
    }
};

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
    const __m256 whole = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(1.0f / FRAME_LENGTH))));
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

// The vector loop of fillTapeOutside eight samples at a time, lane by lane
// the same arithmetic. A group with a lane out of the fast remainders' range
// is computed one sample at a time. Returns how many samples it did (all of
// them).
VANTRO_AVX2 inline std::size_t fillTapeOutsideEightWide(const TapeState& tape, std::int64_t from, std::size_t count,
                                                        float* out) noexcept {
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
        if (ok) {
            _mm256_storeu_ps(to, reader.read(y, x));
        } else {
            for (std::size_t l = 0; l < 8; ++l) to[l] = tape.sample(std::int64_t{k} + static_cast<std::int64_t>(l));
        }
        if (n < 8) std::copy(tail, tail + n, out + m);
    }
    return count;
}
#endif

// Tape samples outside the block, `count` of them from index `from` (all
// before the block or all after it), into out: four or eight at a time where
// `width` allows, lane by lane the same arithmetic as TapeState::sample.
inline void fillTapeOutside(const TapeState& tape, std::int64_t from, std::size_t count, float* out,
                            Width width) noexcept {
    std::size_t m = 0;
#if defined(VANTRO_WIDE_COPIES)
    if (width >= Width::EIGHT) m = fillTapeOutsideEightWide(tape, from, count, out);
#endif
#if defined(__SSE2__)
    if (width >= Width::FOUR) {
        const bool loop = tape.state == NoteState::HOLD;
        const bool before = from < 0;
        ImageReader4 reader(tape.image, loop, tape.crossfade);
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
                switch (tape.state) {
                    case NoteState::OFF: x = zero; break;
                    case NoteState::ONSET: x = _mm_min_ps(x, _mm_set1_ps(tape.onsetLast)); break;
                    case NoteState::HOLD: ok = ok && remainderOfFrames4(x, tape.holdLength, x); break;
                    case NoteState::EXIT: x = _mm_min_ps(x, _mm_set1_ps(tape.exitLast)); break;
                }
            }
            if (ok) {
                _mm_storeu_ps(out + m, reader.read(y, x));
            } else {
                for (std::size_t l = 0; l < 4; ++l) out[m + l] = tape.sample(k + static_cast<std::int64_t>(l));
            }
        }
    }
#else
    (void)width;
#endif
    for (; m < count; ++m) out[m] = tape.sample(from + static_cast<std::int64_t>(m));
}

// The stretch of tape one unison copy reads in a block: 1,024 samples at
// up to 1.0058 times the note's speed, plus the two ends.
constexpr std::size_t TAPE_CAPACITY = 1040;
// The tape the unison copies of one note read in a block: when the four
// copies' stretches fit together, the union of them, each tape sample
// computed once; otherwise one stretch of TAPE_CAPACITY per copy.
constexpr std::size_t SHARED_TAPE_CAPACITY = 8192;
static_assert(SHARED_TAPE_CAPACITY >= 4 * TAPE_CAPACITY);

// Where each copy finds its stretch of tape in the scratch: tape index e is
// at offset + (e - first) while 0 <= e - first < length. A copy with length 0
// reads the tape directly.
struct TapeLayout {
    std::array<std::int64_t, 4> first{};
    std::array<std::int64_t, 4> length{};
    std::array<std::int64_t, 4> offset{};
};

// Lays out the tape the four copies read in this block, from their offsets
// `positions` and speeds `detune`, in a scratch of SHARED_TAPE_CAPACITY, and
// fills it through fill(from, to, out): tape samples from..to (inclusive)
// into out.
template <typename Fill>
void layTape(TapeLayout& layout, const std::array<float, 4>& positions, const std::array<float, 4>& detune,
             float* scratch, Fill&& fill) noexcept {
    constexpr std::size_t COPIES = 4;
    std::array<std::int64_t, COPIES> low{};
    std::array<std::int64_t, COPIES> high{};
    std::array<bool, COPIES> fits{};
    std::int64_t lowest = 0;
    std::int64_t highest = -1;
    bool any = false;
    for (std::size_t c = 0; c < COPIES; ++c) {
        // From the copy's first point to its last, widened for the rounding
        // of the 1,024 steps of its offset.
        const auto from = static_cast<double>(positions[c]);
        const double to = 1023.0 + from + 1023.0 * static_cast<double>(detune[c] - 1.0f);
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
            fill(start, end, scratch + (start - lowest));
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
        fill(low[c], high[c], scratch + layout.offset[c]);
    }
}

// Copy c reads the tape detune[c] times as fast as the note,
// interpolating between the two tape samples around each point. With MIX the
// copies go straight into the voice's left and right (addUnisonMix);
// otherwise into the instance's unison blocks. On the vector path the four

}  // namespace engine::Instrument::kernels
