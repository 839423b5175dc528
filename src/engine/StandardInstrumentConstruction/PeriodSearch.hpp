#pragma once
// One period of a recorded pitched sound, found by the recording's
// autocorrelation and resampled to a frame: what a microphone primitive plays.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {

// Recordings are read up to this many values (30 s at 48 kHz, the server's
// own microphone buffer); the rest is ignored.
inline constexpr std::size_t MAX_PERIOD_SEARCH_SAMPLES = 1'440'000;
// Lags searched: from this one up to half the recording, exclusive.
inline constexpr std::int32_t MIN_PERIOD = 20;

// The lag from 20 to n/2 - 1 whose mean product of the recording with itself
// shifted by it is largest, 0 when none scores above -1 (fewer than 42 values,
// NaN values). Scored in double precision through the FFT; a later lag wins
// only when its score beats the best so far by more than a relative 1e-9, so
// exact ties keep the smaller lag.
std::int32_t findPeriod(std::span<const float> samples);

// The frame of 4,096 values: one period from the first rising zero crossing,
// linearly interpolated and scaled to a peak of 1 (unless nearly silent);
// 4,096 zeros when no period is found.
FramePtr periodFrame(std::span<const float> samples);

namespace detail {
// The direct search in 32-bit floats, quadratic in the length, kept as the
// reference the FFT search is held to. scores[lag] is lag's mean product for
// lags 20 .. n/2 - 1 (the others 0).
std::vector<float> directPeriodScores(std::span<const float> samples);
// Over those scores: the best starts at -1, only a strictly larger one wins.
std::int32_t directPeriod(std::span<const float> samples);
// The frame for a known period (0: none).
FramePtr periodFrameOf(std::span<const float> samples, std::int32_t period);
}  // namespace detail

}  // namespace engine::StandardInstrumentConstruction
