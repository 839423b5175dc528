/*
 * Steps the phase and image position of several notes through one block, one note per vector lane.
 * The dispatcher at the end picks a kernel by lane count and width. The vector kernels load the
 * start values, compute four samples for all lanes at once, transpose them so that each note's
 * samples lie together, and store them to that note's own output. After the block they write the
 * advanced phase and position back, so the next call can continue from there.
 */
#include "engine/Instrument/KernelsChains.hpp"

namespace engine::Instrument::kernels {

#if defined(VANTRO_WIDE_COPIES)
namespace {

// Transposes the four-by-four blocks of four vectors of eight, each half
// on its own.
VANTRO_AVX2 inline void transpose4x2(__m256* rows) noexcept {
    // On entry row s holds sample s of lanes 0 to 7. On return row l holds the four samples of
    // lane l in its low half and those of lane l + 4 in its high half, because these AVX
    // instructions don't cross the 128-bit middle.
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]);
    const __m256 t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]);
    const __m256 t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    rows[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    rows[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    rows[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    rows[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The chains of stepChainLanes in V vectors of eight lanes, lane by lane the
// same arithmetic as the four-lane loop.
template <std::size_t V>
VANTRO_AVX2 void chainsEightWide(ChainLanes& c) noexcept {
    // The running values live in these locals for the whole block and return to the struct only
    // after the last sample.
    __m256 phase[V];
    __m256 position[V];
    __m256 increment[V];
    __m256 step[V];
    __m256 hold[V];
    __m256 exit[V];
    for (std::size_t v = 0; v < V; ++v) {
        // Aligned loads work here because the arrays are aligned to 32 bytes and each vector
        // starts 8 floats, or 32 bytes, after the last.
        phase[v] = _mm256_load_ps(c.phase.data() + 8 * v);
        position[v] = _mm256_load_ps(c.position.data() + 8 * v);
        increment[v] = _mm256_load_ps(c.increment.data() + 8 * v);
        step[v] = _mm256_load_ps(c.step.data() + 8 * v);
        hold[v] = _mm256_load_ps(c.holdLength.data() + 8 * v);
        exit[v] = _mm256_load_ps(c.exitLast.data() + 8 * v);
    }
    const __m256 frame = _mm256_set1_ps(FRAME_LENGTH);
    for (std::size_t k = 0; k < BLOCK_SIZE; k += 4) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < V; ++v) {
            __m256 p[4];
            __m256 x[4];
#pragma GCC unroll 4
            for (std::size_t s = 0; s < 4; ++s) {
                // Stored before stepping, so the first sample of a block gets the start values, as
                // in stepChain.
                p[s] = phase[v];
                x[s] = position[v];
                phase[v] = _mm256_add_ps(phase[v], increment[v]);
                // The comparison mask keeps the frame length where the phase reached it and zero
                // elsewhere, so one subtraction wraps without a branch: 4,000 + 200 = 4,200
                // becomes 104, while 3,000 + 200 stays. A single subtraction is enough only while
                // phase and increment are both below 4,096.
                phase[v] = _mm256_sub_ps(phase[v], _mm256_and_ps(_mm256_cmp_ps(phase[v], frame, _CMP_GE_OQ), frame));
                position[v] = _mm256_add_ps(position[v], step[v]);
                // With a hold length of 5, a position of 4.75 stepped by 0.5 wraps from 5.25 to
                // 0.25. An infinite hold length never compares as reached, so zero is subtracted.
                position[v] =
                    _mm256_sub_ps(position[v], _mm256_and_ps(_mm256_cmp_ps(position[v], hold[v], _CMP_GE_OQ), hold[v]));
                // Stops at the last exit frame; an infinite limit leaves the position alone.
                position[v] = _mm256_min_ps(position[v], exit[v]);
            }
            // Turned around within each half: lane l's samples k..k+3 in
            // half l / 4 of vector l % 4.
            transpose4x2(p);
            transpose4x2(x);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < 8; ++l) {
                const std::size_t lane = 8 * v + l;
                // The last vector may be partly filled: with 10 lanes, lanes 10 to 15 are computed
                // along but must not be stored, since their output pointers may be null.
                if (lane >= c.count) break;
                // Lane 13, for instance, is l = 5 of vector 1, so its four samples are the upper
                // half of p[1].
                const __m128 pl = l < 4 ? _mm256_castps256_ps128(p[l]) : _mm256_extractf128_ps(p[l - 4], 1);
                const __m128 xl = l < 4 ? _mm256_castps256_ps128(x[l]) : _mm256_extractf128_ps(x[l - 4], 1);
                _mm_storeu_ps(c.phases[lane] + k, pl);
                _mm_storeu_ps(c.positions[lane] + k, xl);
            }
        }
    }
    for (std::size_t v = 0; v < V; ++v) {
        _mm256_store_ps(c.phase.data() + 8 * v, phase[v]);
        _mm256_store_ps(c.position.data() + 8 * v, position[v]);
    }
}
}  // namespace
#endif

