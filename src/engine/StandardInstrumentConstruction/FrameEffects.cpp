/*
 * Reshapes one frame of N samples by an effect's value or values. The input is checked through
 * samplesOf and left unchanged; results go to a new frame, except that down-sampling, bit crushing
 * and time skew hand back the input frame itself at some settings. Filtering and phase delay go to
 * the spectrum and back through fftInto, while formant shift and time skew compute read positions
 * for readBetweenLanes. The rotation and skew position tables come from mutex-guarded caches
 * shared between threads.
 */
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "engine/StandardInstrumentConstruction/Fft.hpp"
#include "engine/StandardInstrumentConstruction/FloatLanes.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

// Must be a power of two, because readBetween wraps its second sample with the mask n - 1.
constexpr std::size_t N = FRAME_SIZE;

const Frame& samplesOf(const FramePtr& frame) {
    if (!frame) throw std::invalid_argument("An effect needs a frame.");
    return *frame;
}

using Spectrum = std::array<float, N>;

// Tables by the bits of what they depend on, shared by every thread of every
// render: a slide gives the same value at the same frame index of each
// region, and a value that does not slide is the same for every frame. The
// oldest are dropped past CAPACITY. Two threads may make the same table at
// once; both are equal, the first one kept.
template <class Key, class Table, std::size_t CAPACITY = 256>
class SharedTables {
public:
    template <class Make>
    std::shared_ptr<const Table> get(const Key& key, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (const auto it = tables_.find(key); it != tables_.end()) return it->second;
        }
        // Built with the mutex released, so a slow table does not hold up other threads. If make
        // throws, nothing has been stored.
        auto table = std::make_shared<Table>();
        make(*table);
        std::lock_guard lock(mutex_);
        const auto [it, fresh] = tables_.try_emplace(key, std::move(table));
        if (fresh) {
            order_.push_back(key);
            if (order_.size() > CAPACITY) {
                // Erasing leaves the iterator to the new entry valid, and a caller still holding
                // the dropped table keeps it alive through its shared_ptr.
                tables_.erase(order_.front());
                order_.pop_front();
            }
        }
        return it->second;
    }

private:
    // Hashes the key's raw bytes, so Key must have no padding and equal keys must have equal
    // bytes, as 32-bit integers and arrays of them do.
    struct Hash {
        std::size_t operator()(const Key& key) const {
            return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
        }
    };
    std::mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<const Table>, Hash> tables_;
    std::deque<Key> order_;
};

// As a key, a NaN finds its own entry again, which float comparison would prevent; +0 and -0 get
// separate entries.
std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }

constexpr std::size_t HALF_BINS = N / 2;

// cos φ and sin φ of the rotation of bins 1 to N/2 - 1 (index k - 1).
struct Rotation {
    std::array<float, HALF_BINS - 1> cos, sin;
};

std::shared_ptr<const Rotation> rotationFor(float delay, float exponent, float tilt) {
    static SharedTables<std::array<std::uint32_t, 3>, Rotation> tables;
    return tables.get({bitsOf(delay), bitsOf(exponent), bitsOf(tilt)}, [&](Rotation& rotation) {
        const float h = static_cast<float>(HALF_BINS);
        // The phase changes sign at the pivot. With tilt 0.5 it lies at h / 2, so bin h / 4 has
        // position -0.25 and bin 3h / 4 has +0.25; exponent 2 makes both powers 0.0625. With tilt
        // 1 and exponent 1 the phase is proportional to k, a plain delay.
        const float pivot = (1.0f - tilt) * h;
        std::array<float, HALF_BINS - 1> positions, powers;
        for (std::size_t k = 1; k < HALF_BINS; ++k) {
            positions[k - 1] = (static_cast<float>(k) - pivot) / h;
            powers[k - 1] = std::fabs(positions[k - 1]);
        }
        powf32Lanes(powers.data(), exponent, powers.data(), powers.size());
        // Reuses the storage of positions: each element is read for its sign before its phase
        // overwrites it.
        std::array<float, HALF_BINS - 1>& phi = positions;
        for (std::size_t k = 1; k < HALF_BINS; ++k)
            // −2π × 1024 in float
            phi[k - 1] = -6433.982f * delay * signOf(positions[k - 1]) * powers[k - 1];
        sinCosLanes(phi.data(), rotation.sin.data(), rotation.cos.data(), phi.size());
    });
}

