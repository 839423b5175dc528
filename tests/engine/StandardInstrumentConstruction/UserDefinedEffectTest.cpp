/*
 * Runs effects written in JavaScript, first on single frames and then through whole renders. An
 * effect holds only a key and its values; the plugin's source is looked up by that key in the user
 * blocks of the running render. If the lookup or the script fails, the incoming frame is passed on
 * and a line is printed, so the tests capture standard output along with the result.
 */
#include "engine/StandardInstrumentConstruction/UserDefinedEffect.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;

// Multiplies by p[0] and adds p[1]. Callers have to pass both values: with p[1] missing, the sum
// would be NaN for each sample.
const std::string SCALE = "function applyParametersToFrame(f, p) { return Array.from(f, x => x * p[0] + p[1]); }";

// Gives each test its own set of plugins and a way to apply an effect outside a full render.
class UserDefinedEffectTest : public ::testing::Test {
protected:
    testsupport::FakeUserBlocks blocks;

    // The effect's answer and the lines it printed.
    std::pair<FramePtr, std::string> apply(const StaticUserDefinedEffect& effect, const FramePtr& frame,
                                           FloatList values) {
        // The scope hands the blocks to the effect, which receives none as an argument, so it must
        // stay alive until the effect has been applied.
        const RenderModeScope render(RenderMode::Serial, blocks);
        ::testing::internal::CaptureStdout();
        FramePtr out = effect.applyParameterToFrame(frame, SlideValue(std::move(values)));
        return {out, ::testing::internal::GetCapturedStdout()};
    }
};

TEST_F(UserDefinedEffectTest, RunsThePluginOnTheFrameWithTheValues) {
    blocks.addEffect("scale", SCALE);
    const StaticUserDefinedEffect effect("scale", {});
    const FramePtr in = constantFrame(0.25f);
    const auto [out, printed] = apply(effect, in, {4.0f, -0.5f});
    EXPECT_EQ(printed, "");
    // The result must be a new frame, with 0.25 × 4 - 0.5 = 0.5 in each sample. The input is held
    // by shared pointer and may be in use elsewhere, so it has to keep its 0.25.
    ASSERT_NE(out, in);
    EXPECT_EQ(*out, *constantFrame(0.5f));
    EXPECT_EQ(*in, *constantFrame(0.25f));
}

TEST_F(UserDefinedEffectTest, FallbacksReturnTheVeryFrameAndPrintOneLine) {
    blocks.addEffect("throws", "function applyParametersToFrame(f) { throw new Error('no'); }");
    // Three samples are not a full frame, so this answer is treated like an empty one although the
    // script itself succeeds.
    blocks.addEffect("short", "function applyParametersToFrame(f) { return [1, 2, 3]; }");
    struct Case {
        std::string key, line;
    };
    const std::vector<Case> cases{
        {"missing", "[Effect] FALLBACK: no effect found for key='missing' \u2014 returning original frame\n"},
        {"throws", "[Effect] FALLBACK: runJs returned empty for key='throws' \u2014 returning original frame\n"},
        {"short", "[Effect] FALLBACK: runJs returned empty for key='short' \u2014 returning original frame\n"},
    };
    const FramePtr in = constantFrame(0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto [out, printed] = apply(StaticUserDefinedEffect(c.key, {}), in, {});
        // Compares the pointers, not the samples: a fallback makes no copy.
        EXPECT_EQ(out, in);
        EXPECT_TRUE(printed.ends_with(c.line)) << printed;  // the host may print its own error first
    }
}

TEST_F(UserDefinedEffectTest, AReplacedPluginIsUsedInItsNewForm) {
    blocks.addEffect("k", SCALE);
    // The effect is built once, before the replacement, and must still pick up the new source.
    // That rules out keeping the script in the effect or caching it by key alone.
    const StaticUserDefinedEffect effect("k", {});
    EXPECT_EQ(*apply(effect, constantFrame(1.0f), {2.0f, 0.0f}).first, *constantFrame(2.0f));
    blocks.addEffect("k", "function applyParametersToFrame(f, p) { return Array.from(f, x => -x); }");
    EXPECT_EQ(*apply(effect, constantFrame(1.0f), {2.0f, 0.0f}).first, *constantFrame(-1.0f));
}

