#include "engine/BufferTap.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

engine::Block filled(float value) {
    engine::Block b;
    b.fill(value);
    return b;
}

TEST(BufferTapTest, CapturesFromTheFirstMarkedNoteOn) {
    engine::Reclaimer reclaimer;
    BufferTap tap(reclaimer);
    EXPECT_EQ(tap.take(), nullptr);
    EXPECT_FALSE(tap.markFirstNote(60));  // not recording
    tap.capture(filled(1.0f), filled(2.0f));
    EXPECT_EQ(tap.writePosition(), 0);
    EXPECT_EQ(tap.firstNote(), -1);

    tap.startRecording();
    EXPECT_TRUE(tap.isRecording());
    EXPECT_EQ(tap.firstNote(), -1);
    tap.capture(filled(1.0f), filled(2.0f));  // waits for the first note
    EXPECT_EQ(tap.writePosition(), 0);

    EXPECT_TRUE(tap.markFirstNote(64));
    EXPECT_FALSE(tap.markFirstNote(65));  // only the first
    EXPECT_EQ(tap.firstNote(), 64);
    tap.capture(filled(1.0f), filled(2.0f));
    tap.capture(filled(3.0f), filled(4.0f));
    EXPECT_EQ(tap.writePosition(), 2048);
    const auto first = tap.take();
    ASSERT_EQ(first->left().size(), 2048u);
    EXPECT_EQ(first->left()[1023], 1.0f);
    EXPECT_EQ(first->left()[1024], 3.0f);
    EXPECT_EQ(first->right()[2047], 4.0f);

    tap.stopRecording();
    tap.capture(filled(5.0f), filled(5.0f));
    EXPECT_FALSE(tap.isRecording());
    EXPECT_EQ(tap.writePosition(), 2048);  // the recording stays
    EXPECT_EQ(tap.firstNote(), 64);

    tap.startRecording();  // starts over, in a take of its own
    EXPECT_EQ(tap.writePosition(), 0);
    EXPECT_EQ(tap.firstNote(), -1);
    EXPECT_FALSE(first->isRecording());
    tap.markFirstNote(70);
    tap.capture(filled(6.0f), filled(7.0f));
    EXPECT_EQ(tap.take()->left()[0], 6.0f);
    // The held take is as it was: the new one's frame 0 went elsewhere.
    EXPECT_EQ(first->writePosition(), 2048);
    EXPECT_EQ(first->firstNote(), 64);
    EXPECT_EQ(first->left()[0], 1.0f);
    EXPECT_EQ(first->right()[0], 2.0f);
    reclaimer.collect();  // drops the reclaimer's hold on the first take
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(tap.lostBlocks(), 0u);
}

TEST(BufferTapTest, StopsByItselfWhenFull) {
    engine::Reclaimer reclaimer;
    BufferTap tap(reclaimer);
    tap.startRecording();
    tap.markFirstNote(1);
    const engine::Block one = filled(1.0f);
    std::int32_t blocks = 0;
    while (tap.isRecording() && blocks < 2000) {
        tap.capture(one, one);
        ++blocks;
    }
    EXPECT_EQ(blocks, 1407);  // 1,406 whole blocks, then the 256 frames that fit
    EXPECT_EQ(tap.writePosition(), BufferTap::CAPACITY);
    EXPECT_EQ(tap.take()->left()[BufferTap::CAPACITY - 1], 1.0f);
    tap.capture(filled(7.0f), filled(7.0f));
    EXPECT_EQ(tap.writePosition(), BufferTap::CAPACITY);
    EXPECT_EQ(tap.take()->left()[0], 1.0f);
}

}  // namespace
}  // namespace engine