// Where sample i of a skewed frame is read: (i ÷ n)^s × (n − 1).
using SkewPositions = std::array<float, N>;

std::shared_ptr<const SkewPositions> skewPositionsFor(float skew) {
    static SharedTables<std::uint32_t, SkewPositions> tables;
    return tables.get(bitsOf(skew), [&](SkewPositions& positions) {
        for (std::size_t i = 0; i < N; ++i)
            positions[i] = skew == 0.0f ? 1.0f : static_cast<float>(i) / static_cast<float>(N);
        // A positive skew keeps the powers within [0, 1]: skew 2 sends i = N / 2 to 0.25 × (N -
        // 1). A negative one makes the first position infinite, and reading there throws
        // std::out_of_range.
        if (skew != 0.0f) powf32Lanes(positions.data(), skew, positions.data(), N);
        for (float& p : positions) p = p * static_cast<float>(N - 1);
    });
}

}  // namespace

FramePtr StaticGainEffect::apply(const FramePtr& frame, float gain) {
    const Frame& x = samplesOf(frame);
    auto out = engine::Instrument::newFrame();
#pragma GCC ivdep
    for (std::size_t i = 0; i < N; ++i) (*out)[i] = x[i] * gain;
    return out;
}

FramePtr StaticFilterEffect::apply(const FramePtr& frame, const FilterValues& values) {
    const Frame& x = samplesOf(frame);
    const float cutoff = values.cutoffIndex.value_or(20.0f);
    Spectrum re, im, spareIm;
    fftInto(x, {}, re, im, false);
    // Held in 64 bits so that keep + 1 cannot overflow when floorToInt32 saturates. Cutoff 20.25
    // keeps harmonics 0 to 20, scales 21 by 0.25 and clears the rest.
    const std::int64_t keep = floorToInt32(cutoff);
    const float fraction = cutoff - static_cast<float>(keep);
    for (std::size_t i = 0; i < N; ++i) {
        // Bins i and N - i are the same harmonic and get the same weight, which keeps the inverse
        // transform real.
        const auto harmonic = static_cast<std::int64_t>(i <= N / 2 ? i : N - i);
        if (harmonic <= keep) continue;
        if (harmonic == keep + 1) {
            re[i] *= fraction;
            im[i] *= fraction;
        } else {
            re[i] = 0.0f;
            im[i] = 0.0f;
        }
    }
    auto out = engine::Instrument::newFrame();
    fftInto(re, im, *out, spareIm, true);
    return out;
}

FramePtr StaticPhaseDelayEffect::apply(const FramePtr& frame, const PhaseDelay& values) {
    const Frame& x = samplesOf(frame);
    Spectrum re, im, spareIm;
    fftInto(x, {}, re, im, false);
    // The shared pointer must outlive the loop, since another thread can push this table out of
    // the cache meanwhile. Clamping first lets all dispersions beyond a limit share one table.
    const auto kept = rotationFor(values.delay, clampTo(values.dispersion, 1.0f, 5.0f), values.tilt);
    const Rotation& rotation = *kept;
    // Bins 0 and N / 2 have no mirror partner and stay as they are. Each other bin is multiplied
    // by cos φ + i sin φ, and its mirror gets the conjugate so that the output stays real.
    for (std::size_t k = 1; k < HALF_BINS; ++k) {
        const float c = rotation.cos[k - 1], s = rotation.sin[k - 1];
        const float rotatedRe = re[k] * c - im[k] * s;
        const float rotatedIm = re[k] * s + im[k] * c;
        re[k] = rotatedRe;
        im[k] = rotatedIm;
        re[N - k] = rotatedRe;
        im[N - k] = -rotatedIm;
    }
    auto out = engine::Instrument::newFrame();
    fftInto(re, im, *out, spareIm, true);
    return out;
}

