/*
 * Runs transformations written in JavaScript, which combine the frames of several child
 * instruments into one. For each frame index of a region the plugin receives one frame per child
 * and a parameter list, taken from the bound values or else from the plugin's defaults, and moved
 * by slides that carry the plugin's key. A missing plugin leaves the region empty, whereas a
 * failed call leaves a silent frame, and both print a line. Some tests call transform directly and
 * others render a whole diagram.
 */
#include "engine/StandardInstrumentConstruction/UserDefinedTransformation.hpp"

#include <gtest/gtest.h>

#include "engine/FakeUserBlocks.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/RenderTasks.hpp"
#include "platform/PlatformSpecifics.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::markedInstrument;
using testing_util::singleFrameInstrument;

// Writes what it was given into the first samples of its answer.
const std::string REPORTER = R"(
function applyTransformation(frames, p) {
  const out = new Array(4096).fill(0);
  out[0] = p.length;
  out[1] = p.length > 0 ? p[0] : -1;
  out[2] = frames.length;
  out[3] = frames[0][0];
  out[4] = frames[frames.length - 1][0];
  return out;
})";

// Counts occurrences of needle in text. The search resumes one character after each hit, so
// overlapping matches would count too; needle must not be empty.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Supplies the plugins of one test and a helper that makes a single region without a full render.
class UserDefinedTransformationTest : public ::testing::Test {
protected:
    testsupport::FakeUserBlocks blocks;

    // The region's frames and what was printed while making them.
    std::pair<FrameImage, std::string> transform(const UserDefinedTransformation& t, const Node& node,
                                                 const std::vector<StandardInstrument>& children,
                                                 Region region = Region::ONSET) {
        // The transformation knows only its key, so the blocks reach it through this scope, which
        // must outlive the call below.
        const RenderModeScope render(RenderMode::Serial, blocks);
        ::testing::internal::CaptureStdout();
        // The node contributes its effects, from which the slides are taken; the child frames come
        // from the separate list.
        FrameImage frames = t.transform(node, region, children);
        return {std::move(frames), ::testing::internal::GetCapturedStdout()};
    }
};

TEST_F(UserDefinedTransformationTest, AMissingPluginGivesEmptyRegionsAndOneLinePerRegion) {
    Node root;
    root.imageOf = std::make_shared<const UserDefinedTransformation>("gone");
    root.children.resize(2);
    root.children[0].primitive = std::make_shared<const Sine>();
    root.children[1].primitive = std::make_shared<const Saw>();
    ::testing::internal::CaptureStdout();
    const StandardInstrument instrument = createInstrumentFromDiagram(root, blocks);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(instrument.onsetFrames()->empty());
    EXPECT_TRUE(instrument.holdFrames()->empty());
    EXPECT_TRUE(instrument.exitFrames()->empty());
    // One line for each of onset, hold and exit. The lookup fails per region, not per frame, as no
    // frame is made at all.
    EXPECT_EQ(
        count(printed, "[Transform] FALLBACK: no transformation found for key='gone' \u2014 returning Array(0)\n"), 3u);
    EXPECT_EQ(count(printed, "Reconciling"), 0u);  // the children are not reconciled
}

TEST_F(UserDefinedTransformationTest, FramesGoToThePluginFrameByFrameWithTheRightParameters) {
    blocks.addTransformation("with-defaults", REPORTER, FloatList{1.0f, 2.0f});
    blocks.addTransformation("no-defaults", REPORTER);
    // The offset of 1000 tells the children apart: onset frame i starts with i in the first and
    // with 1000 + i in the second. Small whole numbers like these pass through JavaScript
    // unchanged, so the checks can be exact.
    const std::vector<StandardInstrument> children{markedInstrument(3, 2, 2, 0.0f), markedInstrument(3, 2, 2, 1000.0f)};
    // count is the number of parameters the plugin should see, and first is the leading one, or -1
    // when there are none.
    struct Case {
        std::string key;
        std::optional<FloatList> bound;
        float count, first;
    };
    // A bound list replaces the defaults as a whole, even when it is empty; only an absent one
    // lets them through. With neither, the plugin gets an empty list.
    const std::vector<Case> cases{
        {"with-defaults", FloatList{5.0f, 6.0f, 7.0f}, 3.0f, 5.0f},
        {"with-defaults", std::nullopt, 2.0f, 1.0f},
        {"with-defaults", FloatList{}, 0.0f, -1.0f},
        {"no-defaults", std::nullopt, 0.0f, -1.0f},
    };
    // Has no effects, so no slide can change the parameters.
    const Node node;
    for (const Case& c : cases) {
        SCOPED_TRACE(UserDefinedTransformation(c.key, c.bound).toString());
        const auto [frames, printed] = transform(UserDefinedTransformation(c.key, c.bound), node, children);
        EXPECT_EQ(count(printed, "FALLBACK"), 0u);
        ASSERT_EQ(frames.size(), 3u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Frame& out = *frames[i];
            EXPECT_EQ(out[0], c.count);
            EXPECT_EQ(out[1], c.first);
            // frames holds one entry per child, not one per point in time.
            EXPECT_EQ(out[2], 2.0f);
            EXPECT_EQ(out[3], static_cast<float>(i));            // child 0, onset frame i
            EXPECT_EQ(out[4], 1000.0f + static_cast<float>(i));  // child 1, onset frame i
        }
    }
}

