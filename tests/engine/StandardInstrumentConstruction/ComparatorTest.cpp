/*
 * Checks that a Comparator blends, sample by sample, between the lowest and the highest of its
 * children, with the bias as the position between them. Children are instruments made from single
 * frames, so the expected samples can be worked out by hand.
 */
#include "engine/StandardInstrumentConstruction/Comparator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::singleFrameInstrument;

constexpr std::size_t N = FRAME_SIZE;

// Runs transform for the hold region alone. The capture keeps its console lines out of the test
// log and is closed before returning, because GoogleTest allows one stdout capture at a time.
FrameImage compare(float bias, const std::vector<FramePtr>& frames, const Node& node = {}) {
    std::vector<StandardInstrument> children;
    for (const FramePtr& f : frames) children.push_back(singleFrameInstrument(f));
    testing::internal::CaptureStdout();
    FrameImage out = Comparator(std::make_shared<LogicBiasParameter>(bias)).transform(node, Region::HOLD, children);
    testing::internal::GetCapturedStdout();
    return out;
}

TEST(ComparatorTest, BiasPicksBetweenTheLowestAndHighestChild) {
    const FramePtr saw = Saw().generateFrame();
    const FramePtr sine = Sine().generateFrame();
    const FrameImage high = compare(1.0f, {saw, sine});
    const FrameImage low = compare(0.0f, {saw, sine});
    const FrameImage mid = compare(0.5f, {saw, sine});
    for (std::size_t j = 0; j < N; ++j) {
        ASSERT_EQ((*high[0])[j], std::max((*saw)[j], (*sine)[j])) << j;
        ASSERT_EQ((*low[0])[j], std::min((*saw)[j], (*sine)[j])) << j;
        ASSERT_FLOAT_EQ((*mid[0])[j], ((*saw)[j] + (*sine)[j]) * 0.5f) << j;
    }
    // With one child the lowest and the highest are the same, so no bias may change it.
    for (float bias : {0.0f, 0.3f, 1.0f}) {
        const FrameImage single = compare(bias, {sine});
        for (std::size_t j = 0; j < N; j += 13) ASSERT_NEAR((*single[0])[j], (*sine)[j], 1e-6f);
    }
}

TEST(ComparatorTest, ThreeChildrenExtrapolationAndNaN) {
    // The lowest is -1 and the highest 0.5, so a bias of 0.25 gives -1 + 0.25 * 1.5 = -0.625; the
    // middle child has no say. A bias of 2 over 0 and 1 gives 2, as the bias is not clamped.
    const FrameImage three = compare(0.25f, {constantFrame(-1.0f), constantFrame(0.2f), constantFrame(0.5f)});
    EXPECT_FLOAT_EQ((*three[0])[0], -0.625f);
    EXPECT_FLOAT_EQ((*compare(2.0f, {constantFrame(0.0f), constantFrame(1.0f)})[0])[0], 2.0f);
    // A NaN child is passed over, which leaves 0.4 as both lowest and highest.
    const FrameImage withNaN = compare(1.0f, {constantFrame(std::nanf("")), constantFrame(0.4f)});
    EXPECT_EQ((*withNaN[0])[0], 0.4f);
    EXPECT_EQ(Comparator().biasParam().logicBias().typedValue(), 0.5f);
}

TEST(ComparatorTest, AnLfoOnTheBiasMovesFromLowestToHighest) {
    Node node;
    // The node's own bias of 0 is where the LFO starts and the effect's 1.0 is its far end. Of the
    // 16 frames, frame 0 therefore holds the lowest child and frame 8, halfway, the highest.
    node.effects = {std::make_shared<LFOEffect>(std::make_shared<SlideableLogicBias>(1.0f), PeriodDuration::QUARTER)};
    const FrameImage out = compare(0.0f, {constantFrame(-0.5f), constantFrame(0.5f)}, node);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ((*out[0])[0], -0.5f);
    EXPECT_NEAR((*out[8])[0], 0.5f, 1e-6f);
}

TEST(ComparatorTest, NoChildrenFails) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(Comparator().transform(Node{}, Region::ONSET, {}), std::out_of_range);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
