// Following a master: a test "/ws/midi" endpoint on a loopback port plays the
// master, the notes play on a mixer of the test's own through the control
// mapping store on a storage root of its own, and the follower's waits
// between attempts run on the manual clock.
#include "reporters/ControlMappingReporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket.hpp>

#include "engine/Mixer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/MasterEndpoint.hpp"
#include "support/NotesOf.hpp"
#include "support/RawMaster.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using std::chrono::milliseconds;
using testsupport::MasterEndpoint;

// A master that sends a binary frame and then a text frame, each carrying a
// note-on (61, then 60), to the one follower it accepts, then reads until the
// follower leaves: the server's sessions send text only.
class BinaryFrameMaster {
public:
    std::string address() const { return raw_.address(); }

private:
    testsupport::RawMaster raw_{[](testsupport::RawMaster::Stream& ws) {
        boost::beast::error_code ec;
        ws.binary(true);
        ws.write(boost::asio::buffer(std::string(R"({"on":true,"note":61})")), ec);
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"on":true,"note":60})")), ec);
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);  // until the follower leaves
    }};
};

class Follower : public ::testing::Test {
protected:
    testsupport::TempStorage storage;  // the log too
    testsupport::ManualScheduler clock;
    engine::Mixer mixer;  // voice 0 active, as at a fresh start
    MasterEndpoint master;
    std::optional<ControlMappingReporter> store;  // last: its follower ends before the rest goes

    Follower() {
        std::filesystem::create_directories(storage.root());
        start();
    }
    // The store over the root, loaded as a process's is at start; its saves
    // and the follower's waits on the clock.
    void start() {
        store.emplace(
            storage.root(), [this]() -> engine::Mixer& { return mixer; }, kSaveDelay, &clock);
        store->ensureLoaded();
    }
    // What a process restart is to the store: it goes, writing what is
    // pending, and a new one over the same root takes its place.
    void restart() {
        store.reset();
        start();
    }
    ControlMappingReporter& reporter() { return *store; }

    std::vector<std::string> peerLines() { return testsupport::loggedLines(storage.root(), "PEER"); }
    std::size_t linesStartingWith(const std::string& prefix) {
        return testsupport::peerLinesStartingWith(storage.root(), prefix);
    }
    void waitConnected(MasterEndpoint& m, std::size_t connected, std::size_t sessions) {
        testsupport::waitConnected(storage.root(), m, connected, sessions);
    }
    void followAndWait(MasterEndpoint& m, std::size_t connected) {
        reporter().startPeerHostSubscription(m.address());
        waitConnected(m, connected, 1);
    }
    // The notes voice 0 sounds and has not released, in slot order.
    std::vector<int> soundingNotes() { return testsupport::soundingNotes(mixer.voice(0)); }
    bool waitSounding(const std::vector<int>& notes) {
        return testsupport::waitUntil([&] { return soundingNotes() == notes; });
    }
};

TEST_F(Follower, BinaryFramesAreIgnored) {
    BinaryFrameMaster binary;
    reporter().startPeerHostSubscription(binary.address());
    EXPECT_TRUE(waitSounding({60}));  // frames come in order: the binary one went before
    // The follower moves on before this master goes, releasing what it held.
    reporter().startPeerHostSubscription(master.address());
    EXPECT_TRUE(waitSounding({}));
}

TEST_F(Follower, AFrameThatIsNoNoteFailsTheSessionAndTheNextAttemptWaitsTwoSeconds) {
    followAndWait(master, 1);
    clock.advance(milliseconds(2000));  // the master's save; nothing of the follower waits yet
    ASSERT_EQ(clock.pendingCount(), 0u);

    master.session(0)->sendText("oops");
    ASSERT_TRUE(testsupport::waitUntil([&] { return linesStartingWith("ws error: ") == 1; }));
    const std::string line = peerLines().back();
    EXPECT_EQ(line.rfind("ws error: DecodeError: ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" \u2014 retrying in 2s")) << line;

    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingCount() == 1; }));
    clock.advance(milliseconds(1999));
    EXPECT_EQ(clock.pendingCount(), 1u);
    EXPECT_EQ(master.opened(), 1u);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(master.waitOpened(2));
}

TEST_F(Follower, ASessionEndedWithinASecondWaitsAndALongerOneReconnectsAtOnce) {
    followAndWait(master, 1);
    master.session(0)->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return linesStartingWith("ws session ended for ") == 1; }));
    // The master's save and the follower's wait, both due at 2,000 ms.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingCount() == 2; }));
    EXPECT_EQ(master.opened(), 1u);
    clock.advance(milliseconds(2000));
    waitConnected(master, 2, 2);

    clock.advance(milliseconds(1000));
    master.session(1)->close();
    EXPECT_TRUE(master.waitOpened(3));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(Follower, AStoredMasterIsFollowedAgainAfterARestartUnasked) {
    testsupport::writeFile(storage.root() / "control_mapping",
                           R"({"mappings":[],"peers":[],"masterAddress":")" + master.address() + R"("})");
    restart();
    EXPECT_EQ(reporter().config()->masterAddress, master.address());  // loading the files resumes following
    waitConnected(master, 1, 1);
    master.session(0)->sendText(R"({"on":true,"note":64})");
    EXPECT_TRUE(waitSounding({64}));
    master.session(0)->sendText(R"({"on":false,"note":64})");
    EXPECT_TRUE(waitSounding({}));
}

TEST_F(Follower, ASecondSubscriptionLeavesOneFollowerOnTheNewMaster) {
    MasterEndpoint second;
    followAndWait(master, 1);
    followAndWait(second, 2);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !master.session(0)->isOpen(); }));
    EXPECT_EQ(reporter().config()->masterAddress, second.address());

    second.session(0)->sendText(R"({"on":true,"note":62})");
    EXPECT_TRUE(waitSounding({62}));
    EXPECT_EQ(master.opened(), 1u);
    EXPECT_EQ(second.opened(), 1u);
    second.session(0)->sendText(R"({"on":false,"note":62})");
    EXPECT_TRUE(waitSounding({}));
}

}  // namespace
}  // namespace reporters
