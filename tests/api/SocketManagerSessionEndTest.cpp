#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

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
using socketmanagertest::TreeChannel;

TEST_F(Channels, MidiSessionLinesTellABrokenConnectionFromAClosedOne) {
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context ioc;
    for (const bool clean : {true, false}) {
        websocket::stream<tcp::socket> peer(ioc);
        peer.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        peer.handshake("127.0.0.1", "/ws/midi");
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 1; }));
        if (clean)
            peer.close(websocket::close_code::normal);
        else
            peer.next_layer().close();  // gone without a close frame
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 0; }));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return logLines("MIDI-WS").size() == 5; })) << logLines("MIDI-WS").size();
    const auto lines = logLines("MIDI-WS");
    EXPECT_EQ(lines[0], "peer connected \u2014 listeners now 1");
    EXPECT_EQ(lines[1], "peer disconnected \u2014 listeners now 0");
    EXPECT_EQ(lines[2], "peer connected \u2014 listeners now 1");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("session error: boost::system::system_error: .+"))) << lines[3];
    EXPECT_EQ(lines[4], "peer disconnected \u2014 listeners now 0");
}

namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A client of one channel on loopback that leaves in a chosen way.
class RawPeer {
public:
    RawPeer(boost::asio::io_context& ioc, unsigned short port, const std::string& path) : ws_(ioc) {
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1", path);
        // "/ws" sends its tree at once; read, it leaves nothing unread to turn the close into a reset.
        if (path == "/ws") {
            boost::beast::flat_buffer tree;
            ws_.read(tree);
        }
    }
    // Sends a close frame (code 1000) and closes the socket at once, without
    // waiting for the server's reply; `reset`: the socket ends with a reset.
    void closeWithoutWaiting(bool reset) {
        // Client frames are masked; a zero mask leaves the payload as it is.
        const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
        boost::asio::write(ws_.next_layer(), boost::asio::buffer(frame));
        if (reset) resetSocket();
        ws_.next_layer().close();
    }
    // Gone without a close frame, with a reset the server's read gets.
    void reset() {
        resetSocket();
        ws_.next_layer().close();
    }

private:
    void resetSocket() { ws_.next_layer().set_option(boost::asio::socket_base::linger(true, 0)); }

    websocket::stream<tcp::socket> ws_;
};

}  // namespace

// However soon a client that sent its close frame is gone, its session ends
// as a closed one; a connection reset before that is a failure, told by its
// own message.
TEST_F(Channels, AClosingClientThatLeavesBeforeTheReplyEndsItsSessionNormally) {
    testsupport::StdoutCapture capture;
    boost::asio::io_context ioc;
    constexpr int kRounds = 10;
    // Each session has printed its last line before the next one begins.
    std::size_t sessions = 0;
    const auto disconnects = [](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("disconnect") != std::string::npos;
        }));
    };
    const auto session = [&](const std::function<void(RawPeer&)>& leave) {
        ++sessions;
        RawPeer midi(ioc, server.port(), "/ws/midi");
        leave(midi);
        RawPeer tree(ioc, server.port(), "/ws");
        leave(tree);
        return testsupport::waitUntil([&] {
            return disconnects(logLines("MIDI-WS")) == sessions && disconnects(capture.hubLines()) == sessions;
        });
    };
    for (const bool reset : {false, true})
        for (int round = 0; round < kRounds; ++round)
            ASSERT_TRUE(session([reset](RawPeer& peer) { peer.closeWithoutWaiting(reset); }));
    ASSERT_TRUE(session([](RawPeer& peer) { peer.reset(); }));
    capture.finish();

    const std::string connected = "peer connected \u2014 listeners now 1";
    const std::string disconnected = "peer disconnected \u2014 listeners now 0";
    const std::vector<std::string> treeSession{
        "[VANTRO] ws /ws connect \u2014 listeners now 1", "[VANTRO] ws /ws sending initial tree (N chars)",
        "[VANTRO] ws /ws initial tree sent OK", "[VANTRO] ws /ws disconnect \u2014 listeners now 0"};
    std::vector<std::string> midi;
    std::vector<std::string> tree;
    for (int round = 0; round < 2 * kRounds; ++round) {
        midi.insert(midi.end(), {connected, disconnected});
        tree.insert(tree.end(), treeSession.begin(), treeSession.end());
    }
    midi.insert(midi.end(),
                {connected, "session error: boost::system::system_error: Connection reset by peer", disconnected});
    tree.insert(tree.end(), {treeSession[0], treeSession[1], treeSession[2],
                             "[VANTRO] ws /ws ERROR: system_error: Connection reset by peer", treeSession[3]});

    EXPECT_EQ(logLines("MIDI-WS"), midi);
    std::vector<std::string> printedMidi;
    std::vector<std::string> printedTree;
    for (const auto& line : capture.lines()) {
        if (line.starts_with("[MIDI-WS] ")) printedMidi.push_back(line.substr(10));
        if (line.starts_with("[VANTRO] ws "))
            printedTree.push_back(std::regex_replace(line, std::regex(R"(\(\d+ chars\))"), "(N chars)"));
    }
    EXPECT_EQ(printedMidi, midi);
    EXPECT_EQ(printedTree, tree);
}

TEST_F(TreeChannel, ABrokenConnectionIsReportedByTheFailuresShortName) {
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    testsupport::StdoutCapture capture;
    {
        boost::asio::io_context ioc;
        websocket::stream<tcp::socket> peer(ioc);
        peer.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        peer.handshake("127.0.0.1", "/ws");
        boost::beast::flat_buffer initial;
        peer.read(initial);
        peer.next_layer().close();  // gone without a close frame
    }
    ASSERT_TRUE(capture.waitForLines(5));
    const auto lines = capture.finish();
    EXPECT_EQ(lines[2], "[VANTRO] ws /ws initial tree sent OK");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[VANTRO\] ws /ws ERROR: system_error: .+)"))) << lines[3];
    EXPECT_EQ(lines[4], "[VANTRO] ws /ws disconnect \u2014 listeners now 0");
}
