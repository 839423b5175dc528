// Following a master through the real server: a test "/ws/midi" endpoint on
// a loopback port plays the master, this process's voices play its notes, and
// its own "/ws/midi" listeners hear none of them. The follower's attempts and
// waits on the store alone: tests/reporters/ControlMappingFollowerTest.cpp.
#include "reporters/ControlMappingReporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/LiveControlServer.hpp"
#include "support/MasterEndpoint.hpp"

namespace {

using testsupport::MasterEndpoint;

class Follower : public testsupport::LiveControlServer {
protected:
    MasterEndpoint master;

    std::vector<std::string> peerLines() { return testsupport::loggedLines(library.root(), "PEER"); }
    std::size_t linesStartingWith(const std::string& prefix) {
        return testsupport::peerLinesStartingWith(library.root(), prefix);
    }
    void waitConnected(MasterEndpoint& m, std::size_t connected, std::size_t sessions) {
        testsupport::waitConnected(library.root(), m, connected, sessions);
    }
    void followAndWait(MasterEndpoint& m, std::size_t connected) {
        reporter().startPeerHostSubscription(m.address());
        waitConnected(m, connected, 1);
    }
    bool waitSounding(const std::vector<int>& notes) {
        return testsupport::waitUntil([&] { return soundingNotes(0) == notes; });
    }
};

TEST_F(Follower, NotesPlayHereWithoutBeingPassedOnAndAClosedLinkReleasesTheHeldOnes) {
    testsupport::ChannelReader midi(server.port(), "/ws/midi");
    ASSERT_TRUE(midi.waitOpen());
    followAndWait(master, 1);
    EXPECT_EQ(peerLines()[1], "connecting to " + master.wsUrl());
    EXPECT_EQ(peerLines()[2], "connected to " + master.wsUrl());

    master.session(0)->sendText(R"({"on":true,"note":60})");
    EXPECT_TRUE(waitSounding({60}));
    master.session(0)->sendText(R"({"on":false,"note":60})");
    EXPECT_TRUE(waitSounding({}));
    // The first note this instance announces is its own key's: the followed ones were not.
    expectSuccess("/setKeyboardAsMidi", R"({"enabled":true})");
    press(30);
    release(30);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !midi.frames().empty(); }));
    EXPECT_EQ(midi.frames().front(), R"({"on":true,"note":58})");

    master.session(0)->sendText(R"({"on":true,"note":60})");
    EXPECT_TRUE(waitSounding({60}));
    master.session(0)->close();
    EXPECT_TRUE(waitSounding({}));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return linesStartingWith("ws session ended for " + master.wsUrl()) == 1; }));
}

// A master that sends ever new note numbers outside the MIDI range: nothing is
// kept for them, so what the follower holds stays within the range's 128.
TEST_F(Follower, NotesOutsideTheMidiRangeKeepNothing) {
    platform::http::ServerOptions options;
    options.webSocketUnsentFrames = 4'096;  // the flood is handed over at once
    MasterEndpoint flood(options);
    followAndWait(flood, 1);
    for (int k = 0; k < 2'000; ++k) {
        const int note = k % 2 == 0 ? 128 + k : -1 - k;
        flood.session(0)->sendText(R"({"on":true,"note":)" + std::to_string(note) + "}");
    }
    // Frames come in order: once this one sounds, every one before was taken.
    flood.session(0)->sendText(R"({"on":true,"note":60})");
    ASSERT_TRUE(waitSounding({60}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return reporter().followedNotesSounding() == 1; }))
        << reporter().followedNotesSounding();
    flood.session(0)->sendText(R"({"on":false,"note":60})");
    EXPECT_TRUE(waitSounding({}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return reporter().followedNotesSounding() == 0; }))
        << reporter().followedNotesSounding();
}

}  // namespace
