#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "Module.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

class Channels : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    platform::http::Server server{"127.0.0.1", 0, module};
    void SetUp() override { server.start(false); }
};

}  // namespace

TEST_F(Channels, NoteEventsReachEveryMidiSessionInQueueOrder) {
    testsupport::ChannelReader first(server.port(), "/ws/midi");
    testsupport::ChannelReader second(server.port(), "/ws/midi");
    ASSERT_TRUE(first.waitOpen() && second.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([] { return api::MidiSocketListeners::listeners().size() == 2; }));

    // Several producers; each one's events stay in its own order.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([p] {
            for (int i = 0; i < 25; ++i) api::SocketManager::instance().notifyMidi({i % 2 == 0, p * 25 + i});
        });
    producers.clear();

    ASSERT_TRUE(testsupport::waitUntil([&] { return first.frames().size() == 100 && second.frames().size() == 100; }));
    EXPECT_EQ(first.frames(), second.frames());
    std::vector<int> lastOfProducer(4, -1);
    for (const auto& frame : first.frames()) {
        const auto event = api::json::decode<api::ClientMidiBroadcast>(frame);
        EXPECT_EQ(frame, api::json::encode(event));
        const int p = event.note / 25;
        EXPECT_GT(event.note, lastOfProducer[p]);
        lastOfProducer[p] = event.note;
    }
    EXPECT_EQ(first.frames().front().find("{\"on\":"), 0u);
}

TEST_F(Channels, PerformanceReportsGoToPerformanceSessionsOnly) {
    testsupport::ChannelReader midi(server.port(), "/ws/midi");
    testsupport::ChannelReader performance(server.port(), "/ws/performance");
    ASSERT_TRUE(midi.waitOpen() && performance.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([] { return api::PerformanceSocketListeners::listeners().size() == 1; }));
    api::SocketManager::instance().notifyPerformance({0.25f, 16, false, true});
    ASSERT_TRUE(testsupport::waitUntil([&] { return performance.frames().size() == 1; }));
    EXPECT_EQ(performance.frames()[0],
              R"({"averageUsage":0.25,"polyphonyCutoff":16,"adjustDynamically":false,"simdOptimization":true})");
    EXPECT_TRUE(midi.frames().empty());
}
