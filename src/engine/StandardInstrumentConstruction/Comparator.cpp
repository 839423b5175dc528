/*
 * Outputs, sample by sample, a point between the lowest and the highest child, placed by a bias
 * that slides can change from frame to frame. There are two routes to the same result: the fold
 * keeps running bounds while children arrive one by one, and transform works on all reconciled
 * children at once. Both use the same comparisons and the same final formula, so a change to one
 * has to be made in the other.
 */
#include "engine/StandardInstrumentConstruction/Comparator.hpp"

#include <array>
#include <limits>

#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

Comparator::Comparator(std::shared_ptr<const LogicBiasParameter> biasParam)
    : biasParam_(biasParam ? std::move(biasParam) : std::make_shared<const LogicBiasParameter>(0.5f)) {}

std::optional<ImageLengths> Comparator::lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const {
    return reconciledLengthsFrom(node, children);
}

namespace {

// Each group's running lowest and highest samples, child after child.
class ComparatorFold final : public FoldKernel {
public:
    // Keeps a reference to the parameter and plain pointers to the slides, so their owners must
    // outlive the fold.
    ComparatorFold(const LogicBiasParameter& biasParam, const Node& node, Region region)
        : biasParam_(biasParam), slides_(slidesFor(node.effects, SlideableKeys::LOGIC_BIAS)), region_(region) {}
    std::size_t childrenFolded(std::size_t count) const override { return count; }
    // Stores the bias that finish reads later, so an index has to pass through here first. The key
    // holds the bias alone; child frames are told apart by the caller.
    void addValue(std::size_t i, ReuseKey& key) override {
        if (biases_.size() <= i) biases_.resize(i + 1);
        biases_[i] = frameValue(biasParam_.logicBias(), slides_, static_cast<float>(i), region_);
        key.add(biases_[i]);
    }
    State start() const override {
        State state{engine::Instrument::newFrame(), engine::Instrument::newFrame()};
        state.first->fill(std::numeric_limits<float>::infinity());
        state.second->fill(-std::numeric_limits<float>::infinity());
        return state;
    }
    // The frame index and child number go unused: the bias enters only in finish, and the bounds
    // treat every child alike.
    void step(State& state, std::size_t, std::size_t, const Frame& x) const override {
        Frame& lo = *state.first;
        Frame& hi = *state.second;
        // A NaN sample moves neither bound.
#pragma GCC ivdep
        for (std::size_t j = 0; j < N; ++j) {
            // Two separate tests, because the first child must move both bounds: 0.3 is below
            // +infinity and above -infinity. An else would leave hi at -infinity.
            if (x[j] < lo[j]) lo[j] = x[j];
            if (x[j] > hi[j]) hi[j] = x[j];
        }
    }
    FramePtr finish(State& state, std::size_t i) const override {
        const float bias = biases_[i];
        const float rest = 1.0f - bias;
        const Frame& lo = *state.first;
        const Frame& hi = *state.second;
        auto y = engine::Instrument::newFrame();
#pragma GCC ivdep
        // With bias 0.25, lo -0.4 and hi 0.8 this gives 0.2 - 0.3 = -0.1.
        for (std::size_t j = 0; j < N; ++j) (*y)[j] = hi[j] * bias + lo[j] * rest;
        return y;
    }

private:
    static constexpr std::size_t N = FRAME_SIZE;
    const LogicBiasParameter& biasParam_;
    std::vector<const Slides*> slides_;
    Region region_;
    std::vector<float> biases_;
};

}  // namespace

std::unique_ptr<FoldKernel> Comparator::foldKernel(const Node& node, Region region) const {
    return std::make_unique<ComparatorFold>(*biasParam_, node, region);
}

FrameImage Comparator::transform(const Node& node, Region region, const RenderedChildren& children) const {
    const auto frames = reconciledRegionFrames(node, region, children);
    // Without children there is no frames[0] to take the length from.
    if (frames.empty()) return {};
    const auto slides = slidesFor(node.effects, SlideableKeys::LOGIC_BIAS);
    constexpr std::size_t N = FRAME_SIZE;
    const std::size_t count = frames[0]->size();
    std::vector<float> biases(count);
    return makeOncePerKey(
        count,
        [&](std::size_t i) {
            // The second lambda reads this bias, so the key for an index must be built before its
            // frame. Child frames enter the key by address, not by their samples.
            biases[i] = frameValue(biasParam_->logicBias(), slides, static_cast<float>(i), region);
            ReuseKey key;
            key.add(biases[i]);
            for (const SharedFrameImage& child : frames) key.add(&frameAt(*child, i));
            return key;
        },
        [&](std::size_t i) -> FramePtr {
            const float bias = biases[i];
            const float rest = 1.0f - bias;
            std::array<float, N> lo, hi;
            lo.fill(std::numeric_limits<float>::infinity());
            hi.fill(-std::numeric_limits<float>::infinity());
            for (const SharedFrameImage& child : frames) {
                const Frame& x = *(*child)[i];
            // A NaN sample moves neither bound.
#pragma GCC ivdep
                for (std::size_t j = 0; j < N; ++j) {
                    if (x[j] < lo[j]) lo[j] = x[j];
                    if (x[j] > hi[j]) hi[j] = x[j];
                }
            }
            auto y = engine::Instrument::newFrame();
#pragma GCC ivdep
            for (std::size_t j = 0; j < N; ++j) (*y)[j] = hi[j] * bias + lo[j] * rest;
            return y;
        });
}

}  // namespace engine::StandardInstrumentConstruction
