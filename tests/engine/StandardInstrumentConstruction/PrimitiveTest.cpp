/*
 * Checks the four built-in waveforms and the user primitives that play stored frames. Lookup by
 * name tries the built-ins first and then the keys of the user blocks it is given. A user
 * primitive fetches its frame only when it is rendered, from the blocks of the current render, so
 * the tests set up a render scope or render a whole diagram to hear it. The last test compares a
 * diagram of user primitives with the same diagram of built-ins, serially and in parallel.
 */
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/MixingTransformations.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

// One sample of a primitive's frame and the exact float expected there.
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
    // The 4096 samples of a frame hold one cycle, so 1024 is a quarter and 2048 a half. The saw
    // climbs by 2/4096 a sample from -1: at 4095 it is 8190/4096 - 1 = 0.99951171875. The triangle
    // climbs by 1/1024 a sample back to zero, so its last sample is -1/1024 = -0.0009765625.
    const SampleCase cases[] = {
        {sine, 0, 0.0f},        {sine, 1024, 1.0f},          {sine, 3072, -1.0f},     {square, 0, 1.0f},
        {square, 2047, 1.0f},   {square, 2048, -1.0f},       {square, 4095, -1.0f},   {saw, 0, -1.0f},
        {saw, 2048, 0.0f},      {saw, 4095, 0.99951171875f}, {triangle, 0, 0.0f},     {triangle, 512, 0.5f},
        {triangle, 1024, 1.0f}, {triangle, 2048, 0.0f},      {triangle, 3072, -1.0f}, {triangle, 4095, -0.0009765625f},
    };
    for (const auto& c : cases) {
        const FramePtr frame = c.primitive->generateFrame();
        EXPECT_EQ((*frame)[c.index], c.expected) << c.primitive->getName() << " at " << c.index;
    }
    // The sine is taken in double from the float phase and rounded once.
    const FramePtr frame = sine->generateFrame();
    // The phase here is 200/4096 = 0.048828125 half turns. The factor pi must be applied in
    // double: a float pi could change the last bit, and the comparison is exact.
    EXPECT_EQ((*frame)[100],
              static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(100.0f / 4096.0f * 2.0f))));
}

TEST(PrimitiveTest, EachCallMakesANewFrame) {
    const Saw saw;
    const FramePtr a = saw.generateFrame(), b = saw.generateFrame();
    // The pointers must differ while the samples they point to are equal.
    EXPECT_NE(a, b);
    EXPECT_EQ(*a, *b);
}

TEST(PrimitiveTest, FromNameFindsBuiltInsFirstThenUserKeys) {
    testsupport::FakeUserBlocks blocks;
    EXPECT_EQ(Primitive::fromName("pluck", blocks), nullptr);  // not there yet
    const FramePtr stored = testing_util::constantFrame(0.25f);
    // The key "Saw" clashes with a built-in on purpose: the loop below shows that the built-in
    // wins.
    for (const char* key : {"pluck", "Saw"}) blocks.addPrimitive(key, stored);

    for (const char* name : {"Sine", "Square", "Saw", "Triangle"}) {
        const auto primitive = Primitive::fromName(name, blocks);
        ASSERT_TRUE(primitive) << name;
        EXPECT_EQ(primitive->getName(), name);
        EXPECT_EQ(dynamic_cast<const UserPrimitive*>(primitive.get()), nullptr) << name;
    }
    // Names match by exact case, and an empty name finds nothing.
    EXPECT_EQ(Primitive::fromName("sine", blocks), nullptr);
    EXPECT_EQ(Primitive::fromName("", blocks), nullptr);
    EXPECT_EQ(Primitive::fromName("pluck", UserBlocks::none()), nullptr);

    const auto user = Primitive::fromName("pluck", blocks);
    ASSERT_TRUE(user);
    EXPECT_NE(dynamic_cast<const UserPrimitive*>(user.get()), nullptr);
    EXPECT_EQ(user->getName(), "pluck");
    // Its frame comes from the blocks of the render it is made in: outside
    // one there are none and it is silent.
    EXPECT_EQ(*user->generateFrame(), *testing_util::constantFrame(0.0f));
    // The scope lasts to the end of the test, so the primitives made directly below are rendered
    // against the same blocks.
    const RenderModeScope render(RenderMode::Serial, blocks);
    EXPECT_EQ(user->generateFrame(), stored);  // the stored frame itself

    // A user primitive made for a key the blocks do not hold (a decoded
    // diagram from elsewhere) renders silence, and one made directly follows
    // the blocks like one found by name.
    EXPECT_EQ(*UserPrimitive("gone").generateFrame(), *testing_util::constantFrame(0.0f));
    EXPECT_EQ(UserPrimitive("pluck").generateFrame(), stored);
}

TEST(PrimitiveTest, ListAllNamesBuiltInsTwiceThenUserKeys) {
    testsupport::FakeUserBlocks blocks;
    const std::vector<std::string> builtIns = {"Sine", "Square", "Saw", "Triangle",
                                               "Sine", "Square", "Saw", "Triangle"};
    EXPECT_EQ(Primitive::listAll(blocks), builtIns);
    for (const char* key : {"pluck", "Saw", "bell"}) blocks.addPrimitive(key, testing_util::constantFrame(0.5f));
    // The user key "Saw" is not listed again, since a built-in has that name. The other keys keep
    // the order they were added in; sorting would put "bell" before "pluck".
    auto expected = builtIns;
    expected.push_back("pluck");
    expected.push_back("bell");
    EXPECT_EQ(Primitive::listAll(blocks), expected);
}

// Sibling leaves render on pool threads in a parallel render: each of them
// must see the render's blocks there too.
TEST(PrimitiveTest, UserPrimitivesRenderFromTheRendersBlocksOnEveryThread) {
    const std::vector<std::shared_ptr<const Primitive>> builtIns{std::make_shared<Sine>(), std::make_shared<Square>(),
                                                                 std::make_shared<Saw>(), std::make_shared<Triangle>()};
    testsupport::FakeUserBlocks blocks;
    Node users, expected;
    users.imageOf = expected.imageOf = std::make_shared<const Sum>(static_cast<std::int32_t>(builtIns.size()));
    for (const auto& builtIn : builtIns) {
        // Each built-in's own frame is stored under a key such as "mySine", so the two diagrams
        // differ only in where their leaves get the samples and must render to equal frames.
        blocks.addPrimitive("my" + builtIn->getName(), builtIn->generateFrame());
        Node leaf;
        leaf.effects = {std::make_shared<const StaticGainEffect>(1.0f)};
        leaf.primitive = builtIn;
        expected.children.push_back(leaf);
        // The leaf pushed above was a copy, so the same variable can be given the user primitive
        // for the second diagram.
        leaf.primitive = std::make_shared<const UserPrimitive>("my" + builtIn->getName());
        users.children.push_back(leaf);
    }
    users.effects = expected.effects = {std::make_shared<const StaticGainEffect>(1.0f)};

    const Frame want = *(*createInstrumentFromDiagram(expected, RenderMode::Serial).holdFrames())[0];
    // A user primitive that finds no blocks is silent. If the wanted frame were silent too, the
    // comparison below would pass without proving anything.
    ASSERT_NE(want, *testing_util::constantFrame(0.0f));
    for (const RenderMode mode : {RenderMode::Serial, RenderMode::Parallel}) {
        const StandardInstrument rendered = createInstrumentFromDiagram(users, blocks, mode);
        EXPECT_EQ(*(*rendered.holdFrames())[0], want) << (mode == RenderMode::Parallel ? "parallel" : "serial");
    }
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
