/*
 * Checks the two transformations that morph from one child to another, along the samples of a
 * frame or along the frames of an image. Both read the opening eighth of one source and the
 * closing eighth of the other while the weight moves across. Constant or numbered frames make the
 * expected blend a matter of arithmetic, since a sample's value tells which frame it came from.
 */
#include "engine/StandardInstrumentConstruction/InterpolatingTransformations.hpp"

#include <gtest/gtest.h>

#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

using testing_util::constantFrame;
using testing_util::markedFrames;
using testing_util::singleFrameInstrument;

constexpr std::size_t N = FRAME_SIZE;

FrameImage quietly(const Transformation& t, const std::vector<StandardInstrument>& children,
                   Region region = Region::ONSET) {
    testing::internal::CaptureStdout();
    FrameImage out = t.transform(Node{}, region, children);
    testing::internal::GetCapturedStdout();
    return out;
}

// Linear interpolation between neighbouring samples: 255.5 gives the mean of samples 255 and 256.
// The position must not be negative and must lie below the last index, because sample i + 1 is
// read too.
float at(const Frame& x, float position) {
    const auto i = static_cast<std::size_t>(position);
    return x[i] + (x[i + 1] - x[i]) * (position - static_cast<float>(i));
}

TEST(InterpolatingTransformationsTest, HorterpolateMorphsWithinEachPeriod) {
    const FramePtr saw = Saw().generateFrame();
    const FramePtr sine = Sine().generateFrame();
    const FrameImage out = quietly(Horterpolate(), {singleFrameInstrument(saw), singleFrameInstrument(sine)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ((*out[0])[0], (*saw)[0]);
    // Sample 2048 is halfway, so both weights are 0.5. An eighth is 512 samples: the saw is read
    // at 511 * 0.5 = 255.5 and the sine at 3584 + 255.5 = 3839.5.
    EXPECT_FLOAT_EQ((*out[0])[2048], 0.5f * at(*saw, 255.5f) + 0.5f * at(*sine, 3839.5f));
    // Only near, as the last step has t = 4095 / 4096: a trace of the saw remains and the sine is
    // read just short of its end.
    EXPECT_NEAR((*out[0])[N - 1], (*sine)[N - 1], 2e-3f);

    const FrameImage flat = quietly(
        Horterpolate(), {singleFrameInstrument(constantFrame(0.3f)), singleFrameInstrument(constantFrame(0.3f))});
    for (float x : *flat[0]) ASSERT_NEAR(x, 0.3f, 1e-6f);

    // One child: nothing; a third child is reconciled but not read.
    EXPECT_TRUE(quietly(Horterpolate(), {singleFrameInstrument(saw)}).empty());
    const FrameImage three = quietly(Horterpolate(), {singleFrameInstrument(saw), singleFrameInstrument(sine),
                                                      singleFrameInstrument(constantFrame(9.0f))});
    EXPECT_EQ(*three[0], *out[0]);
}

TEST(InterpolatingTransformationsTest, SegmentReadsTheOpeningAndClosingEighths) {
    const FrameImage a = markedFrames(64, 0.0f);     // frame i holds i
    const FrameImage b = markedFrames(64, 1000.0f);  // frame i holds 1000 + i
    const FrameImage out = Verterpolate::verterpolateSegment(a, b);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(*out[0], *a[0]);
    for (std::size_t l = 0; l < 64; ++l) {
        const float t = static_cast<float>(l) / 64.0f;
        // An eighth of 64 frames is 8, so the position moves over 7 steps. At l = 32 the parts are
        // 3.5 and 1059.5, and the blend is 531.5.
        const float fromA = 7.0f * t;            // frames 0 to 7 of a
        const float fromB = 1056.0f + 7.0f * t;  // frames 56 to 63 of b
        EXPECT_NEAR((*out[l])[5], fromA * (1.0f - t) + fromB * t, 1e-3f) << l;
    }
}

TEST(InterpolatingTransformationsTest, SegmentOfShortAndEmptyArrays) {
    // At most eight frames each: only a's first and b's last frame take part.
    const FrameImage out = Verterpolate::verterpolateSegment(markedFrames(5, 0.0f), markedFrames(8, 1000.0f));
    // The longer array sets the length, here 8 rather than 5.
    ASSERT_EQ(out.size(), 8u);
    for (std::size_t l = 0; l < 8; ++l) {
        const float t = static_cast<float>(l) / 8.0f;
        EXPECT_FLOAT_EQ((*out[l])[0], 0.0f * (1.0f - t) + 1007.0f * t) << l;
    }
    // An empty array counts as silence but does not shorten the result; frame 0 is all silence
    // because the other side still has weight 0.
    const FrameImage fromNothing = Verterpolate::verterpolateSegment({}, markedFrames(10, 1.0f));
    ASSERT_EQ(fromNothing.size(), 10u);
    EXPECT_EQ(*fromNothing[0], Frame{});
    EXPECT_TRUE(Verterpolate::verterpolateSegment({}, {}).empty());
}

TEST(InterpolatingTransformationsTest, VerterpolateRegions) {
    const StandardInstrument a(markedFrames(20, 0.0f), markedFrames(3, 100.0f), markedFrames(4, 200.0f));
    const StandardInstrument b(markedFrames(40, 1000.0f), markedFrames(5, 1100.0f), markedFrames(6, 1200.0f));
    testing::internal::CaptureStdout();
    const Verterpolate v;
    const FrameImage onset = v.transform(Node{}, Region::ONSET, {a, b});
    const FrameImage hold = v.transform(Node{}, Region::HOLD, {a, b});
    const FrameImage exit = v.transform(Node{}, Region::EXIT, {a, b});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no reconciliation

    EXPECT_EQ(onset.size(), 40u);
    EXPECT_EQ((*onset[0])[0], 0.0f);
    // The exit starts from child 1's exit frames.
    ASSERT_EQ(exit.size(), 6u);
    // The exit runs from the second child to the first, the reverse of the onset.
    EXPECT_EQ((*exit[0])[0], 1200.0f);
    // The hold plays the onset backwards, starting and ending on its last frame.
    ASSERT_EQ(hold.size(), onset.size());
    EXPECT_EQ(*hold[0], *onset.back());
    EXPECT_EQ(*hold.back(), *onset.back());
    EXPECT_EQ(*hold[16], *onset[40 - 1 - 16]);  // the middle frames play as they are
    EXPECT_EQ(*hold[23], *onset[40 - 1 - 23]);
    // The first and last 16 frames fade from and to the last onset frame. Frame 4 has weight 4 /
    // 16 = 0.25 for its own reversed frame; frame 36 is 3 from the end and has 3 / 16 = 0.1875.
    EXPECT_FLOAT_EQ((*hold[4])[0], (*onset[35])[0] * 0.25f + (*onset[39])[0] * 0.75f);
    EXPECT_FLOAT_EQ((*hold[36])[0], (*onset[3])[0] * 0.1875f + (*onset[39])[0] * 0.8125f);

    const StandardInstrument noOnset(FrameImage{}, markedFrames(2, 0.0f), markedFrames(2, 0.0f));
    // The hold is built from the onset alone, so the children's own hold frames cannot fill in for
    // a missing onset.
    EXPECT_TRUE(v.transform(Node{}, Region::HOLD, {noOnset, noOnset}).empty());
    EXPECT_TRUE(v.transform(Node{}, Region::ONSET, {a}).empty());
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
