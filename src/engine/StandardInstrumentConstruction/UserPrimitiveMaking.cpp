// Making user primitives from drawn graphs (UserPrimitive::process).
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr std::size_t N = FRAME_SIZE;
// The highest harmonic that still has its own mirror bin: at N / 2, the bins k and N - k are the
// same one.
constexpr std::int32_t MAX_HARMONIC = static_cast<std::int32_t>(N / 2);

// The position clamped to [0, 1], scaled and rounded halves up: 0 to scale.
std::size_t roundedPosition(float position, std::int32_t scale) {
    // Only NaN differs from itself. It must be caught here, since clamping would not make it a
    // usable index.
    if (position != position) throw std::invalid_argument("Cannot round NaN value.");
    const float clamped = clampTo(position, 0.0f, 1.0f);
    // With scale 4095, position 0.5 gives 2047.5 + 0.5 = 2048, and position 1 gives 4095, the last
    // index.
    return static_cast<std::size_t>(floorToInt32(clamped * static_cast<float>(scale) + 0.5f));
}

// min(v, 1) that keeps a NaN.
float atMostOne(float v) { return v != v ? v : std::min(v, 1.0f); }

// Values at some indexes of [lo, hi], each index keeping the lowest value
// offered; then every index between two set ones is filled on the line
// between them.
class PointTable {
public:
    explicit PointTable(std::size_t size) : values_(size, 0.0f), set_(size, false) {}

    void offer(std::size_t index, float value) {
        // The first value offered for an index is always taken, since the initial 0 is not a real
        // point; after that only a lower one replaces it.
        if (!set_[index] || values_[index] > value) {
            values_[index] = value;
            set_[index] = true;
        }
    }
    bool any() const { return std::find(set_.begin(), set_.end(), true) != set_.end(); }
    std::size_t first() const {
        return static_cast<std::size_t>(std::find(set_.begin(), set_.end(), true) - set_.begin());
    }
    std::size_t last() const {
        // Counts back from the end: with 5 slots and only index 3 set, the reverse search passes 1
        // slot, so 5 - 1 - 1 = 3.
        return set_.size() - 1 - static_cast<std::size_t>(std::find(set_.rbegin(), set_.rend(), true) - set_.rbegin());
    }

    // Quotient, then product, then sum, in float.
    void interpolate() {
        // At least one index must be set, or last() wraps round below zero; callers test any()
        // first.
        std::size_t a = first();
        const std::size_t end = last();
        for (std::size_t b = a + 1; b <= end; ++b) {
            if (!set_[b]) continue;
            // From 0 at index 10 to 1 at index 14 the span is 4, so index 11 gets 0.25. Filled
            // indexes are not marked as set.
            const float span = static_cast<float>(b - a);
            for (std::size_t k = 1; k < b - a; ++k)
                values_[a + k] = (static_cast<float>(k) / span) * (values_[b] - values_[a]) + values_[a];
            a = b;
        }
    }

    std::vector<float>& values() { return values_; }

private:
    std::vector<float> values_;
    std::vector<bool> set_;
};

// Draws one cycle directly: heights 0 to 1 become samples -1 to 1, so 0.25 gives -0.5. Before the
// first point and after the last the curve stays flat.
FramePtr amplitudeGraph(std::span<const GraphPoint> points) {
    PointTable slots(N);
    for (const auto& [position, value] : points)
        slots.offer(roundedPosition(position, static_cast<std::int32_t>(N - 1)),
                    value < 0.0f ? -1.0f : 2.0f * atMostOne(value) - 1.0f);
    if (!slots.any()) return engine::Instrument::silentFrame();
    std::vector<float>& v = slots.values();
    const std::size_t first = slots.first(), last = slots.last();
    std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first), v[first]);
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(last) + 1, v.end(), v[last]);
    slots.interpolate();
    auto frame = engine::Instrument::newFrame();
    std::copy(v.begin(), v.end(), frame->begin());
    return frame;
}

FramePtr spectralEnvelope(std::span<const GraphPoint> points, std::int32_t harmonics) {
    // At least one harmonic, at most N / 2, so the mirrored writes below stay inside the spectrum.
    const std::int32_t h = std::clamp(harmonics, 1, MAX_HARMONIC);
    const auto top = static_cast<std::size_t>(h);
    PointTable amplitudes(top + 1);  // index 0, the offset, is never set
    // Positions that round to 0 count as harmonic 1. With 8 harmonics, 0.03 gives 0.24 + 0.5,
    // rounded down to 0, then raised to 1, while 0.5 gives harmonic 4.
    for (const auto& [position, value] : points)
        amplitudes.offer(std::clamp<std::size_t>(roundedPosition(position, h), 1, top),
                         value < 0.0f ? 0.0f : atMostOne(value));
    if (!amplitudes.any()) return engine::Instrument::silentFrame();
    std::vector<float>& a = amplitudes.values();
    const std::size_t first = amplitudes.first(), last = amplitudes.last();
    // Harmonics below the first point take its amplitude, while those above the last are silent.
    std::fill(a.begin() + 1, a.begin() + static_cast<std::ptrdiff_t>(first), a[first]);
    std::fill(a.begin() + static_cast<std::ptrdiff_t>(last) + 1, a.end(), 0.0f);
    amplitudes.interpolate();

    // A real, even spectrum: cosines all in phase at sample 0.
    std::array<float, N> re{}, im{}, outIm;
    for (std::size_t k = 1; k <= top; ++k) {
        re[k] = a[k];
        // The mirror bin has to match for the signal to come out real, which is why outIm can be
        // dropped.
        re[N - k] = a[k];
    }
    auto frame = engine::Instrument::newFrame();
    fftInto(re, im, *frame, outIm, true);

    float peak = 0.0f;
    for (float x : *frame) peak = std::max(peak, std::fabs(x));
    // Scales the largest sample to 1 in size: a peak of 4 multiplies each sample by 0.25. A nearly
    // silent frame is left alone, as dividing by its peak would blow up rounding noise or divide
    // by zero.
    if (peak > 1e-5f) {
        const float scale = 1.0f / peak;
        for (float& x : *frame) x *= scale;
    }
    return frame;
}

}  // namespace

// The harmonic count matters to the spectral graph only. A microphone sample is not made from
// points, so it leaves the switch and gets silence.
FramePtr UserPrimitive::process(std::span<const GraphPoint> points, PrimitiveMethod method, std::int32_t harmonics) {
    switch (method) {
        case PrimitiveMethod::AMPLITUDE_GRAPH: return amplitudeGraph(points);
        case PrimitiveMethod::SPECTRAL_GRAPH: return spectralEnvelope(points, harmonics);
        case PrimitiveMethod::MIC_SAMPLE: break;
    }
    return engine::Instrument::silentFrame();
}

}  // namespace engine::StandardInstrumentConstruction
