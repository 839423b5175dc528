/*
 * Pins the list of built-in transformation names, including its order, and the two ways of
 * reaching frames: framesOf picks a region's image, and frameAt reads one frame with a bounds
 * check.
 */
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/StandardInstrumentConstruction/FrameTestUtil.hpp"

namespace engine::StandardInstrumentConstruction {
namespace {

TEST(TransformationTest, ListAllNamesTheBuiltInsInOrder) {
    EXPECT_EQ(Transformation::listAll(),
              (std::vector<std::string>{"Sum", "FM", "Ring", "Shape", "Horterpolate", "Verterpolate", "Comparator"}));
}

TEST(TransformationTest, RegionFramesAndCheckedReads) {
    const StandardInstrument image = testing_util::markedInstrument(2, 3, 4);
    EXPECT_EQ(framesOf(image, Region::ONSET), image.onsetFrames());
    EXPECT_EQ(framesOf(image, Region::HOLD), image.holdFrames());
    EXPECT_EQ(framesOf(image, Region::EXIT), image.exitFrames());
    // Index 3 is the last of the 4 exit frames and 4 the first one outside. An image without
    // frames behind it fails with the same exception as a bad index.
    EXPECT_EQ(frameAt(*image.exitFrames(), 3)[0], 203.0f);
    EXPECT_THROW(frameAt(*image.exitFrames(), 4), std::out_of_range);
    EXPECT_THROW(frameAt(FrameImage{nullptr}, 0), std::out_of_range);
}

}  // namespace
}  // namespace engine::StandardInstrumentConstruction
