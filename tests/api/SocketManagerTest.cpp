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
#include "support/HttpTestClient.hpp"
#include "support/HubState.hpp"
#include "support/StdoutCapture.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

namespace {

// Note events here are queued in bursts far faster than a client reads; what
// is looked at is their order, so the bound on unsent frames is out of reach.
class Channels : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0, {.webSocketUnsentFrames = 100000}};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    void SetUp() override { engine.start(); }

    // The lines logged under one tag so far.
    std::vector<std::string> logLines(const std::string& tag) const {
        return testsupport::loggedLines(storage.root(), tag);
    }
};

// A session that can no longer take frames.
class ClosedSession : public platform::http::WebSocketSession {
public:
    void sendText(Frame) override {}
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
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 2; }));

    // Several producers; each one's events stay in its own order.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([this, p] {
            for (int i = 0; i < 25; ++i) hub.notifyMidi({i % 2 == 0, p * 25 + i});
        });
    producers.clear();

    ASSERT_TRUE(testsupport::waitUntil([&] { return first.frames().size() == 100 && second.frames().size() == 100; }));
    EXPECT_EQ(first.frames(), second.frames());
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
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};
    for (std::size_t i = 0; i < platform::tasks::poolSize(); ++i)
        busy.launch([&] {
            ++holding;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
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

TEST_F(Channels, AFailedMidiSendNamesTheFailureAndTheSessionLeaves) {
    hub.midiListeners.add(std::make_shared<ClosedSession>());
    hub.notifyMidi({true, 60});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 0; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !logLines("MIDI-WS").empty(); }));
    EXPECT_EQ(logLines("MIDI-WS"), std::vector<std::string>{"send failed: std::runtime_error: session closed"});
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

namespace {

// The tree of a hub holding every element's initial value.
const std::string DEFAULT_TREE =
    R"({"collection":{},"sequences":{},"lastTen":{},"primitivesCatalogue":{},"effectsCatalogue":{},)"
    R"("transformationsCatalogue":{},"voiceSnapshots":[],"treeBuilderMacros":{},)"
    R"("controlMapping":{"mappings":[],"peers":[],"masterAddress":null},)"
    R"("cursorState":{"cursoredVoiceIndex":0,"cursoredInstrumentId":null,"cursoredSequenceId":null,)"
    R"("cursoredPeerIndex":0,"armState":"IDLE","cursoredMixVoiceIndex":0,"cursoredMixId":null,)"
    R"("keyboardAsMidi":false,"guidanceMessage":null},)"
    R"("bankState":{"instrumentBank":{},"sequenceBank":{},"mixBank":{},"macroBank":{}},)"
    R"("learnedTrigger":null,)"
    R"("generatorConfiguration":{"voiceIndex":0,"meanDepth":4,"wobble":0.5,"womp":0.5,"attackMin":10.0,)"
    R"("attackMax":500.0,"decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,)"
    R"("releaseMax":2000.0,"neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
    R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]},"loadingRandom":false},)"
    R"("mixes":{},"mixVoices":[]})";

// The real server with the hub's elements at their initial values; whatever
// the hub held before comes back afterwards.
// Pushes here come in bursts far faster than a client reads; what is looked
// at is their order, so the bound on a client's unsent frames is out of reach.
class TreeChannel : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0, {.webSocketUnsentFrames = 100000}};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    std::optional<testsupport::HubState> state;

    void SetUp() override {
        engine.start();      // seeds the hub from the stores
        hub.awaitPushes();   // whose pushes are out before any client joins
        state.emplace(hub);  // then every element at its initial value until the test ends
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.listeners.size() == 0; }));
    }
};

}  // namespace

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
        ASSERT_TRUE(capture.waitForLines(7));  // down to one session
        EXPECT_EQ(a.frames().size(), 1u);
    }
    ASSERT_TRUE(capture.waitForLines(8));
    const auto lines = capture.finish();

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

TEST_F(TreeChannel, ServerTreeRouteAnswersTheTreeAndPushesNothing) {
    testsupport::ChannelReader client(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));

    const auto reply = testsupport::httpRequest(server.port(), "GET", "/serverTree", R"({"ignored":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"serverTree":)" + DEFAULT_TREE + R"(,"error":null})");

    // A push the route had made would come before this one.
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = 7;
    hub.generatorConfiguration.set(configuration);
    hub.notify();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return client.frames().back().find(R"("meanDepth":7,)") != std::string::npos; }));
    EXPECT_EQ(client.frames().size(), 2u);
}

// A push re-encodes only the elements replaced since the last one; every
// frame is still the whole tree as it stands.
TEST_F(TreeChannel, EveryPushIsTheWholeTreeAsItStands) {
    testsupport::ChannelReader client(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == 1; }));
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
    push();  // nothing replaced
    hub.lastTen.set(api::tree::LastTen{});
    push();

    ASSERT_TRUE(testsupport::waitUntil([&] { return client.frames().size() == expected.size(); }));
    EXPECT_EQ(client.frames(), expected);
    EXPECT_NE(expected[1], expected[2]);
    EXPECT_NE(expected[2].find(R"("lastTen":{},)"), std::string::npos);
    EXPECT_NE(expected[3].find(R"("lastTen":{"r":{"id":"r","name":"Recent",)"), std::string::npos);
    EXPECT_EQ(expected[5], expected[2]);
}

TEST_F(TreeChannel, ADeadSessionGetsOneFailedLineAndIsPruned) {
    testsupport::ChannelReader live(server.port(), "/ws");
    ASSERT_TRUE(testsupport::waitUntil([&] { return live.frames().size() == 1; }));
    hub.listeners.add(std::make_shared<ClosedSession>());

    testsupport::StdoutCapture capture;
    hub.notify();
    hub.awaitPushes();
    hub.notify();  // the dead session is gone: nothing more to say
    hub.awaitPushes();
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{
                                    "[VANTRO] ws notify send failed: runtime_error: session closed",
                                    "[VANTRO] ws notify pruned 1 dead session(s)",
                                }));
    EXPECT_EQ(hub.listeners.size(), 1u);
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
                const std::lock_guard lock(store);
                auto configuration = api::tree::GeneratorConfiguration::makeDefault();
                configuration.meanDepth = ++depth;
                hub.generatorConfiguration.set(configuration);
                hub.notify();
            }
        });
    writers.clear();

    struct Depth {
        std::int32_t meanDepth = 0;
        static constexpr auto fields() { return std::tuple{codec::json::field("meanDepth", &Depth::meanDepth)}; }
    };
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
        ASSERT_TRUE(testsupport::waitUntil([&] { return depthOf(client->frames().back()) == 1200; }));
        const auto frames = client->frames();
        EXPECT_LE(frames.size(), 201u);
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
    ASSERT_TRUE(testsupport::waitUntil([&] { return !hub.learnedTrigger.get()->has_value(); }));

    // The next push, from any writer, is the first since the trigger's, and carries null.
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = 6;
    hub.generatorConfiguration.set(configuration);
    hub.notify();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return client.frames().back().find(R"("meanDepth":6,)") != std::string::npos; }));
    const auto frames = client.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[2].find(R"("learnedTrigger":null,)"), std::string::npos);
}
