/*
 * Checks when a Reclaimer frees what it has been given: retire parks an object, collect frees it
 * once no block that could have seen it is still open, and destruction frees the rest. Each case
 * retires an object whose destructor raises a bool of the test, so freeing is read straight from
 * that flag.
 */
#include "engine/Reclaimer.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace engine {
namespace {

struct Tracked {
    explicit Tracked(bool& freed) : freed_(freed) {}
    ~Tracked() { freed_ = true; }
    bool& freed_;
};

TEST(ReclaimerTest, BetweenBlocksAnObjectIsFreedAtTheNextCollect) {
    Reclaimer reclaimer;
    bool freed = false;
    reclaimer.enterBlock();
    reclaimer.leaveBlock();
    reclaimer.retire(std::make_unique<Tracked>(freed));
    EXPECT_FALSE(freed);
    reclaimer.collect();
    EXPECT_TRUE(freed);
    EXPECT_EQ(reclaimer.pending(), 0u);
}

TEST(ReclaimerTest, InsideABlockTheObjectWaitsForTheBlockToEnd) {
    Reclaimer reclaimer;
    bool early = false;
    bool late = false;
    reclaimer.enterBlock();
    reclaimer.retire(std::make_unique<Tracked>(early));
    reclaimer.collect();
    EXPECT_FALSE(early);
    reclaimer.leaveBlock();
    reclaimer.enterBlock();  // a later block cannot have seen it
    reclaimer.retire(std::make_unique<Tracked>(late));
    // This collect runs inside the second block: the early object belongs to the finished block
    // and goes, the late one stays, leaving one pending.
    reclaimer.collect();
    EXPECT_TRUE(early);
    EXPECT_FALSE(late);
    EXPECT_EQ(reclaimer.pending(), 1u);
    reclaimer.leaveBlock();
    reclaimer.collect();
    EXPECT_TRUE(late);
}

TEST(ReclaimerTest, WhatIsLeftIsFreedWithTheReclaimer) {
    bool freed = false;
    {
        // The inner scope destroys the reclaimer with its block still open and without a collect,
        // while the flag outlives it.
        Reclaimer reclaimer;
        reclaimer.enterBlock();
        reclaimer.retire(std::make_unique<Tracked>(freed));
    }
    EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace engine
