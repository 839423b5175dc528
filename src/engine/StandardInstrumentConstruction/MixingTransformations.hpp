#pragma once
// The transformations that mix their children sample by sample: Sum, FM,
// Ring and Shape. Each holds one bound parameter; two values are equal when
// their counts match and they hold the very same parameter object. The hash
// is n × 31 plus the parameter's (the parameter's alone without a count); the
// text form names the fields, as in "FM(depthParam=...)".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"

namespace engine::StandardInstrumentConstruction {

// Weighted sum of the first n children. A missing child adds nothing, a
// missing weight counts as 0. Default: n = 2, weights 1/n each.
class Sum final : public Transformation {
public:
    explicit Sum(std::int32_t n = 2, std::shared_ptr<const SummandWeightParameter> weightParam = {});
    std::int32_t n() const { return n_; }
    const SummandWeightParameter& weightParam() const { return *weightParam_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;
    std::unique_ptr<FoldKernel> foldKernel(const Node& node, Region region) const override;
    friend bool operator==(const Sum& a, const Sum& b) { return a.n_ == b.n_ && a.weightParam_ == b.weightParam_; }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.Sum";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("n", &Sum::n_), codec::json::field("weightParam", &Sum::weightParam_)};
    }

private:
    std::int32_t n_;
    std::shared_ptr<const SummandWeightParameter> weightParam_;
};

// Child 0 acting on child 1 sample by sample, through one depth. Kind names
// the depth's parameter type and slide key, the default depth, the serial
// name and the per-frame kernel. Fewer than two children give an empty region.
template <class Kind>
class TwoInputDepthTransformation final : public Transformation {
public:
    using DepthParameter = typename Kind::Parameter;

    explicit TwoInputDepthTransformation(std::shared_ptr<const DepthParameter> depthParam = {});
    const DepthParameter& depthParam() const { return *depthParam_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;
    friend bool operator==(const TwoInputDepthTransformation& a, const TwoInputDepthTransformation& b) {
        return a.depthParam_ == b.depthParam_;
    }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = Kind::serialName;
    static constexpr auto fields() {
        return std::tuple{codec::json::field("depthParam", &TwoInputDepthTransformation::depthParam_)};
    }

private:
    std::shared_ptr<const DepthParameter> depthParam_;
};

// Phase modulation of child 1 (carrier) by child 0 (modulator): out[j] reads
// the carrier at j + M[j] × depth, wrapping. Default depth 1.
struct FMKind {
    using Parameter = ModulationDepthParameter;
    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.FM";
    static constexpr std::string_view slideKey = SlideableKeys::MODULATION_DEPTH;
    static constexpr float defaultDepth = 1.0f;
    static void kernel(const Frame& modulator, const Frame& carrier, float depth, Frame& out);
};
using FM = TwoInputDepthTransformation<FMKind>;

// Signed product of the first n children, each |x|^e × sign(x); exponent 0
// keeps only the sign, a missing exponent counts as 1, a missing child as 0.
// Default: n = 2, exponents 1.
class Ring final : public Transformation {
public:
    static constexpr std::size_t MAX_EXPONENTS = 64;

    // Throws std::invalid_argument for more than MAX_EXPONENTS exponents
    // (given, or n of them by default).
    explicit Ring(std::int32_t n = 2, std::shared_ptr<const RingFactorExponentParameter> exponentParam = {});
    std::int32_t n() const { return n_; }
    const RingFactorExponentParameter& exponentParam() const { return *exponentParam_; }
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    std::optional<ImageLengths> lengthsFrom(const Node& node, const std::vector<ImageLengths>& children) const override;
    friend bool operator==(const Ring& a, const Ring& b) {
        return a.n_ == b.n_ && a.exponentParam_ == b.exponentParam_;
    }
    std::size_t hash() const { return codec::json::hashOf(*this); }
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.Ring";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("n", &Ring::n_),
                          codec::json::field("exponentParam", &Ring::exponentParam_)};
    }

private:
    std::int32_t n_;
    std::shared_ptr<const RingFactorExponentParameter> exponentParam_;
};

// Waveshaping of child 1 (signal) through child 0 read as a transfer curve
// over [-1, 1], mixed with the signal by the depth. Default depth 1.
struct ShapeKind {
    using Parameter = ShapeDepthParameter;
    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.Shape";
    static constexpr std::string_view slideKey = SlideableKeys::SHAPE_DEPTH;
    static constexpr float defaultDepth = 1.0f;
    static void kernel(const Frame& curve, const Frame& signal, float depth, Frame& out);
};
using Shape = TwoInputDepthTransformation<ShapeKind>;

extern template class TwoInputDepthTransformation<FMKind>;
extern template class TwoInputDepthTransformation<ShapeKind>;

}  // namespace engine::StandardInstrumentConstruction
