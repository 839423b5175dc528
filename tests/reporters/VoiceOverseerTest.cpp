#include "reporters/VoiceOverseer.hpp"

#include <gtest/gtest.h>

#include "engine/StandardInstrumentConstruction/Primitive.hpp"

namespace reporters {
namespace {

TEST(VoiceOverseerTest, DefaultSawIsOneFullScaleSawFrameInEachImage) {
    const auto saw = VoiceOverseer::defaultSawInstrument();
    const auto frame = engine::StandardInstrumentConstruction::Saw().generateFrame();
    for (const auto& image : {saw->onsetFrames, saw->holdFrames, saw->exitFrames}) {
        ASSERT_EQ(image->size(), 1u);
        EXPECT_EQ(*image->front(), *frame);
    }
    EXPECT_TRUE(saw->isPlayable());
    EXPECT_NE(VoiceOverseer::defaultSawInstrument(), saw);  // a new one each call
}

}  // namespace
}  // namespace reporters