TEST_F(UserDefinedTransformationTest, FailedFramesAreSilentWithOneLineEach) {
    // Two samples are not a frame, so each call counts as failed although the script runs without
    // error.
    blocks.addTransformation("short", "function applyTransformation(frames, p) { return [0, 1]; }");
    blocks.addTransformation(
        "nine",
        "var nineChildRuns = 0; function applyTransformation(frames, p) { nineChildRuns++; return frames[0]; }");
    const Node node;
    {
        const std::vector<StandardInstrument> two(2, markedInstrument(2, 1, 1));
        const auto [frames, printed] = transform(UserDefinedTransformation("short"), node, two);
        ASSERT_EQ(frames.size(), 2u);
        for (const FramePtr& frame : frames) EXPECT_EQ(*frame, *constantFrame(0.0f));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(
                count(printed, "[Transform] FALLBACK: runTransformation returned empty for key='short' frameIndex=" +
                                   std::to_string(i) + " \u2014 returning FloatArray(4096) zeros\n"),
                1u);
    }
    {
        // Nine children are refused. The plugin would return its first child's frame, which starts
        // with 0.5 + i, so a silent result cannot be mistaken for a successful run, not even at
        // frame 0.
        const std::vector<StandardInstrument> nine(9, markedInstrument(4, 1, 1, 0.5f));
        const auto [frames, printed] = transform(UserDefinedTransformation("nine"), node, nine);
        ASSERT_EQ(frames.size(), 4u);
        for (const FramePtr& frame : frames) EXPECT_EQ(*frame, *constantFrame(0.0f));
        EXPECT_EQ(count(printed, "runTransformation returned empty for key='nine' frameIndex="), 4u);
        // The counter is declared by the plugin's own text, so a run that reached the engine's
        // global scope would leave a number here.
        EXPECT_EQ(platform::PlatformSpecifics::instance().jsEngine.get().evalRaw("typeof nineChildRuns"), "undefined");
    }
}

TEST_F(UserDefinedTransformationTest, SlidesOfThePluginKeyMoveItsValues) {
    blocks.addTransformation("k", REPORTER);
    const std::vector<StandardInstrument> children(2, singleFrameInstrument(constantFrame(0.0f)));
    // Renders with a slide of the given key from 0 towards 64 and collects sample 1 of each frame,
    // where REPORTER writes the first parameter it received.
    const auto firstValues = [&](std::string_view slideKey) {
        Node node;
        node.effects = {std::make_shared<const EnvelopeEffect>(
            std::make_shared<const UserDefinedTypedSlideable>(std::string(slideKey), FloatList{64.0f}),
            Envelope{100.0f, 0.0f, 1.0f, 0.0f})};
        std::vector<float> values;
        for (const FramePtr& frame : transform(UserDefinedTransformation("k", FloatList{0.0f}), node, children).first)
            values.push_back((*frame)[1]);
        return values;
    };
    // An attack of 100 is 100 ÷ 15.625 = 6.4 frames long and makes 6 of them, although each child
    // has a single frame: the node's own envelope sets the length.
    const std::vector<float> moved = firstValues("k");
    ASSERT_EQ(moved.size(), 6u);  // 100 ms of attack
    // Compared with frame 1 because the envelope gives frames 0 and 1 the same weight, 1 ÷ 6.4; it
    // then climbs to 5 ÷ 6.4 at frame 5.
    EXPECT_GT(moved.back(), moved[1]);
    EXPECT_GT(moved[1], 0.0f);
    // With a foreign key the envelope still stretches the region to 6 frames, but the parameter
    // stays at its bound 0.
    EXPECT_EQ(firstValues("other"), std::vector<float>(6, 0.0f));
}

