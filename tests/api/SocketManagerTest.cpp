#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <regex>
#include <sstream>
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

    // The lines logged under one tag so far.
    std::vector<std::string> logLines(const std::string& tag) const {
        std::istringstream text(testsupport::readFile(storage.root() / "vantro.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            if (line.rfind("[" + tag + "] ", 0) == 0) lines.push_back(line.substr(tag.size() + 3));
        return lines;
    }
};

// A session that can no longer take frames.
class ClosedSession : public platform::http::WebSocketSession {
public:
    void sendText(std::string) override {}
    void close() override {}
    const platform::http::Request& upgradeRequest() const override { return request_; }
    bool isOpen() const override { return false; }

private:
    platform::http::Request request_;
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

TEST_F(Channels, MidiSessionLinesTellABrokenConnectionFromAClosedOne) {
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context ioc;
    for (const bool clean : {true, false}) {
        websocket::stream<tcp::socket> peer(ioc);
        peer.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        peer.handshake("127.0.0.1", "/ws/midi");
        ASSERT_TRUE(testsupport::waitUntil([] { return api::MidiSocketListeners::listeners().size() == 1; }));
        if (clean)
            peer.close(websocket::close_code::normal);
        else
            peer.next_layer().close();   // gone without a close frame
        ASSERT_TRUE(testsupport::waitUntil([] { return api::MidiSocketListeners::listeners().size() == 0; }));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return logLines("MIDI-WS").size() == 5; })) << logLines("MIDI-WS").size();
    const auto lines = logLines("MIDI-WS");
    EXPECT_EQ(lines[0], "peer connected \u2014 listeners now 1");
    EXPECT_EQ(lines[1], "peer disconnected \u2014 listeners now 0");
    EXPECT_EQ(lines[2], "peer connected \u2014 listeners now 1");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("session error: boost::system::system_error: .+"))) << lines[3];
    EXPECT_EQ(lines[4], "peer disconnected \u2014 listeners now 0");
}

TEST_F(Channels, AFailedMidiSendNamesTheFailureAndTheSessionLeaves) {
    api::MidiSocketListeners::listeners().add(std::make_shared<ClosedSession>());
    api::SocketManager::instance().notifyMidi({true, 60});
    ASSERT_TRUE(testsupport::waitUntil([] { return api::MidiSocketListeners::listeners().size() == 0; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !logLines("MIDI-WS").empty(); }));
    EXPECT_EQ(logLines("MIDI-WS"), std::vector<std::string>{"send failed: std::runtime_error: session closed"});
}