TEST_F(UserDefinedEffectTest, ADiagramWithAPluginEffectRendersThroughTheEngine) {
    blocks.addEffect("invert", SCALE);
    Node leaf;
    leaf.primitive = std::make_shared<const Saw>();
    leaf.effects = {std::make_shared<const StaticGainEffect>(1.0f),
                    std::make_shared<const StaticUserDefinedEffect>("invert", FloatList{-3.0f, 0.0f})};
    const StandardInstrument instrument = createInstrumentFromDiagram(leaf, blocks);
    const FramePtr saw = Saw().generateFrame();
    // The regions are visited by address, so each step dereferences twice: once to the shared
    // image and once more to its list of frames. The emptiness check must come before frame 0 is
    // read.
    for (const auto* region : {&instrument.onsetFrames(), &instrument.holdFrames(), &instrument.exitFrames()}) {
        ASSERT_FALSE((*region)->empty());
        const Frame& frame = *(**region)[0];
        // -3 × saw, normalised to a peak of 1: the saw upside down.
        for (std::size_t i = 0; i < FRAME_SIZE; i += 256) EXPECT_NEAR(frame[i], -(*saw)[i], 1e-6f) << i;
    }
}

TEST_F(UserDefinedEffectTest, APluginStoppedOnOneFrameCostsOneTimeLimitPerRender) {
    blocks.addEffect("spin", "function applyParametersToFrame(f) { for (;;) {} }");
    Node leaf;
    leaf.primitive = std::make_shared<const Saw>();
    // The slide is there for its length: an attack of 1000 stretches the onset to about 64 frames.
    // Its target equals the effect's own value of 1.
    leaf.effects = {std::make_shared<const StaticUserDefinedEffect>("spin", FloatList{1.0f}),
                    std::make_shared<const EnvelopeEffect>(
                        std::make_shared<const UserDefinedTypedSlideable>("spin", FloatList{1.0f}),
                        Envelope{1000.0f, 0.0f, 1.0f, 0.0f})};
    const auto count = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // The second pass shows that a stop is remembered for one render only: the plugin is tried
    // again and again costs exactly one exception.
    for (int render = 0; render < 2; ++render) {
        SCOPED_TRACE(render);
        ::testing::internal::CaptureStdout();
        const StandardInstrument instrument = createInstrumentFromDiagram(leaf, blocks);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const std::size_t frames =
            instrument.onsetFrames()->size() + instrument.holdFrames()->size() + instrument.exitFrames()->size();
        // With only a few frames, one stop per render could hardly be told from one stop per
        // frame.
        ASSERT_GE(frames, 50u);
        // Each frame still fails as if the plugin had run; the engine stops it once,
        // so the render costs one time limit, not one a frame.
        EXPECT_EQ(count(printed, "[Effect] FALLBACK: runJs returned empty for key='spin'"), frames);
        EXPECT_EQ(count(printed, "[JsEngine] evalRaw EXCEPTION: "), 1u) << printed;
    }
}

TEST_F(UserDefinedEffectTest, TheSlideableCarriesThePluginKeyAndEqualityIsByThatSlideable) {
    // a and b share one slideable object. c has the same key and values in an object of its own
    // and still counts as different.
    const auto slideable = std::make_shared<const UserDefinedTypedSlideable>("k", FloatList{1.0f});
    const StaticUserDefinedEffect a(slideable), b(slideable);
    const StaticUserDefinedEffect c("k", {1.0f});
    EXPECT_EQ(a.slideableValue().slideableKey(), "k");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // A plugin effect takes a list of values, so a single float is the wrong alternative of the
    // variant.
    EXPECT_THROW(a.applyParameterToFrame(constantFrame(0.0f), SlideValue(1.0f)), std::bad_variant_access);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
