/*
 * Checks the parameter types that tie a transformation to its slideable value. The same value can
 * be read through a typed accessor or through the common BoundParameter view, and the view's key
 * tells which slideable it is. A parameter shares its slideable with others but stays an object of
 * its own.
 */
#include "engine/StandardInstrumentConstruction/BoundParameter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace engine::StandardInstrumentConstruction {
namespace {

TEST(BoundParameterTest, EachTypeHoldsItsSlideableAndKey) {
    const SummandWeightParameter weights(FloatList{0.2f, 0.8f});
    const ModulationDepthParameter depth(3.0f);
    const RingFactorExponentParameter exponents(FloatList{1, 2});
    const ShapeDepthParameter shape(0.3f);
    const LogicBiasParameter bias(0.7f);
    // Base pointers let one loop check the key of every type through the same virtual view.
    const std::pair<const BoundParameter*, const char*> keys[] = {{&weights, "SlideableSummandWeights"},
                                                                  {&depth, "SlideableModulationDepth"},
                                                                  {&exponents, "SlideableRingFactorExponents"},
                                                                  {&shape, "SlideableShapeDepth"},
                                                                  {&bias, "SlideableLogicBias"}};
    for (const auto& [parameter, key] : keys) EXPECT_EQ(parameter->slideable().slideableKey(), key);
    EXPECT_EQ(weights.summandWeights().typedValue(), (FloatList{0.2f, 0.8f}));
    EXPECT_EQ(depth.modulationDepth().initValue(), 3.0f);
    EXPECT_EQ(shape.shapeDepth().typedValue(), 0.3f);
    EXPECT_EQ(bias.logicBias().typedValue(), 0.7f);
    // Through the common view the value is a variant, so std::get also checks the alternative:
    // another type would throw.
    EXPECT_EQ(std::get<FloatList>(exponents.slideable().value()), (FloatList{1, 2}));
}

TEST(BoundParameterTest, ParametersCompareByIdentityAndNeedASlideable) {
    // Two parameters on one slideable must return the same address for it, which shows that it is
    // shared and not copied.
    const auto slideable = std::make_shared<const SlideableShapeDepth>(0.5f);
    const ShapeDepthParameter a(slideable), b(slideable);
    EXPECT_EQ(&a.shapeDepth(), &b.shapeDepth());
    EXPECT_NE(&a, &b);
    // The empty pointer is spelled with its type to choose the pointer constructor, which must
    // throw rather than keep a null slideable.
    EXPECT_THROW(ShapeDepthParameter(std::shared_ptr<const SlideableShapeDepth>{}), std::invalid_argument);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
