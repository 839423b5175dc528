#include "engine/StandardInstrumentConstruction/Primitive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "support/LibraryStores.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

struct SampleCase {
    std::shared_ptr<const Primitive> primitive;
    std::size_t index;
    float expected;
};

TEST(PrimitiveTest, BuiltInWaveformsAtTheirLandmarks) {
    const auto sine = std::make_shared<Sine>();
    const auto square = std::make_shared<Square>();
    const auto saw = std::make_shared<Saw>();
    const auto triangle = std::make_shared<Triangle>();
    const SampleCase cases[] = {
        {sine, 0, 0.0f},         {sine, 1024, 1.0f},        {sine, 3072, -1.0f},
        {square, 0, 1.0f},       {square, 2047, 1.0f},      {square, 2048, -1.0f},
        {square, 4095, -1.0f},   {saw, 0, -1.0f},           {saw, 2048, 0.0f},
        {saw, 4095, 0.99951171875f}, {triangle, 0, 0.0f},   {triangle, 512, 0.5f},
        {triangle, 1024, 1.0f},  {triangle, 2048, 0.0f},    {triangle, 3072, -1.0f},
        {triangle, 4095, -0.0009765625f},
    };
    for (const auto& c : cases) {
        const FramePtr frame = c.primitive->generateFrame();
        EXPECT_EQ((*frame)[c.index], c.expected) << c.primitive->getName() << " at " << c.index;
    }
    // The sine is taken in double from the float phase and rounded once.
    const FramePtr frame = sine->generateFrame();
    EXPECT_EQ((*frame)[100], static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(100.0f / 4096.0f * 2.0f))));
}

TEST(PrimitiveTest, EachCallMakesANewFrame) {
    const Saw saw;
    const FramePtr a = saw.generateFrame(), b = saw.generateFrame();
    EXPECT_NE(a, b);
    EXPECT_EQ(*a, *b);
}

// The primitives store is consulted without being handed over, so no caller
// can lose the user primitives by leaving out an argument.
TEST(PrimitiveTest, FromNameFindsBuiltInsFirstThenStoredKeys) {
    testsupport::TempLibrary library;
    EXPECT_EQ(Primitive::fromName("pluck"), nullptr);  // not stored yet
    const FramePtr stored = testing_util::constantFrame(0.25f);
    for (const char* key : {"pluck", "Saw"})
        reporters::PrimitivesReporter::add({key, PrimitiveMethod::AMPLITUDE_GRAPH, stored});

    for (const char* name : {"Sine", "Square", "Saw", "Triangle"}) {
        const auto primitive = Primitive::fromName(name);
        ASSERT_TRUE(primitive) << name;
        EXPECT_EQ(primitive->getName(), name);
        EXPECT_EQ(dynamic_cast<const UserPrimitive*>(primitive.get()), nullptr) << name;
    }
    EXPECT_EQ(Primitive::fromName("sine"), nullptr);
    EXPECT_EQ(Primitive::fromName(""), nullptr);

    const auto user = Primitive::fromName("pluck");
    ASSERT_TRUE(user);
    EXPECT_NE(dynamic_cast<const UserPrimitive*>(user.get()), nullptr);
    EXPECT_EQ(user->getName(), "pluck");
    EXPECT_EQ(user->generateFrame(), stored);  // the stored frame itself

    // A user primitive made for a key the store does not hold (a decoded
    // diagram from elsewhere) renders silence, and one made directly follows
    // the store like one found by name.
    EXPECT_EQ(*UserPrimitive("gone").generateFrame(), *testing_util::constantFrame(0.0f));
    EXPECT_EQ(UserPrimitive("pluck").generateFrame(), stored);
}

TEST(PrimitiveTest, ListAllNamesBuiltInsTwiceThenStoredKeys) {
    testsupport::TempLibrary library;
    const std::vector<std::string> builtIns = {"Sine", "Square", "Saw", "Triangle",
                                               "Sine", "Square", "Saw", "Triangle"};
    EXPECT_EQ(Primitive::listAll(), builtIns);
    for (const char* key : {"pluck", "Saw", "bell"})
        reporters::PrimitivesReporter::add({key, PrimitiveMethod::SPECTRAL_GRAPH, testing_util::constantFrame(0.5f)});
    auto expected = builtIns;
    expected.push_back("pluck");
    expected.push_back("bell");
    EXPECT_EQ(Primitive::listAll(), expected);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
