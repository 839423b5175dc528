#pragma once
// The one rate, in frames per second, that the devices run at and the engine
// renders, plays and resamples to.
namespace platform {

inline constexpr int SAMPLE_RATE = 48'000;

}  // namespace platform
