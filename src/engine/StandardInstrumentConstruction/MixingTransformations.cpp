/*
 * Combines the children of a node sample by sample: as a weighted sum, by reading one child at
 * positions set by another (FM and Shape), or as a product of signed powers. The transforms share
 * one pattern: reconcile the children, work out the slid parameter value for frame i while
 * building its key, then make the frame from that stored value and the children's frames. The key
 * must therefore be built before the frame, and must hold whatever the samples depend on. Sum can
 * also run as a fold that takes one child at a time, with the same arithmetic in the same order.
 */
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/FloatLanes.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

namespace {

constexpr std::size_t N = FRAME_SIZE;
constexpr std::uint32_t WRAP = N - 1;  // N is a power of two

// A count of zero or less becomes 0. A plain cast would turn -1 into a huge size for the default
// lists and loop bounds below.
std::size_t countOf(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

// ---- Sum ---------------------------------------------------------------------

Sum::Sum(std::int32_t n, std::shared_ptr<const SummandWeightParameter> weightParam)
    : n_(n),
      weightParam_(weightParam ? std::move(weightParam)
                               : std::make_shared<const SummandWeightParameter>(
                                     FloatList(countOf(n), 1.0f / static_cast<float>(n)))) {}

// At least one child is read: its lengths are the region's.
std::size_t Sum::childrenRead(std::size_t count) const {
    // With n_ = 0 and three children this gives 1, and transform then returns silent frames, as
    // many as the first child has.
    return std::min(count, std::max<std::size_t>(countOf(n_), 1));
}

std::optional<ImageLengths> Sum::lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const {
    return reconciledLengthsFrom(node, children);
}

namespace {

// Each group's running sum, child after child, as transform adds them.
class SumFold final : public FoldKernel {
public:
    SumFold(const SummandWeightParameter& weightParam, std::int32_t n, const Node& node, Region region)
        : weightParam_(weightParam),
          n_(n),
          slides_(slidesFor(node.effects, SlideableKeys::SUMMAND_WEIGHTS)),
          region_(region) {}
    // Unlike childrenRead there is no minimum of one: with n_ = 0 no child is folded and the sum
    // stays silent.
    std::size_t childrenFolded(std::size_t count) const override { return std::min(countOf(n_), count); }
    // Must run for group i before step does, as step reads weights_[i]. It can grow the vector and
    // move its elements, so it must not overlap with step.
    void addValue(std::size_t i, ReuseKey& key) override {
        if (weights_.size() <= i) weights_.resize(i + 1);
        weights_[i] = frameValue(weightParam_.summandWeights(), slides_, static_cast<float>(i), region_);
        key.add(weights_[i]);
    }
    // The sum starts from silence, and the second frame of the state is not used by this kernel.
    State start() const override { return {engine::Instrument::silentFrame(), nullptr}; }
    void step(State& state, std::size_t i, std::size_t k, const Frame& x) const override {
        // Children beyond the weight list count with weight 0, as in transform. Float addition
        // depends on order, so the children must arrive in ascending k to give the same bits.
        const float w = k < weights_[i].size() ? weights_[i][k] : 0.0f;
        Frame& sum = *state.first;
#pragma GCC ivdep
        for (std::size_t j = 0; j < N; ++j) sum[j] = sum[j] + w * x[j];
    }
    // Hands the sum over by moving it out, so the state is spent afterwards.
    FramePtr finish(State& state, std::size_t) const override { return std::move(state.first); }

private:
    // Held by reference: the kernel must not outlive the parameter, which the Sum that made it
    // keeps alive.
    const SummandWeightParameter& weightParam_;
    std::int32_t n_;
    std::vector<const Slides*> slides_;
    Region region_;
    std::vector<FloatList> weights_;
};

}  // namespace

std::unique_ptr<FoldKernel> Sum::foldKernel(const Node& node, Region region) const {
    return std::make_unique<SumFold>(*weightParam_, n_, node, region);
}

FrameImage Sum::transform(const Node& node, Region region, const RenderedChildren& children) const {
    const auto frames = reconciledRegionFrames(node, region, children);
    if (frames.empty()) return {};
    const auto slides = slidesFor(node.effects, SlideableKeys::SUMMAND_WEIGHTS);
    const std::size_t summands = std::min(countOf(n_), frames.size());
    const std::size_t count = frames[0]->size();
    // Sized up front so that storing one frame's weights does not move those of another.
    std::vector<FloatList> weights(count);
    return makeOncePerKey(
        count,
        [&](std::size_t i) {
            weights[i] = frameValue(weightParam_->summandWeights(), slides, static_cast<float>(i), region);
            ReuseKey key;
            // The weights belong in the key because a slide can change them from frame to frame
            // while the child frames stay the same.
            key.add(weights[i]);
            for (std::size_t k = 0; k < summands; ++k) key.add(&frameAt(*frames[k], i));
            return key;
        },
        [&](std::size_t i) -> FramePtr {
            auto sum = engine::Instrument::silentFrame();
            for (std::size_t k = 0; k < summands; ++k) {
                // With weights {0.5, 0.5}, samples 0.8 and -0.2 give 0.4 - 0.1 = 0.3. With the
                // list {0.5} the second child adds nothing.
                const float w = k < weights[i].size() ? weights[i][k] : 0.0f;
                const Frame& x = *(*frames[k])[i];
#pragma GCC ivdep
                for (std::size_t j = 0; j < N; ++j) (*sum)[j] = (*sum)[j] + w * x[j];
            }
            return sum;
        });
}

// ---- FM and Shape --------------------------------------------------------------

template <class Kind>
TwoInputDepthTransformation<Kind>::TwoInputDepthTransformation(std::shared_ptr<const DepthParameter> depthParam)
    : depthParam_(depthParam ? std::move(depthParam) : std::make_shared<const DepthParameter>(Kind::defaultDepth)) {}

template <class Kind>
std::size_t TwoInputDepthTransformation<Kind>::childrenRead(std::size_t count) const {
    return std::min<std::size_t>(count, 2);
}

template <class Kind>
std::optional<ImageLengths> TwoInputDepthTransformation<Kind>::lengthsFrom(
    const Node& node, const std::vector<ImageLengths>& children) const {
    // Matches transform, which needs both inputs and makes no frames without them.
    if (children.size() < 2) return ImageLengths{};
    return reconciledLengthsFrom(node, children);
}

template <class Kind>
FrameImage TwoInputDepthTransformation<Kind>::transform(const Node& node, Region region,
                                                        const RenderedChildren& children) const {
    if (children.size() < 2) return {};
    const auto frames = reconciledRegionFrames(node, region, children);
    const FrameImage& first = *frames[0];
    const FrameImage& second = *frames[1];
    const auto slides = slidesFor(node.effects, Kind::slideKey);
    // The second child, the one being bent or shaped, sets the frame count; the first is indexed
    // alongside it and must be at least as long.
    std::vector<float> depths(second.size());
    return makeOncePerKey(
        second.size(),
        [&](std::size_t i) {
            depths[i] = frameValue(depthParam_->typedSlideable(), slides, static_cast<float>(i), region);
            ReuseKey key;
            key.add(depths[i]);
            key.add(&frameAt(first, i));
            key.add(&frameAt(second, i));
            return key;
        },
        [&](std::size_t i) -> FramePtr {
            auto y = engine::Instrument::newFrame();
            // The depth was stored by the key step for the same i, so the kernel sees the very
            // value that went into the key.
            Kind::kernel(*first[i], *second[i], depths[i], *y);
            return y;
        });
}

// Reads the carrier at j shifted by modulator times depth, so depth is measured in samples. For j
// = 10, modulator 0.5 and depth 5 the position is 12.5, midway between samples 12 and 13. `out`
// must not be the carrier, which is read out of order.
void FMKind::kernel(const Frame& modulator, const Frame& carrier, float depth, Frame& out) {
    for (std::size_t j = 0; j < N; ++j) {
        const float x = static_cast<float>(j) + modulator[j] * depth;
        // Floor, not truncation, keeps the fraction at or above 0 for negative positions: -0.5
        // gives f = -1 and fraction 0.5, halfway from sample N - 1 to sample 0.
        const float f = std::floor(x);
        // Two's-complement wrap: position -1 reads sample N - 1.
        const auto p = static_cast<std::uint32_t>(toInt32(f));
        const float a = carrier[p & WRAP];
        const float b = carrier[(p + 1u) & WRAP];
        out[j] = (b - a) * (x - f) + a;
    }
}

// Uses the signal's value as a position in the curve, then mixes by depth: 0 returns the signal, 1
// the curve's value. A signal of 0 reads entry N / 2, and 0.5 the entry at three quarters of N.
// `out` must not be the curve, whose entries are read in arbitrary order.
void ShapeKind::kernel(const Frame& curve, const Frame& signal, float depth, Frame& out) {
    for (std::size_t j = 0; j < N; ++j) {
        const float x = signal[j];
        // -1 maps to 0 and +1 to N, which reads entry 0 again.
        const float u = x < -1.0f ? 0.0f : (std::min(x, 1.0f) + 1.0f) * 0.5f * static_cast<float>(N);
        const auto b = static_cast<std::uint32_t>(toInt32(u));
        const float lo = curve[b % N];
        const float hi = curve[(b + 1u) % N];
        const float shaped = lo + (hi - lo) * (u - static_cast<float>(b));
        // The clamp applies to the lookup alone. A signal of 1.5 reads the curve as 1 would, but
        // still enters this mix as 1.5.
        out[j] = (shaped - x) * depth + x;
    }
}

// The member templates are defined in this source file, so a kind used elsewhere needs its
// instantiation here; a new kind without one would fail to link.
template class TwoInputDepthTransformation<FMKind>;
template class TwoInputDepthTransformation<ShapeKind>;

// ---- Ring --------------------------------------------------------------------

namespace {

std::shared_ptr<const RingFactorExponentParameter> ringExponents(
    std::int32_t n, std::shared_ptr<const RingFactorExponentParameter> given) {
    // A given list sets the length by itself, whatever n is. The limit is checked before the
    // default list is built, so an oversized n throws without allocating it.
    const std::size_t length = given ? given->ringFactorExponents().typedValue().size() : countOf(n);
    if (length > Ring::MAX_EXPONENTS)
        throw std::invalid_argument("A ring takes at most " + std::to_string(Ring::MAX_EXPONENTS) + " exponents.");
    return given ? std::move(given) : std::make_shared<const RingFactorExponentParameter>(FloatList(length, 1.0f));
}

// The factor of a missing child: |0|^q times the sign of 0, which is +0, or
// NaN for a negative or NaN exponent.
float missingFactor(float q) {
    // For q = -1 the power of 0 is infinite, and infinity times the zero sign is NaN; for q = 2 it
    // is 0 times 0.
    const float t = q == 0.0f ? 1.0f : powf32(0.0f, q);
    return t * signOf(0.0f);
}

}  // namespace

Ring::Ring(std::int32_t n, std::shared_ptr<const RingFactorExponentParameter> exponentParam)
    : n_(n), exponentParam_(ringExponents(n, std::move(exponentParam))) {}

std::size_t Ring::childrenRead(std::size_t count) const {
    // The minimum of one supplies a frame count even when n_ is 0; transform then multiplies
    // nothing and leaves samples of 1.
    return std::min(count, std::max<std::size_t>(countOf(n_), 1));
}

std::optional<ImageLengths> Ring::lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const {
    return reconciledLengthsFrom(node, children);
}

FrameImage Ring::transform(const Node& node, Region region, const RenderedChildren& children) const {
    const auto frames = reconciledRegionFrames(node, region, children);
    if (frames.empty()) return {};
    const auto slides = slidesFor(node.effects, SlideableKeys::RING_FACTOR_EXPONENTS);
    const std::size_t factors = countOf(n_);
    const std::size_t present = std::min(factors, frames.size());
    const std::size_t count = frames[0]->size();
    std::vector<FloatList> exponentsAt(count);
    return makeOncePerKey(
        count,
        [&](std::size_t i) {
            exponentsAt[i] = frameValue(exponentParam_->ringFactorExponents(), slides, static_cast<float>(i), region);
            ReuseKey key;
            // Slid exponents can differ between frames that share the same children, so they are
            // part of the key.
            key.add(exponentsAt[i]);
            for (std::size_t k = 0; k < present; ++k) key.add(&frameAt(*frames[k], i));
            return key;
        },
        [&](std::size_t i) -> FramePtr {
            const FloatList& exponents = exponentsAt[i];
            auto product = engine::Instrument::newFrame();
            // 1 is the neutral start for a product; the loops below only multiply into it.
            product->fill(1.0f);
            for (std::size_t k = 0; k < present; ++k) {
                // A child past the exponent list enters with exponent 1, thus unchanged, whereas
                // Sum drops a child that has no weight.
                const float q = k < exponents.size() ? exponents[k] : 1.0f;
                const Frame& x = *(*frames[k])[i];
                // The power is taken of the magnitude and the sign put back, so even powers keep
                // the sign: -0.5 with q = 2 gives -0.25. With q = 0 only the sign remains.
                const auto multiply = [&](auto power) {
                    for (std::size_t j = 0; j < N; ++j) {
                        const float v = x[j];
                        (*product)[j] = (*product)[j] * (power(std::fabs(v)) * signOf(v));
                    }
                };
                // Shortcuts that give the power's very result: |v|^1 is |v|; for
                // every non-negative float m (checked over all of them), m^2 is the
                // exact double square and m^0.5 the double square root, rounded once.
                // Other exponents take the eight-wide power, which keeps powf32's bits.
                if (q == 0.0f)
                    multiply([](float) { return 1.0f; });
                else if (q == 1.0f)
                    multiply([](float m) { return m; });
                else if (q == 2.0f)
                    multiply([](float m) {
                        // A float has 24 significant bits, so its square needs at most 48 and fits
                        // the 53 of a double; the cast back is the one rounding.
                        const double d = m;
                        return static_cast<float>(d * d);
                    });
                else if (q == 0.5f)
                    multiply([](float m) { return static_cast<float>(std::sqrt(static_cast<double>(m))); });
                else
                    multiplyBySignedPowers(product->data(), x.data(), q, N);
            }
            // Reached when n_ asks for more factors than there are children. A finite sample then
            // becomes zero, or NaN if a missing factor is NaN.
            if (factors > present) {
                // Every factor past the last child is +0 or NaN whatever the
                // sample, and s × +0 × +0 is s × +0: the factors fold into one,
                // and those past the exponent list (exponent 1, so +0) into the
                // first of them.
                const std::size_t distinct = std::min(factors, std::max(present, exponents.size()) + 1);
                // For 1000 factors, 2 children and 5 exponents, distinct is 6: k = 2 to 4 use
                // their exponents and k = 5 stands for the remaining 995. The work is thus bounded
                // by the exponent list, not by n_.
                float folded = 1.0f;
                for (std::size_t k = present; k < distinct; ++k)
                    folded = folded * missingFactor(k < exponents.size() ? exponents[k] : 1.0f);
                for (float& s : *product) s = s * folded;
            }
            return product;
        });
}

}  // namespace engine::StandardInstrumentConstruction
