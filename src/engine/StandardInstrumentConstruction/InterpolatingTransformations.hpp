#pragma once
// Transformations that morph child 0 into child 1: Horterpolate along the
// samples of every period, Verterpolate along the frames of every region.
// Neither has a parameter; the bound-parameter lists are kept but unread.
#include <memory>
#include <vector>

#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

namespace engine::StandardInstrumentConstruction {

using BoundParameterList = std::vector<std::shared_ptr<const BoundParameter>>;

// Each output period opens with child 0's first 512 samples and closes with
// child 1's last 512, both stretched over the whole period and crossfaded.
class Horterpolate final : public Transformation {
public:
    explicit Horterpolate(BoundParameterList boundParameters = {}) : boundParameters_(std::move(boundParameters)) {}
    const BoundParameterList& boundParameters() const { return boundParameters_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;

private:
    BoundParameterList boundParameters_;
};

// The output frames travel from the first frames of one child to the last
// frames of the other; the children are not reconciled. Throws
// std::invalid_argument, before making any frame, when the three regions
// would pass MAX_RENDERED_FRAMES.
class Verterpolate final : public Transformation {
public:
    explicit Verterpolate(BoundParameterList boundParameters = {}) : boundParameters_(std::move(boundParameters)) {}
    const BoundParameterList& boundParameters() const { return boundParameters_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;

    // max(|a|, |b|) frames crossfading from the opening eighth of a into the
    // closing eighth of b; missing frames read as silence.
    static FrameImage verterpolateSegment(const FrameImage& a, const FrameImage& b);

private:
    BoundParameterList boundParameters_;
};

}  // namespace engine::StandardInstrumentConstruction
