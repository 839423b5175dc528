#pragma once
// The per-sample arithmetic of mixing, on whole blocks. Each operation has a
// plain loop and a four-wide SSE path; `vectorPath` picks one per call (the
// mixer passes its vector switch). Add and scaled add give the same bits on
// both paths; the vector soft clip uses a reciprocal estimate refined by one
// Newton-Raphson step (about 22 bits) instead of a division.
#include <cmath>
#include <span>

#include "engine/Block.hpp"

namespace engine {

using BlockSpan = std::span<float, BLOCK_SIZE>;
using ConstBlockSpan = std::span<const float, BLOCK_SIZE>;

// destination[k] += source[k]
void simdAddBuffers(BlockSpan destination, ConstBlockSpan source, bool vectorPath) noexcept;

// destination[k] += source[k] * factor
void simdScaleAddBuffers(BlockSpan destination, ConstBlockSpan source, float factor, bool vectorPath) noexcept;

// h = destination[k] + source[k] * factor; destination[k] = h / (|h| + 0.5)
void simdSoftClipScaleAdd(BlockSpan destination, ConstBlockSpan source, float factor, bool vectorPath) noexcept;

// The unison mix of a note added into its voice: the four copies and the note
// itself spread over two channels,
// left[k] += u0 + 0.85 u1 + 0.71 mono + 0.52 u2,
// right[k] += u3 + 0.85 u2 + 0.71 mono + 0.52 u1, summed in that order on both
// paths, so they agree bit for bit.
void addUnisonMix(const Block& mono, const UnisonBlocks& unison, Block& left, Block& right, bool vectorPath) noexcept;

// The soft clip of one value, exactly as the plain path computes it.
inline float softClip(float h) noexcept { return h / (std::fabs(h) + 0.5f); }

}  // namespace engine
