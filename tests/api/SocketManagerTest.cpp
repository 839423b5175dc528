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

using socketmanagertest::Channels;
using socketmanagertest::ClosedSession;

TEST_F(Channels, NoteEventsReachEveryMidiSessionInQueueOrder) {
    testsupport::ChannelReader first(server.port(), "/ws/midi");
    testsupport::ChannelReader second(server.port(), "/ws/midi");
    ASSERT_TRUE(first.waitOpen() && second.waitOpen());
    // An open client does not yet mean a registered session, and an event queued before
    // registration would miss that client.
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 2; }));

    // Several producers; each one's events stay in its own order.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([this, p] {
            // The note encodes its sender: 57 is event 7 of producer 2, since 57 / 25 = 2. The
            // four ranges together cover 0 to 99 without overlap.
            for (int i = 0; i < 25; ++i) hub.notifyMidi({i % 2 == 0, p * 25 + i});
        });
    // Destroying a jthread joins it, so all 100 events are queued from here on.
    producers.clear();

    ASSERT_TRUE(testsupport::waitUntil([&] { return first.frames().size() == 100 && second.frames().size() == 100; }));
    EXPECT_EQ(first.frames(), second.frames());
    // Starts at -1 so that producer 0's first note, 0, already counts as an increase.
    std::vector<int> lastOfProducer(4, -1);
    for (const auto& frame : first.frames()) {
        const auto event = codec::json::decode<model::ClientMidiBroadcast>(frame);
        EXPECT_EQ(frame, codec::json::encode(event));
        const int p = event.note / 25;
        EXPECT_GT(event.note, lastOfProducer[p]);
        lastOfProducer[p] = event.note;
    }
    EXPECT_EQ(first.frames().front().find("{\"on\":"), 0u);
}

TEST_F(Channels, NoteFramesGoOutWhileEveryThreadOfTheSharedPoolIsBusy) {
    testsupport::ChannelReader midi(server.port(), "/ws/midi");
    ASSERT_TRUE(midi.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 1; }));

    // Every pool thread held until the frame is in (or the wait gave up).
    std::atomic<bool> release{false};
    std::atomic<std::size_t> holding{0};
    platform::tasks::TaskScope busy;
    // Declared after `busy` and so destroyed before it: when an ASSERT returns early, the flag is
    // set first and the held tasks can leave their loops.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};
    for (std::size_t i = 0; i < platform::tasks::poolSize(); ++i)
        busy.launch([&] {
            ++holding;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    // Without this wait a pool thread could still be free to send the frame, and the test would
    // prove nothing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return holding.load() == platform::tasks::poolSize(); }));

    hub.notifyMidi({true, 61});
    EXPECT_TRUE(testsupport::waitUntil([&] { return midi.frames().size() == 1; })) << "the frame waited for the pool";
    release = true;
    EXPECT_EQ(midi.frames(), std::vector<std::string>{R"({"on":true,"note":61})"});
}

TEST_F(Channels, PerformanceReportsGoToPerformanceSessionsOnly) {
    testsupport::ChannelReader midi(server.port(), "/ws/midi");
    testsupport::ChannelReader performance(server.port(), "/ws/performance");
    ASSERT_TRUE(midi.waitOpen() && performance.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.performanceListeners.size() == 1; }));
    hub.notifyPerformance({0.25f, 16, false, true});
    ASSERT_TRUE(testsupport::waitUntil([&] { return performance.frames().size() == 1; }));
    EXPECT_EQ(performance.frames()[0],
              R"({"averageUsage":0.25,"polyphonyCutoff":16,"adjustDynamically":false,"simdOptimization":true})");
    // Looked at only after the report has reached its own channel.
    EXPECT_TRUE(midi.frames().empty());
}

// ClosedSession ignores sendText, so the failure comes from the session not being open, not from a
// throwing send.
TEST_F(Channels, AFailedMidiSendNamesTheFailureAndTheSessionLeaves) {
    hub.midiListeners.add(std::make_shared<ClosedSession>());
    hub.notifyMidi({true, 60});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 0; }));
    // Waited for separately, as the session may leave the list before the line can be read back.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !logLines("MIDI-WS").empty(); }));
    EXPECT_EQ(logLines("MIDI-WS"), std::vector<std::string>{"send failed: std::runtime_error: session closed"});
}
