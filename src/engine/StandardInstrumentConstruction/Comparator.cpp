#include "engine/StandardInstrumentConstruction/Comparator.hpp"

#include <array>
#include <limits>

#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

Comparator::Comparator(std::shared_ptr<const LogicBiasParameter> biasParam)
    : biasParam_(biasParam ? std::move(biasParam)
                           : std::make_shared<const LogicBiasParameter>(0.5f)) {}

FrameImage Comparator::transform(const Node& node, Region region,
                                 const RenderedChildren& children) const {
    const auto frames = reconciledRegionFrames(node, region, children);
    if (frames.empty()) return {};
    const auto slides = slidesFor(node.effects, SlideableKeys::LOGIC_BIAS);
    constexpr std::size_t N = FRAME_SIZE;
    const std::size_t count = frames[0]->size();
    std::vector<float> biases(count);
    return makeOncePerKey(
        count,
        [&](std::size_t i) {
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