FramePtr StaticFormantShiftEffect::apply(const FramePtr& frame, float ratio) {
    const Frame& x = samplesOf(frame);
    const float r = clampTo(ratio, 0.5f, 2.0f);
    auto out = engine::Instrument::newFrame();
    Frame& y = *out;
    std::array<float, N> positions;
    for (std::size_t i = 0; i < N; ++i) {
        // The remainder of i × r by n, exactly: the product lies below 2n
        // (r ≤ 2), and subtracting n from a value in [n, 2n) is exact.
        const float p = static_cast<float>(i) * r;
        positions[i] = p >= static_cast<float>(N) ? p - static_cast<float>(N) : p;
    }
    readBetweenLanes(x.data(), N, positions.data(), y.data(), N);
    // The seam: the last 512 samples fade towards the first 512.
    constexpr std::size_t SEAM = 512;
    // The weight t runs from 0 to 511/512; j = 256 mixes both samples equally.
    for (std::size_t j = 0; j < SEAM; ++j) {
        const float t = static_cast<float>(j) * (1.0f / static_cast<float>(SEAM));
        y[N - SEAM + j] = t * y[j] + (1.0f - t) * y[N - SEAM + j];
    }
    return out;
}

FramePtr StaticDownSampleEffect::apply(const FramePtr& frame, float chunkLength) {
    const Frame& x = samplesOf(frame);
    const float scaled = clampTo(chunkLength, 0.0f, 1.0f) * 11.0f;
    // clampTo lets NaN through, and toInt32 would turn it into 0, which means no down-sampling.
    if (scaled != scaled) throw std::invalid_argument("Cannot round NaN value.");
    // Rounds halves up: 0.5 gives 5.5, then power 6 and chunks of 64 samples, each holding its
    // first sample.
    const std::int32_t power = floorToInt32(scaled + 0.5f);  // 0 to 11
    const std::size_t chunk = std::size_t{1} << power;
    if (chunk == 1) return frame;
    auto out = engine::Instrument::newFrame();
    for (std::size_t start = 0; start < N; start += chunk)
        std::fill_n(out->begin() + static_cast<std::ptrdiff_t>(start), std::min(chunk, N - start), x[start]);
    return out;
}

FramePtr StaticBitCrusherEffect::apply(const FramePtr& frame, float resolution) {
    const Frame& x = samplesOf(frame);
    const float r = clampTo(resolution, 0.0f, 1.0f);
    if (r > 0.95f) return frame;
    // At r = 0 there are 4 steps per unit, so 0.3 becomes 1.2, rounds to 1 and comes out as 0.25.
    const float steps = 4.0f * powf32(2.0f, 13.0f * r);
    auto out = engine::Instrument::newFrame();
    roundToStepsLanes(x.data(), steps, out->data(), N);
    return out;
}

FramePtr StaticTimeSkewEffect::apply(const FramePtr& frame, float skew) {
    const Frame& x = samplesOf(frame);
    if (std::fabs(skew - 1.0f) < 0.01f) return frame;
    const auto kept = skewPositionsFor(skew);
    const SkewPositions& positions = *kept;
    auto out = engine::Instrument::newFrame();
    readBetweenLanes(x.data(), N, positions.data(), out->data(), N);
    return out;
}

FramePtr StaticSlewLimitEffect::apply(const FramePtr& frame, float rate) {
    const Frame& x = samplesOf(frame);
    auto out = engine::Instrument::newFrame();
    // The argument order matters: std::max returns its first argument when rate is NaN, so the
    // limit is always at least 0.0001.
    slewLimit(x.data(), std::max(0.0001f, rate), out->data(), N);
    return out;
}

std::size_t StaticSlewLimitEffect::framesAtOnce() const { return SLEW_LANES; }

std::vector<FramePtr> StaticSlewLimitEffect::applyParameterToFrames(std::span<const FramePtr> frames,
                                                                    std::span<const SlideValue> values) const {
    // The arrays below hold SLEW_LANES entries and slewLimitLanes throws beyond that, so larger or
    // mismatched batches go to the base class.
    if (frames.size() > SLEW_LANES || values.size() != frames.size())
        return UnboundParameter::applyParameterToFrames(frames, values);
    std::array<const float*, SLEW_LANES> in{};
    std::array<float, SLEW_LANES> limits{};
    std::array<float*, SLEW_LANES> outs{};
    std::vector<FramePtr> made;
    made.reserve(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        in[k] = samplesOf(frames[k]).data();
        limits[k] = std::max(0.0001f, std::get<float>(values[k]));
        auto out = engine::Instrument::newFrame();
        // Taken before out is moved from; the pointer stays valid because made then owns the
        // frame.
        outs[k] = out->data();
        made.push_back(std::move(out));
    }
    slewLimitLanes(in.data(), limits.data(), outs.data(), frames.size(), N);
    return made;
}

}  // namespace engine::StandardInstrumentConstruction
