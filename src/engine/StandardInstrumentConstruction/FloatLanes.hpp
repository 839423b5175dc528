#pragma once
// Whole-frame forms of the exact float maths of FloatMath.hpp: the same bits
// as the per-sample functions on every input, eight samples at a time where
// the processor has AVX2 and FMA.
#include <cstddef>

namespace engine::StandardInstrumentConstruction {

// out[i] = powf32(base[i], exponent) for i < count. out may be base.
void powf32Lanes(const float* base, float exponent, float* out, std::size_t count);

// product[i] = product[i] × (powf32(|x[i]|, exponent) × signOf(x[i])).
void multiplyBySignedPowers(float* product, const float* x, float exponent, std::size_t count);

// out[i] = clampTo(roundHalfEven(x[i] × steps) ÷ steps, −1, 1). out may be x.
void roundToStepsLanes(const float* x, float steps, float* out, std::size_t count);

// sinOut[i] = sinf32(x[i]) and cosOut[i] = cosf32(x[i]) for i < count.
void sinCosLanes(const float* x, float* sinOut, float* cosOut, std::size_t count);

// A period of n samples (n a power of two) read at a fractional position:
// the sample at its whole part and the next one (wrapping), mixed by the
// fraction. Throws std::out_of_range when the whole part lies outside [0, n).
float readBetween(const float* x, std::size_t n, float position);
// out[i] = readBetween(x, n, positions[i]) for i < count, in order (the
// first position out of range throws, the earlier samples written).
void readBetweenLanes(const float* x, std::size_t n, const float* positions, float* out, std::size_t count);

// The slew limiter on a period of n samples: a follower whose change per
// sample is at most limit, run once over the period to settle on its end and
// again from there for the result, so that it joins up.
void slewLimit(const float* x, float limit, float* out, std::size_t n);
// slewLimit of up to SLEW_LANES periods at once (in[k], limits[k], out[k]
// for k < count), side by side where the processor can.
constexpr std::size_t SLEW_LANES = 8;
void slewLimitLanes(const float* const* in, const float* limits, float* const* out, std::size_t count, std::size_t n);

// Whether the eight-wide forms are used on this processor.
bool floatLanesAreWide();

}  // namespace engine::StandardInstrumentConstruction
