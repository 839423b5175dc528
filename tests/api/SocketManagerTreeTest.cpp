/*
 * Follows the server's tree from the hub to clients of "/ws": the first frame on connecting, the
 * frames pushed by notify(), the HTTP route that answers the same tree, and the console lines
 * printed on the way. Setting an element changes the hub only; a client sees it with the next push
 * or on joining. Tests that count frames therefore wait for the initial one first, and call
 * awaitPushes() between pushes that must stay separate, because requests made during a running
 * push merge.
 */
#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Module.hpp"
#include "SocketManagerSupport.hpp"
#include "support/HttpTestClient.hpp"
#include "support/HubState.hpp"
#include "support/StdoutCapture.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

using socketmanagertest::ClosedSession;
using socketmanagertest::DEFAULT_TREE;
using socketmanagertest::TreeChannel;

// Two clients overlap, the second leaving first, so the listener counts in the console go 1, 2, 1,
// 0.
TEST_F(TreeChannel, AClientGetsTheWholeTreeOnConnectAndTheConsoleFollowsItsSession) {
    testsupport::StdoutCapture capture;
    std::string first, second;
    {
        testsupport::ChannelReader a(server.port(), "/ws");
        ASSERT_TRUE(testsupport::waitUntil([&] { return a.frames().size() == 1; }));
        first = a.frames()[0];
        // Set without a push: only the next client's initial tree shows it.
        hub.learnedTrigger.set(api::tree::LearnedTrigger{platform::KeyboardKeyTrigger{"\u00e9\U0001D11E"}});
        {
            testsupport::ChannelReader b(server.port(), "/ws");
            ASSERT_TRUE(testsupport::waitUntil([&] { return b.frames().size() == 1; }));
            second = b.frames()[0];
        }
        // Three lines for each of the two connects and one for the inner client's disconnect make
        // seven; waiting for them keeps the two disconnects in a known order.
        ASSERT_TRUE(capture.waitForLines(7));  // down to one session
        // Still only its initial tree: neither the set() nor the other client's arrival pushed
        // anything to this one.
        EXPECT_EQ(a.frames().size(), 1u);
    }
    ASSERT_TRUE(capture.waitForLines(8));
    const auto lines = capture.finish();

    // The default tree is plain ASCII, so its byte count is also its character count. The
    // trigger's code takes 2 + 4 = 6 bytes but 1 + 2 = 3 units, hence the 3 subtracted from the
    // second length below.
    EXPECT_EQ(first, DEFAULT_TREE);
    EXPECT_NE(second.find("\"learnedTrigger\":{\"type\":\"KeyboardKey\",\"code\":\"\u00e9\U0001D11E\"},"),
              std::string::npos);
    // Lengths count UTF-16 units: the two-byte letter is one, the four-byte clef two.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[VANTRO] ws /ws connect \u2014 listeners now 1",
                         "[VANTRO] ws /ws sending initial tree (" + std::to_string(first.size()) + " chars)",
                         "[VANTRO] ws /ws initial tree sent OK",
                         "[VANTRO] ws /ws connect \u2014 listeners now 2",
                         "[VANTRO] ws /ws sending initial tree (" + std::to_string(second.size() - 3) + " chars)",
                         "[VANTRO] ws /ws initial tree sent OK",
                         "[VANTRO] ws /ws disconnect \u2014 listeners now 1",
                         "[VANTRO] ws /ws disconnect \u2014 listeners now 0",
                     }));
}

// That nothing was pushed can't be waited for, so a marked push is made afterwards and the frames
// are counted.
TEST_F(TreeChannel, ServerTreeRouteAnswersTheTreeAndPushesNothing) {
    testsupport::ChannelReader client(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));

    // The request body is there to show that the route pays it no attention.
    const auto reply = testsupport::httpRequest(server.port(), "GET", "/serverTree", R"({"ignored":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"serverTree":)" + DEFAULT_TREE + R"(,"error":null})");

    // A push the route had made would come before this one.
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    // Must differ from the default depth of 4, or the initial tree would already match the search
    // below.
    configuration.meanDepth = 7;
    hub.generatorConfiguration.set(configuration);
    hub.notify();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return client.frames().back().find(R"("meanDepth":7,)") != std::string::npos; }));
    // The initial tree and the marked push; a push made by the route would make it three.
    EXPECT_EQ(client.frames().size(), 2u);
}

// A push re-encodes only the elements replaced since the last one; every
// frame is still the whole tree as it stands.
TEST_F(TreeChannel, EveryPushIsTheWholeTreeAsItStands) {
    testsupport::ChannelReader client(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));
    // Expected frames are encoded from serverTree() at each step rather than copied from what a
    // client got, so an element wrongly reused from an earlier push shows up as a difference.
    std::vector<std::string> expected{codec::json::encode(hub.serverTree())};
    // Each push awaited: one asked for while another runs would merge with it.
    const auto push = [&] {
        hub.notify();
        hub.awaitPushes();
        expected.push_back(codec::json::encode(hub.serverTree()));
    };

    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    for (int depth : {3, 4}) {
        configuration.meanDepth = depth;
        hub.generatorConfiguration.set(configuration);
        push();
    }
    api::tree::LastTen recents;
    recents.insertOrAssign("r", model::DiagramDescription{"r", "Recent", {}});
    hub.lastTen.set(recents);
    push();
    // A push with no change still sends a frame, so `expected` grows here too.
    push();  // nothing replaced
    hub.lastTen.set(api::tree::LastTen{});
    push();

    // Six frames: [0] on connecting, [1] depth 3, [2] depth 4, [3] with the recent entry, [4] the
    // same again, [5] with the entry gone.
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == expected.size(); }));
    EXPECT_EQ(client.frames(), expected);
    EXPECT_NE(expected[1], expected[2]);
    EXPECT_NE(expected[2].find(R"("lastTen":{},)"), std::string::npos);
    EXPECT_NE(expected[3].find(R"("lastTen":{"r":{"id":"r","name":"Recent",)"), std::string::npos);
    // Depth 4 with an empty lastTen both times, so emptying the element must give back exactly the
    // earlier text.
    EXPECT_EQ(expected[5], expected[2]);
}

