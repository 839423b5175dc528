#include "engine/Instrument/StandardInstrument.hpp"

#include <gtest/gtest.h>

namespace engine::Instrument {
namespace {

TEST(StandardInstrumentTest, KeepsTheThreeImagesWithoutCopying) {
    const auto frame = silentFrame();
    const auto onset = std::make_shared<const FrameImage>(FrameImage{frame, frame, frame});
    const auto hold = std::make_shared<const FrameImage>(FrameImage{frame});
    const auto exit = std::make_shared<const FrameImage>(FrameImage{});
    const StandardInstrument instrument(onset, hold, exit);
    EXPECT_EQ(instrument.onsetFrames, onset);
    EXPECT_EQ(instrument.holdFrames, hold);
    EXPECT_EQ(instrument.exitFrames, exit);
    EXPECT_EQ(instrument.onsetFrameCount, 3);
    EXPECT_EQ(instrument.exitFrameCount, 0);
    EXPECT_EQ(instrument.noteState, NoteState::OFF);

    const StandardInstrument copy = instrument;  // copies share the images
    EXPECT_EQ(copy.holdFrames, hold);
}

TEST(StandardInstrumentTest, MissingImagesAreEmpty) {
    const StandardInstrument instrument(nullptr, nullptr, nullptr);
    ASSERT_TRUE(instrument.onsetFrames && instrument.holdFrames && instrument.exitFrames);
    EXPECT_TRUE(instrument.holdFrames->empty());
    const StandardInstrument fromValues(FrameImage{silentFrame()}, FrameImage{}, FrameImage{});
    EXPECT_EQ(fromValues.onsetFrameCount, 1);
}

}  // namespace
}  // namespace engine::Instrument
