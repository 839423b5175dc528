#include "engine/StandardInstrumentConstruction/Comparator.hpp"

#include <array>
#include <limits>

#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

Comparator::Comparator(std::shared_ptr<const LogicBiasParameter> biasParam)
    : biasParam_(biasParam ? std::move(biasParam)
                           : std::make_shared<const LogicBiasParameter>(0.5f)) {}

FrameImage Comparator::transform(const Node& node, Region region,
                                 const std::vector<StandardInstrument>& children) const {
    const auto frames = reconciledRegionFrames(node, region, children);
    if (frames.empty()) return {};
    const auto slides = slidesFor(node.effects, SlideableKeys::LOGIC_BIAS);
    constexpr std::size_t N = FRAME_SIZE;
    FrameImage out;
    out.reserve(frames[0]->size());
    for (std::size_t i = 0; i < frames[0]->size(); ++i) {
        const float bias =
            frameValue(biasParam_->logicBias(), slides, static_cast<float>(i), region);
        const float rest = 1.0f - bias;
        std::array<float, N> lo, hi;
        lo.fill(std::numeric_limits<float>::infinity());
        hi.fill(-std::numeric_limits<float>::infinity());
        for (const SharedFrameImage& child : frames) {
            const Frame& x = frameAt(*child, i);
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
        out.push_back(std::move(y));
    }
    return out;
}

}  // namespace engine::StandardInstrumentConstruction