// The dead session is put straight into the listener list, without a connection, so it prints no
// connect or disconnect lines of its own.
TEST_F(TreeChannel, ADeadSessionGetsOneFailedLineAndIsPruned) {
    testsupport::ChannelReader live(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return live.frames().size() == 1; }));
    hub.listeners.add(std::make_shared<ClosedSession>());

    testsupport::StdoutCapture capture;
    hub.notify();
    // Lets the first push finish pruning, and keeps the second from merging with it, which would
    // leave the live client a frame short.
    hub.awaitPushes();
    hub.notify();  // the dead session is gone: nothing more to say
    hub.awaitPushes();
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{
                                    "[VANTRO] ws notify send failed: runtime_error: session closed",
                                    "[VANTRO] ws notify pruned 1 dead session(s)",
                                }));
    EXPECT_EQ(hub.listeners.size(), 1u);
    // The initial tree plus two pushes: the failed send to one session does not cost the other its
    // frames.
    ASSERT_TRUE(testsupport::waitUntil([&] { return live.frames().size() == 3; }));
    EXPECT_EQ(live.frames()[2], DEFAULT_TREE);
}

// Pushes asked for while one runs merge into the next: every session gets the
// same frames, none older than the one before, the last the newest tree.
TEST_F(TreeChannel, PushesFromManyThreadsReachEverySessionInOrderTheNewestLast) {
    testsupport::ChannelReader a(server.port(), "/ws");
    testsupport::ChannelReader b(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.frames().size() == 1 && b.frames().size() == 1; }));

    // One store's writers: each change is set and pushed under the store's lock.
    std::mutex store;
    std::int32_t depth = 1000;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Guards `depth` too, and keeps set() and notify() together, so the hub's depth
                // only ever rises: 1001 for the first change, 1200 for the last of 4 * 50.
                const std::lock_guard lock(store);
                auto configuration = api::tree::GeneratorConfiguration::makeDefault();
                configuration.meanDepth = ++depth;
                hub.generatorConfiguration.set(configuration);
                hub.notify();
            }
        });
    // Joins the writers, so every change has been set and its push asked for.
    writers.clear();

    struct Depth {
        std::int32_t meanDepth = 0;
        static constexpr auto fields() { return std::tuple{codec::json::field("meanDepth", &Depth::meanDepth)}; }
    };
    // Names just the one key the test needs; the decoder skips the tree's other keys as unknown.
    struct Probe {
        Depth generatorConfiguration;
        static constexpr auto fields() {
            return std::tuple{codec::json::field("generatorConfiguration", &Probe::generatorConfiguration)};
        }
    };
    hub.awaitPushes();
    const auto depthOf = [](const std::string& frame) {
        return codec::json::decode<Probe>(frame).generatorConfiguration.meanDepth;
    };
    for (auto* client : {&a, &b}) {
        // awaitPushes() speaks for the hub, not for the client, whose reader may still be behind.
        ASSERT_TRUE(testsupport::waitUntil([&] { return depthOf(client->frames().back()) == 1200; }));
        const auto frames = client->frames();
        // At most the initial tree and one frame for each of the 200 changes; merging can only
        // make it fewer.
        EXPECT_LE(frames.size(), 201u);
        // Starts at 2 so that both frames compared are pushes, not the initial tree. Equal depths
        // are allowed, since a change may be set before a running push reads the tree while its
        // own request still causes another.
        for (std::size_t k = 2; k < frames.size(); ++k) ASSERT_GE(depthOf(frames[k]), depthOf(frames[k - 1]));
    }
    EXPECT_EQ(a.frames(), b.frames());
}

TEST_F(TreeChannel, ALearnedTriggerIsPushedThenClearedWithoutAPush) {
    testsupport::ChannelReader client(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));

    hub.consumeLearnedTrigger(platform::HidButtonTrigger{272});
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 2; }));
    EXPECT_NE(client.frames()[1].find(R"("learnedTrigger":{"type":"HidButton","code":272},)"), std::string::npos);
    // Clearing comes after the push, so the client can hold the frame while the hub still holds
    // the trigger; going on too early could send the trigger a second time.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !hub.learnedTrigger.get()->has_value(); }));

    // The next push, from any writer, is the first since the trigger's, and carries null.
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = 6;
    hub.generatorConfiguration.set(configuration);
    hub.notify();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return client.frames().back().find(R"("meanDepth":6,)") != std::string::npos; }));
    const auto frames = client.frames();
    // The initial tree, the trigger's push and the depth's push. A fourth frame would mean that
    // clearing the trigger had pushed as well.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[2].find(R"("learnedTrigger":null,)"), std::string::npos);
}
