// Child reconciliation (Transformation::reconcileChildren, getMaxLFODuration).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::markedInstrument;

// Times are in milliseconds. The tests' sizes work out at 32 frames per 500 ms, so a release of
// 500 asks for 32 exit frames.
std::shared_ptr<const Effect> gainEnvelope(float attack, float decay, float release) {
    return std::make_shared<EnvelopeEffect>(std::make_shared<SlideableGain>(1.0f),
                                            Envelope{attack, decay, 1.0f, release});
}

// The counterpart to gainEnvelope: it can lengthen the onset through attack and decay, but its
// release must leave the exit length alone.
std::shared_ptr<const Effect> filterEnvelope(float attack, float decay, float release) {
    return std::make_shared<EnvelopeEffect>(std::make_shared<SlideableFilterValues>(FilterValues{10.0f, {}}),
                                            Envelope{attack, decay, 1.0f, release});
}

std::shared_ptr<const Effect> lfo(PeriodDuration period) {
    return std::make_shared<LFOEffect>(std::make_shared<SlideableGain>(1.0f), period);
}

struct Reconciled {
    std::vector<StandardInstrument> children;
    std::string printed;
};

// Runs one reconciliation and returns the new children with everything printed meanwhile. The
// capture is closed only after a normal return, so a call expected to throw has to do its own
// capturing.
Reconciled reconcile(const Node& node, const std::vector<StandardInstrument>& children) {
    testing::internal::CaptureStdout();
    auto result = Transformation::reconcileChildren(node, children);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// The first element is enough to identify a marked frame: in these tests, hold frame i of an
// instrument built without an offset reads 100 + i.
float valueOf(const FramePtr& frame) { return (*frame)[0]; }

bool isSilent(const FramePtr& frame) { return *frame == Frame{}; }

TEST(ReconciliationTest, PadsToTheLongestChildAndPrintsEachResult) {
    // The arguments give onset, hold and exit lengths. Each target is the maximum for its own
    // part, so 9 and 19 come from the first child and 16 from the second.
    const std::vector<StandardInstrument> children = {markedInstrument(9, 1, 19, 0), markedInstrument(1, 16, 1, 1000)};
    const auto [out, printed] = reconcile(Node{}, children);
    ASSERT_EQ(out.size(), 2u);
    const std::string line = "holdFrames size: 16, onsetFrames size: 9, exitFrames size: 19\n";
    EXPECT_EQ(printed, "Reconciling sizes...\n" + line + line + "done reconciling instruments\n");

    // Child 0: its single hold frame repeated; onset and exit as they were.
    const StandardInstrument& a = out[0];
    EXPECT_EQ(a.onsetFrames(), children[0].onsetFrames());
    EXPECT_EQ(a.exitFrames(), children[0].exitFrames());
    ASSERT_EQ(a.holdFrames()->size(), 16u);
    // Compares the pointers rather than the frames' contents, so padding has to reuse the child's
    // own frame.
    for (const FramePtr& frame : *a.holdFrames()) EXPECT_EQ(frame, children[0].holdFrames()->front());

    // Child 1: onset padded with hold frames 8 to 15, flowing into hold frame
    // 0; exit padded with silence after its frame.
    const StandardInstrument& b = out[1];
    ASSERT_EQ(b.onsetFrames()->size(), 9u);
    EXPECT_EQ((*b.onsetFrames())[0], children[1].onsetFrames()->front());
    // Eight onset frames are missing and the hold has 16, so the padding starts at 16 - 8 = 8.
    // That way the hold loop's start follows its own last frame.
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ((*b.onsetFrames())[1 + j], (*children[1].holdFrames())[8 + j]) << j;
    EXPECT_EQ(b.holdFrames(), children[1].holdFrames());
    ASSERT_EQ(b.exitFrames()->size(), 19u);
    EXPECT_EQ((*b.exitFrames())[0], children[1].exitFrames()->front());
    for (std::size_t j = 1; j < 19; ++j) EXPECT_TRUE(isSilent((*b.exitFrames())[j])) << j;
}

TEST(ReconciliationTest, AGainReleaseSetsTheExitAndPrependsHoldFrames) {
    Node node;
    node.effects = {gainEnvelope(0, 0, 500)};  // exit target 32
    // One exit is shorter than the target of 32 and one is longer. The release replaces the
    // longest exit, 40, as the target rather than competing with it.
    const std::vector<StandardInstrument> children = {markedInstrument(1, 4, 19, 0), markedInstrument(1, 1, 40, 1000)};
    const auto [out, printed] = reconcile(node, children);
    const StandardInstrument& a = out[0];
    ASSERT_EQ(a.exitFrames()->size(), 32u);
    // 32 - 19 = 13 frames go in front, counted from hold frame 0 and wrapping after 4, so the
    // values run 100, 101, 102, 103, 100 and so on. The release frames stay at the very end.
    for (std::size_t j = 0; j < 13; ++j) EXPECT_EQ(valueOf((*a.exitFrames())[j]), 100.0f + static_cast<float>(j % 4));
    for (std::size_t j = 0; j < 19; ++j) EXPECT_EQ((*a.exitFrames())[13 + j], (*children[0].exitFrames())[j]);
    const StandardInstrument& b = out[1];
    ASSERT_EQ(b.exitFrames()->size(), 32u);
    // The longer exit keeps its first 32 frames and loses the last 8.
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ((*b.exitFrames())[j], (*children[1].exitFrames())[j]);
    EXPECT_NE(printed.find("exitFrames size: 32\n"), std::string::npos);
}

TEST(ReconciliationTest, ExitTargetComesFromGainEnvelopesOnly) {
    const std::vector<StandardInstrument> children = {markedInstrument(1, 2, 3), markedInstrument(1, 2, 7)};
    // Neither list supplies a gain release, so the exit target falls back to the longest child, 7.
    // The shorter exit then gets silence at its end instead of hold frames at its front.
    for (const auto& effects : {EffectList{gainEnvelope(100, 0, 0)},          // release 0: no gain release
                                EffectList{filterEnvelope(100, 0, 2000)}}) {  // not a gain envelope
        Node node;
        node.effects = effects;
        const auto [out, printed] = reconcile(node, children);
        ASSERT_EQ(out[0].exitFrames()->size(), 7u);
        EXPECT_EQ((*out[0].exitFrames())[2], (*children[0].exitFrames())[2]);
        for (std::size_t j = 3; j < 7; ++j) EXPECT_TRUE(isSilent((*out[0].exitFrames())[j]));
    }
}

TEST(ReconciliationTest, EnvelopesAndLfosSetMinimumLengths) {
    Node node;
    node.effects = {filterEnvelope(100, 50, 0), lfo(PeriodDuration::HALF)};
    // onsetMs = ceil(150 / 500) × 500 = 500 ms: 32 frames; hold one period: 32.
    const auto [out, printed] = reconcile(node, {markedInstrument(3, 2, 1)});
    EXPECT_EQ(out[0].onsetFrames()->size(), 32u);
    EXPECT_EQ(out[0].holdFrames()->size(), 32u);
    EXPECT_EQ(out[0].exitFrames()->size(), 1u);
    // The onset padding ends on the last hold frame: 29 frames ending on hold 1.
    EXPECT_EQ(valueOf((*out[0].onsetFrames())[3]), 101.0f);
    // Padding fills indexes 3 to 31. With two hold frames and an odd count of 29, it both starts
    // and ends on hold frame 1.
    EXPECT_EQ(valueOf((*out[0].onsetFrames())[31]), 101.0f);
    EXPECT_EQ(valueOf((*out[0].onsetFrames())[30]), 100.0f);

    // The onset uses the largest attack + decay of one envelope.
    Node two;
    // Each envelope sums to 100 ms, which is 6.4 frames and gives 6. Adding the largest attack to
    // the largest decay would make 200 ms and about twice as many. Without an LFO there is no
    // rounding up to whole periods.
    two.effects = {filterEnvelope(100, 0, 0), filterEnvelope(0, 100, 0)};
    EXPECT_EQ(reconcile(two, {markedInstrument(1, 1, 1)}).children[0].onsetFrames()->size(), 6u);
}

TEST(ReconciliationTest, AnLfoAnywhereBelowSetsTheHold) {
    Node grandchild;
    grandchild.effects = {lfo(PeriodDuration::DOUBLE)};
    Node child;
    // The LFO sits two levels down, and neither the node nor its direct children have effects, so
    // the search must recurse. DOUBLE lasts 2000 ms, hence 128 hold frames.
    child.children = {grandchild};
    Node node;
    node.children = {child, Node{}};
    EXPECT_EQ(getMaxLFODuration(node), 2000.0f);
    EXPECT_EQ(getMaxLFODuration(Node{}), 0.0f);
    const auto [out, printed] = reconcile(node, {markedInstrument(1, 1, 1)});
    EXPECT_EQ(out[0].holdFrames()->size(), 128u);
    EXPECT_EQ(out[0].onsetFrames()->size(), 1u);  // 0 ms stays 0 periods
}

TEST(ReconciliationTest, AChildWithoutHoldFramesIsPaddedWithSilence) {
    Node node;
    node.effects = {gainEnvelope(0, 0, 100)};  // exit target 6
    // The first child has no frames at all. Onset 2 and hold 3 come from its sibling and exit 6
    // from the release, which here has no hold frames to prepend.
    const auto [out, printed] = reconcile(node, {markedInstrument(0, 0, 0), markedInstrument(2, 3, 1)});
    const StandardInstrument& empty = out[0];
    ASSERT_EQ(empty.onsetFrames()->size(), 2u);
    ASSERT_EQ(empty.holdFrames()->size(), 3u);
    ASSERT_EQ(empty.exitFrames()->size(), 6u);
    // Taking these addresses works only because the accessors return references; returning by
    // value would not compile.
    for (const auto* image : {&empty.onsetFrames(), &empty.holdFrames(), &empty.exitFrames()})
        for (const FramePtr& frame : **image) EXPECT_TRUE(isSilent(frame));
}

TEST(ReconciliationTest, NoChildrenPrintsThenFails) {
    // Captures directly because the call throws. EXPECT_THROW swallows the exception, so the next
    // line still ends the capture and shows that the heading was printed before the failure.
    testing::internal::CaptureStdout();
    EXPECT_THROW(Transformation::reconcileChildren(Node{}, {}), std::out_of_range);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reconciling sizes...\n");
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