#if defined(__SSE2__)
namespace {

// Up to eight lanes in two vectors of four.
void chainsFourWide(ChainLanes& c) noexcept {
    // Both vectors are stepped whatever the count; it only limits which lanes are stored. It must
    // not exceed 8, or the indexing of pb and xb below would run past their four rows.
    const std::size_t count = c.count;
    __m128 phaseA = _mm_load_ps(c.phase.data());
    __m128 phaseB = _mm_load_ps(c.phase.data() + 4);
    __m128 positionA = _mm_load_ps(c.position.data());
    __m128 positionB = _mm_load_ps(c.position.data() + 4);
    const __m128 incrementA = _mm_load_ps(c.increment.data());
    const __m128 incrementB = _mm_load_ps(c.increment.data() + 4);
    const __m128 stepA = _mm_load_ps(c.step.data());
    const __m128 stepB = _mm_load_ps(c.step.data() + 4);
    const __m128 holdA = _mm_load_ps(c.holdLength.data());
    const __m128 holdB = _mm_load_ps(c.holdLength.data() + 4);
    const __m128 exitA = _mm_load_ps(c.exitLast.data());
    const __m128 exitB = _mm_load_ps(c.exitLast.data() + 4);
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
            // Wrap by masked subtraction, as in the eight-wide kernel; the operations and their
            // order must match there and here for equal bits.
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
            // Lanes 0 to 3 come from the first vector's rows and 4 to 7 from the second's, so lane
            // 6 is pb[2].
            _mm_storeu_ps(c.phases[l] + k, l < 4 ? pa[l] : pb[l - 4]);
            _mm_storeu_ps(c.positions[l] + k, l < 4 ? xa[l] : xb[l - 4]);
        }
    }
    _mm_store_ps(c.phase.data(), phaseA);
    _mm_store_ps(c.phase.data() + 4, phaseB);
    _mm_store_ps(c.position.data(), positionA);
    _mm_store_ps(c.position.data() + 4, positionB);
}

}  // namespace
#endif

void stepChainLanes(ChainLanes& lanes, Width width) noexcept {
#if defined(VANTRO_WIDE_COPIES)
    // More than eight lanes take this path whatever the width says, as the four-wide kernel has
    // room for eight only.
    if (lanes.count > 8 || width >= Width::EIGHT) {
        // Rounds up to whole vectors of eight: 8 lanes need one, 10 lanes give 17 / 8 = 2, and 25
        // to 32 lanes reach the default with four.
        switch ((lanes.count + 7) / 8) {
            case 1: chainsEightWide<1>(lanes); break;
            case 2: chainsEightWide<2>(lanes); break;
            case 3: chainsEightWide<3>(lanes); break;
            default: chainsEightWide<4>(lanes); break;
        }
        return;
    }
#endif
#if defined(__SSE2__)
    chainsFourWide(lanes);
#else
    (void)width;
    for (std::size_t l = 0; l < lanes.count; ++l) {
        stepChain<NoteState::ONSET>(lanes.phase[l], lanes.position[l], lanes.increment[l], lanes.step[l], 0.0f, 0.0f,
                                    lanes.phases[l], lanes.positions[l]);
    }
#endif
}

}  // namespace engine::Instrument::kernels
