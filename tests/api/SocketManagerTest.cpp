#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "Module.hpp"
#include "platform/WebSocketClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

// Reads frames of one channel on a thread of its own until stopped.
class ChannelReader {
public:
    ChannelReader(unsigned short port, const std::string& path) {
        thread_ = std::jthread([this, url = "ws://127.0.0.1:" + std::to_string(port) + path](std::stop_token stop) {
            platform::WebSocketClient client;
            client.runSession(url,
                              {.onOpen = [this] { opened_ = true; },
                               .onText = [this](std::string_view text) {
                                   const std::lock_guard lock(mutex_);
                                   frames_.emplace_back(text);
                               }},
                              stop);
        });
    }
    bool waitOpen() { return testsupport::waitUntil([this] { return opened_.load(); }); }
    std::vector<std::string> frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::atomic<bool> opened_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::jthread thread_;
};

class Channels : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    platform::http::Server server{"127.0.0.1", 0, module};
    void SetUp() override { server.start(false); }
};

}  // namespace

TEST_F(Channels, NoteEventsReachEveryMidiSessionInQueueOrder) {
    ChannelReader first(server.port(), "/ws/midi");
    ChannelReader second(server.port(), "/ws/midi");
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
    ChannelReader midi(server.port(), "/ws/midi");
    ChannelReader performance(server.port(), "/ws/performance");
    ASSERT_TRUE(midi.waitOpen() && performance.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([] { return api::PerformanceSocketListeners::listeners().size() == 1; }));
    api::SocketManager::instance().notifyPerformance({0.25f, 16, false, true});
    ASSERT_TRUE(testsupport::waitUntil([&] { return performance.frames().size() == 1; }));
    EXPECT_EQ(performance.frames()[0],
              R"({"averageUsage":0.25,"polyphonyCutoff":16,"adjustDynamically":false,"simdOptimization":true})");
    EXPECT_TRUE(midi.frames().empty());
}
