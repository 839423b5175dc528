#pragma once
// Small helpers shared by the synthesis tests.
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#include "engine/Instrument/Frame.hpp"

namespace engine::StandardInstrumentConstruction::testing_util {

using engine::Instrument::Frame;
using engine::Instrument::FramePtr;
using engine::Instrument::FRAME_SIZE;

inline FramePtr frameOf(const std::function<float(std::size_t)>& sample) {
    auto frame = engine::Instrument::newFrame();
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) (*frame)[i] = sample(i);
    return frame;
}

inline FramePtr constantFrame(float value) {
    return frameOf([value](std::size_t) { return value; });
}

// sin of harmonic h at sample i, in double, rounded once.
inline float harmonic(std::size_t h, std::size_t i, double phase = 0.0) {
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(h * i) /
                                           static_cast<double>(FRAME_SIZE) +
                                       phase));
}

inline float peakAbs(const Frame& frame) {
    float peak = 0.0f;
    for (float x : frame) peak = std::max(peak, std::fabs(x));
    return peak;
}

}  // namespace engine::StandardInstrumentConstruction::testing_util
