#pragma once
// Small helpers shared by the synthesis tests.
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#include "engine/Instrument/Frame.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace engine::StandardInstrumentConstruction::testing_util {

using engine::Instrument::Frame;
using engine::Instrument::FRAME_SIZE;
using engine::Instrument::FramePtr;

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
    return static_cast<float>(
        std::sin(2.0 * std::numbers::pi * static_cast<double>(h * i) / static_cast<double>(FRAME_SIZE) + phase));
}

inline float peakAbs(const Frame& frame) {
    float peak = 0.0f;
    for (float x : frame) peak = std::max(peak, std::fabs(x));
    return peak;
}

// count frames, frame i holding the constant base + i.
inline engine::Instrument::FrameImage markedFrames(std::size_t count, float base) {
    engine::Instrument::FrameImage frames;
    for (std::size_t i = 0; i < count; ++i) frames.push_back(constantFrame(base + static_cast<float>(i)));
    return frames;
}

// An image whose onset frames hold base + i, hold frames base + 100 + i and
// exit frames base + 200 + i, so every frame tells where it came from.
inline engine::Instrument::StandardInstrument markedInstrument(std::size_t onset, std::size_t hold, std::size_t exit,
                                                               float base = 0.0f) {
    return engine::Instrument::StandardInstrument(markedFrames(onset, base), markedFrames(hold, base + 100.0f),
                                                  markedFrames(exit, base + 200.0f));
}

// One frame per region, the same frame in each.
inline engine::Instrument::StandardInstrument singleFrameInstrument(const FramePtr& frame) {
    using engine::Instrument::FrameImage;
    return engine::Instrument::StandardInstrument(FrameImage{frame}, FrameImage{frame}, FrameImage{frame});
}

}  // namespace engine::StandardInstrumentConstruction::testing_util