TEST_F(UserDefinedTransformationTest, ADiagramRendersThroughThePlugin) {
    blocks.addTransformation("mix", R"(
function applyTransformation(frames, p) {
  return Array.from(frames[0], (x, i) => p[0] * x + p[1] * frames[1][i]);
})",
                             FloatList{1.0f, -1.0f});
    Node root;
    // No values are bound, so the defaults 1 and -1 apply and the plugin subtracts the second
    // child from the first.
    root.imageOf = std::make_shared<const UserDefinedTransformation>("mix");
    root.children.resize(2);
    root.children[0].primitive = std::make_shared<const Sine>();
    root.children[1].primitive = std::make_shared<const Sine>();
    root.children[1].effects = {std::make_shared<const StaticGainEffect>(0.5f)};
    ::testing::internal::CaptureStdout();
    const StandardInstrument instrument = createInstrumentFromDiagram(root, blocks);
    ::testing::internal::GetCapturedStdout();
    // Children are normalised, so both are the full sine: their difference is silence.
    ASSERT_EQ(instrument.holdFrames()->size(), 1u);
    EXPECT_EQ(*(*instrument.holdFrames())[0], *constantFrame(0.0f));
}

TEST_F(UserDefinedTransformationTest, APluginStoppedOnOneFrameCostsOneTimeLimitPerRender) {
    blocks.addTransformation("spin", "function applyTransformation(frames, p) { for (;;) {} }");
    Node root;
    root.imageOf = std::make_shared<const UserDefinedTransformation>("spin");
    root.children.resize(2);
    for (Node& child : root.children) {
        child.primitive = std::make_shared<const Saw>();
        // The key "length" belongs to no plugin here. The effect only lends its envelope, which
        // gives the children a long attack and so the render many frames to fail on.
        child.effects = {std::make_shared<const EnvelopeEffect>(
            std::make_shared<const UserDefinedTypedSlideable>("length", FloatList{1.0f}),
            Envelope{1000.0f, 0.0f, 1.0f, 0.0f})};
    }
    ::testing::internal::CaptureStdout();
    const StandardInstrument instrument = createInstrumentFromDiagram(root, blocks);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(instrument.onsetFrames()->size(), 50u);
    // Each frame is still silent with its line, as if the plugin had run; the
    // engine stops it once, so the render costs one time limit, not one a frame.
    const std::size_t frames =
        instrument.onsetFrames()->size() + instrument.holdFrames()->size() + instrument.exitFrames()->size();
    EXPECT_EQ(count(printed, "[Transform] FALLBACK: runTransformation returned empty for key='spin'"), frames);
    EXPECT_EQ(count(printed, "[JsEngine] evalRaw EXCEPTION: "), 1u) << printed;
}

TEST(UserDefinedTransformationValue, EqualityHashAndTextForm) {
    const UserDefinedTransformation a("k", FloatList{0.5f, 1.0f});
    EXPECT_TRUE(a == UserDefinedTransformation("k", FloatList{0.5f, 1.0f}));
    EXPECT_FALSE(a == UserDefinedTransformation("k", FloatList{0.5f}));
    EXPECT_FALSE(a == UserDefinedTransformation("j", FloatList{0.5f, 1.0f}));
    // An absent list and an empty one are different values, in line with what the plugin receives:
    // defaults in the first case, nothing in the second.
    EXPECT_FALSE(UserDefinedTransformation("k") == UserDefinedTransformation("k", FloatList{}));
    EXPECT_EQ(a.toString(), "UserDefinedTransformation(key=k, boundValues=[0.5, 1.0])");
    EXPECT_EQ(UserDefinedTransformation("k").toString(), "UserDefinedTransformation(key=k, boundValues=null)");
    // "k" hashes to 107; [0.5f, 1.0f] to 31 × (31 + 0x3f000000) + 0x3f800000, wrapping.
    const std::uint32_t list = 31u * (31u + 0x3f000000u) + 0x3f800000u;
    // The sum is formed in 32 bits and widened afterwards; adding in a 64-bit size_t would keep
    // the carry and give another number.
    EXPECT_EQ(a.hash(), static_cast<std::size_t>(107u * 31u + list));
    // Absent values add 0, leaving 107 × 31 = 3317.
    EXPECT_EQ(UserDefinedTransformation("k").hash(), 107u * 31u);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
