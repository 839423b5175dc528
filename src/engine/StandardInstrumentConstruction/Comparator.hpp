#pragma once
// Compares the children sample by sample and outputs a point between the
// lowest and the highest: bias 1 is the highest (a logical OR of waveforms),
// 0 the lowest (an AND). Equal when holding the very same parameter; the
// hash is the parameter's, the text form "Comparator(biasParam=...)".
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

namespace engine::StandardInstrumentConstruction {

class Comparator final : public Transformation {
public:
    // Default bias 0.5.
    explicit Comparator(std::shared_ptr<const LogicBiasParameter> biasParam = {});
    const LogicBiasParameter& biasParam() const { return *biasParam_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;
    std::unique_ptr<FoldKernel> foldKernel(const Node& node, Region region) const override;
    friend bool operator==(const Comparator& a, const Comparator& b) { return a.biasParam_ == b.biasParam_; }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.Comparator";
    static constexpr auto fields() { return std::tuple{codec::json::field("biasParam", &Comparator::biasParam_)}; }

private:
    std::shared_ptr<const LogicBiasParameter> biasParam_;
};

}  // namespace engine::StandardInstrumentConstruction
