/*
 * Exercises parseWebSocketUrl and WebSocketClient::runSession over loopback, against the program's
 * own server and against peers that misbehave. runSession blocks its caller for the whole session
 * and calls the handlers meanwhile, so a stop has to come from another thread. Its result tells
 * whether the peer closed, the connection was lost or the caller cancelled, while a failure to
 * open is thrown as WebSocketClientError. Where a lost stop could leave a session open for good,
 * the test waits for a bounded time and then takes the peer away.
 */
#include "platform/WebSocketClient.hpp"

#include "platform/http/HttpServer.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/MasterEndpoint.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/UnrulyMaster.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace web = platform::http;
using EndReason = WebSocketClient::EndReason;

TEST(WebSocketUrl, ParsesWsAddressesOnly) {
    struct Case {
        const char* url;
        std::optional<WebSocketAddress> expected;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:8080/peer/feed", WebSocketAddress{"127.0.0.1", 8080, "/peer/feed"}},
        {"ws://studio-2.local/feed?who=me", WebSocketAddress{"studio-2.local", 80, "/feed?who=me"}},
        {"WS://Host:1", WebSocketAddress{"Host", 1, "/"}},
        {"ws://host?x=1", WebSocketAddress{"host", 80, "/?x=1"}},
        {"ws://[::1]:9000/a", WebSocketAddress{"::1", 9000, "/a"}},
        {"ws://[fe80::1]", WebSocketAddress{"fe80::1", 80, "/"}},
        {"ws://h:65535/", WebSocketAddress{"h", 65535, "/"}},
        {"wss://host/feed", std::nullopt},
        {"http://host/feed", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ws://", std::nullopt},
        {"ws:///path", std::nullopt},
        {"ws://host:/x", std::nullopt},
        {"ws://host:0/x", std::nullopt},
        {"ws://host:65536/x", std::nullopt},
        {"ws://host:80a/x", std::nullopt},
        {"ws://user@host/x", std::nullopt},
        {"ws://host/a b", std::nullopt},
        {"ws://host/a\r\nX-Evil: 1", std::nullopt},
        {"ws://host/feed#frag", std::nullopt},
        {"ws://[::1/x", std::nullopt},
        {"ws://[]:80/x", std::nullopt},
        {"ws://[::1]x/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<WebSocketAddress> parsed = parseWebSocketUrl(c.url);
        // This must be an ASSERT: the lines below dereference both optionals, and after a mismatch
        // one of them would be empty.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.expected->host);
        EXPECT_EQ(parsed->port, c.expected->port);
        EXPECT_EQ(parsed->target, c.expected->target);
    }
}

// Runs a real server with one route for each behaviour the tests need. Passing port 0 lets the
// system choose a free port, which url() reads back from server_, so url() must not be called once
// a test has reset the server.
class WebSocketClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        web::ServerOptions options;
        options.threads = 4;
        options.webSocketUnsentFrames = 1000;  // the feed queues all its frames before any can go out
        server_ = std::make_unique<web::Server>(
            "127.0.0.1", 0,
            [this](web::Server& s) {
                // Sends "frame 0" .. "frame n-1", then closes.
                s.webSocket("/feed/{n}", web::WebSocketHandlers{
                                             [](const std::shared_ptr<web::WebSocketSession>& session) {
                                                 // std::stoi throws on text that is not a number, so
                                                 // tests must put digits in the path.
                                                 const int n =
                                                     std::stoi(std::string(session->upgradeRequest().pathParam("n")));
                                                 for (int i = 0; i < n; ++i)
                                                     session->sendText("frame " + std::to_string(i));
                                                 // The close is requested while frames may still be
                                                 // queued; the client is expected to get all of them
                                                 // before it sees the peer close.
                                                 session->close();
                                             },
                                             {},
                                             {},
                                             {}});
                // A message at the limit, then one a byte over it.
                s.webSocket("/big", web::WebSocketHandlers{[](const std::shared_ptr<web::WebSocketSession>& session) {
                                                               // 64u << 10 is 65536 bytes, so the second message
                                                               // has 65537. The "after" frame shows whether the
                                                               // client reads on past the message that is too long.
                                                               session->sendText(std::string(64u << 10, 'a'));
                                                               session->sendText(std::string((64u << 10) + 1, 'b'));
                                                               session->sendText("after");
                                                           },
                                                           {},
                                                           {},
                                                           {}});
                // Stays open and quiet; tells the test when it ends.
                s.webSocket("/quiet", web::WebSocketHandlers{
                                          [this](const std::shared_ptr<web::WebSocketSession>&) { ++quietOpened_; },
                                          {},
                                          [this](const std::shared_ptr<web::WebSocketSession>&) { ++quietClosed_; },
                                          {}});
            },
            options);
        server_->start(false);
    }

    std::string url(const std::string& path) const {
        return "ws://127.0.0.1:" + std::to_string(server_->port()) + path;
    }

    // Atomic because the server's handlers change the counters while the test thread polls them.
    std::atomic<int> quietOpened_{0};
    std::atomic<int> quietClosed_{0};
    std::unique_ptr<web::Server> server_;  // last: its handlers count into the members above
};

TEST_F(WebSocketClientTest, ReadsFramesInOrderUntilThePeerCloses) {
    const WebSocketClient client;
    std::vector<std::string> frames;
    int opens = 0;
    // Starts at a value other than 0, so that the check for 0 passes only if onOpen ran, and ran
    // before the first frame was delivered.
    std::size_t framesAtOpen = 99;
    const auto end =
        client.runSession(url("/feed/200"), {.onOpen =
                                                 [&] {
                                                     ++opens;
                                                     framesAtOpen = frames.size();
                                                 },
                                             .onText = [&](std::string_view t) { frames.emplace_back(t); }});
    EXPECT_EQ(end.reason, EndReason::PeerClosed) << end.detail;
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(framesAtOpen, 0u);
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) expected.push_back("frame " + std::to_string(i));
    EXPECT_EQ(frames, expected);

    // The same client serves the next session, as a reconnecting follower needs.
    frames.clear();
    EXPECT_EQ(client.runSession(url("/feed/1"), {.onText = [&](std::string_view t) { frames.emplace_back(t); }}).reason,
              EndReason::PeerClosed);
    EXPECT_EQ(frames, std::vector<std::string>{"frame 0"});
}

TEST_F(WebSocketClientTest, SessionEndsWhenTheServerStops) {
    const WebSocketClient client;
    auto session = std::async(std::launch::async, [&] { return client.runSession(url("/quiet"), {}); });
    // The session must be open before the server goes, since a failure while opening would throw
    // instead of returning PeerClosed. The wait also ensures that url(), which is called on the
    // other thread, is done with server_ before the reset.
    ASSERT_TRUE(testsupport::waitUntil([&] { return quietOpened_ == 1; }));
    server_.reset();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(session.get().reason, EndReason::PeerClosed);
}

TEST_F(WebSocketClientTest, MessageOverTheLimitEndsTheSession) {
    const WebSocketClient client;
    std::vector<std::size_t> sizes;
    const auto end = client.runSession(url("/big"), {.onText = [&](std::string_view t) { sizes.push_back(t.size()); }});
    EXPECT_EQ(end.reason, EndReason::ConnectionLost) << end.detail;
    // The limit is inclusive: the message of 65536 bytes is delivered, the one of 65537 is not,
    // and nothing after it reaches the handler.
    EXPECT_EQ(sizes, std::vector<std::size_t>{64u << 10});
}

TEST_F(WebSocketClientTest, FailuresToOpenThrow) {
    const WebSocketClient client;
    const std::string closed = "ws://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/feed/1";
    const std::string http = "http://127.0.0.1:" + std::to_string(server_->port()) + "/feed/1";
    // Four different ways to fail: a port where nobody listens, a scheme the parser refuses, a
    // path the server has no route for, and a host name under the reserved domain "invalid", which
    // does not resolve.
    for (const std::string& target : {closed, http, url("/no/such/feed"), std::string("ws://no-such-peer.invalid/x")}) {
        SCOPED_TRACE(target);
        int opens = 0;
        EXPECT_THROW(client.runSession(target, {.onOpen = [&] { ++opens; }}), WebSocketClientError);
        EXPECT_EQ(opens, 0);
    }
}

TEST_F(WebSocketClientTest, SilentPeerCannotHoldTheHandshake) {
    testsupport::SilentServer silent;
    const WebSocketClient client(WebSocketClient::Options{.handshakeTimeout = 200ms});
    EXPECT_THROW(client.runSession("ws://127.0.0.1:" + std::to_string(silent.port()) + "/feed", {}),
                 WebSocketClientError);
    // An accepted connection shows that the client got past the connect, so it was the handshake
    // that ran out of time.
    EXPECT_GE(silent.accepted(), 1);
}

TEST_F(WebSocketClientTest, StopEndsAnOpenSessionWithAClose) {
    const WebSocketClient client;
    std::stop_source stop;
    std::thread stopper;
    // The stop comes from a thread of its own because request_stop runs the registered stop
    // callbacks on the thread that calls it, and here that should not be the one inside onOpen.
    const auto end = client.runSession(
        url("/quiet"), {.onOpen = [&] { stopper = std::thread([&] { stop.request_stop(); }); }}, stop.get_token());
    // If onOpen never ran there is no thread to join, and joining an empty std::thread throws.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(end.reason, EndReason::Cancelled);
    // Polled because the server notices the end of the session on its own threads, possibly after
    // runSession has returned.
    EXPECT_TRUE(testsupport::waitUntil([&] { return quietClosed_ == 1; }));
}

TEST_F(WebSocketClientTest, StopEndsASessionThatIsStillOpening) {
    testsupport::SilentServer silent;
    // Both timeouts are long so that the stop, and not a timeout, ends the attempt. A timeout
    // would throw and fail the check below.
    const WebSocketClient client(WebSocketClient::Options{.connectTimeout = 30s, .handshakeTimeout = 30s});
    std::stop_source stop;
    std::thread stopper([&] {
        // Once the connection is accepted the client is waiting for a handshake answer that does
        // not come. The result of the wait is ignored on purpose: the stop must be requested
        // either way, or runSession would go on until its timeout.
        testsupport::waitUntil([&] { return silent.accepted() >= 1; });
        stop.request_stop();
    });
    // Starts with a reason the test does not expect, so a skipped assignment cannot pass for
    // Cancelled.
    WebSocketClient::SessionEnd end{EndReason::ConnectionLost, {}};
    EXPECT_NO_THROW(
        end = client.runSession("ws://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, stop.get_token()));
    stopper.join();
    EXPECT_EQ(end.reason, EndReason::Cancelled);
}

// The stop lands at a different moment of each session's opening (each
// microsecond of its first 300, three times over): during the name look-up,
// the connect or the handshake, or just after one of them has completed.
// Every session ends Cancelled; one that missed its stop stays open, so the
// server is stopped to end it and the test fails instead of hanging.
TEST_F(WebSocketClientTest, AStopAtAnyMomentOfTheOpeningEndsTheSession) {
    const WebSocketClient client;
    for (int round = 0; round < 900; ++round) {
        SCOPED_TRACE(round);
        std::stop_source stop;
        auto session =
            std::async(std::launch::async, [&] { return client.runSession(url("/quiet"), {}, stop.get_token()); });
        // The remainder picks the delay in microseconds: round 650 waits 650 % 300 = 50.
        const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 300);
        // Spins instead of sleeping, because a sleep can overshoot by far more than the one
        // microsecond between neighbouring rounds.
        while (std::chrono::steady_clock::now() < at) {}
        stop.request_stop();
        if (session.wait_for(60s) != std::future_status::ready) {
            // Taking the server away ends the session. Without this the test could not even
            // return, since the destructor of a future from std::async waits for its task.
            server_.reset();
            session.wait();
            FAIL() << "the stop was lost: the session opened and stayed open";
        }
        WebSocketClient::SessionEnd end{EndReason::ConnectionLost, {}};
        ASSERT_NO_THROW(end = session.get());
        ASSERT_EQ(end.reason, EndReason::Cancelled) << end.detail;
    }
    // Compares the two counters instead of a fixed number, because timing decides how many
    // sessions got as far as the server. Each one that opened there must also have closed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return quietClosed_ == quietOpened_; }));
}

TEST_F(WebSocketClientTest, StopRequestedBeforehandConnectsToNothing) {
    const WebSocketClient client;
    std::stop_source stop;
    stop.request_stop();
    const auto end = client.runSession(url("/quiet"), {}, stop.get_token());
    EXPECT_EQ(end.reason, EndReason::Cancelled);
    // A stop requested before the call is an ordinary Cancelled result, not an exception, and the
    // server never sees a session.
    EXPECT_EQ(quietOpened_, 0);
}

TEST_F(WebSocketClientTest, HandlerExceptionPropagatesAndDropsTheConnection) {
    const WebSocketClient client;
    std::vector<std::string> frames;
    // The exception must leave runSession with its own type, not wrapped in WebSocketClientError.
    // The handler stores a frame before it throws, so "frame 1" is in the list, while the three
    // frames after it are never delivered.
    EXPECT_THROW(client.runSession(url("/feed/5"), {.onText =
                                                        [&](std::string_view t) {
                                                            frames.emplace_back(t);
                                                            if (t == "frame 1") throw std::logic_error("bad frame");
                                                        }}),
                 std::logic_error);
    EXPECT_EQ(frames, (std::vector<std::string>{"frame 0", "frame 1"}));
}

// A peer that completed the handshake and then vanished: it never reads, so
// it never answers the client's pings.
TEST(WebSocketClientIdle, VanishedPeerIsDroppedByTheIdleTimeout) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context ioc;
    // The acceptor listens before the peer thread starts, so the client can connect even if that
    // thread has not reached accept() yet.
    net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::promise<void> done;
    std::thread peer([&] {
        websocket::stream<net::ip::tcp::socket> ws(acceptor.accept());
        ws.accept();
        ws.text(true);
        ws.write(net::buffer(std::string("hello")));
        // Keeps the socket open without reading from it until the client's session is over. If the
        // socket closed earlier, the closed connection would end the session and not the idle
        // timeout.
        done.get_future().wait_for(30s);
    });
    const WebSocketClient client(WebSocketClient::Options{.idleTimeout = 300ms});
    std::vector<std::string> frames;
    const auto end = client.runSession("ws://127.0.0.1:" + std::to_string(port) + "/",
                                       {.onText = [&](std::string_view t) { frames.emplace_back(t); }});
    done.set_value();
    peer.join();
    EXPECT_EQ(end.reason, EndReason::ConnectionLost) << end.detail;
    EXPECT_EQ(frames, std::vector<std::string>{"hello"});
}

// A peer that never answers the close frame, silent or keeping a frame coming
// a byte at a time (each byte renews the stream's own closing timer): after a
// stop the session still ends, at the close deadline. One that missed it is
// ended by the peer's going, so the test fails instead of hanging.
TEST(WebSocketClientClose, AStopEndsTheSessionWhateverThePeerDoes) {
    using Manner = testsupport::UnrulyMaster::Manner;
    for (const Manner manner : {Manner::Silent, Manner::Trickling}) {
        SCOPED_TRACE(manner == Manner::Silent ? "silent" : "trickling");
        // Held in an optional so that the peer can be destroyed in the middle of the test, which
        // ends a session that missed its deadline.
        std::optional<testsupport::UnrulyMaster> peer(std::in_place, manner);
        // With the handshake timeout at ten minutes, only the close deadline of 200 ms can end the
        // session within the 60 s wait below.
        const WebSocketClient client(WebSocketClient::Options{.handshakeTimeout = 10min, .closeTimeout = 200ms});
        std::stop_source stop;
        std::atomic<bool> opened{false};
        // The address is copied into the lambda before the task starts, so the other thread never
        // touches peer, which may be reset while it runs.
        auto session = std::async(std::launch::async, [&, url = peer->wsUrl()] {
            return client.runSession(url, {.onOpen = [&] { opened = true; }}, stop.get_token());
        });
        // An EXPECT, so that a failure still goes on to the stop request. Returning here would
        // block in the future's destructor with the session still running.
        EXPECT_TRUE(testsupport::waitUntil([&] { return opened.load(); }));
        stop.request_stop();
        if (session.wait_for(60s) != std::future_status::ready) {
            peer.reset();
            session.wait();
            ADD_FAILURE() << "the session outlived its close deadline";
            // Goes on to the other manner, so one run reports on both.
            continue;
        }
        WebSocketClient::SessionEnd end{EndReason::ConnectionLost, {}};
        ASSERT_NO_THROW(end = session.get());
        EXPECT_EQ(end.reason, EndReason::Cancelled) << end.detail;
    }
}

// The server's own sessions (a master's "/ws/midi" of this build) answer the
// close frame: with the close deadline far off, a stop still ends the session
// at once. One left unanswered is ended by the server's going.
TEST(WebSocketClientClose, TheServersOwnSessionAnswersTheCloseFrame) {
    std::optional<testsupport::MasterEndpoint> master(std::in_place);
    // Both deadlines lie far beyond the 60 s wait, so a session that ends in time was ended by the
    // server's answer and not by the client giving up.
    const WebSocketClient client(WebSocketClient::Options{.handshakeTimeout = 10min, .closeTimeout = 10min});
    std::stop_source stop;
    std::atomic<bool> opened{false};
    auto session = std::async(std::launch::async, [&, url = master->wsUrl()] {
        return client.runSession(url, {.onOpen = [&] { opened = true; }}, stop.get_token());
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return opened.load(); }));
    stop.request_stop();
    if (session.wait_for(60s) != std::future_status::ready) {
        master.reset();
        session.wait();
        FAIL() << "the close frame was not answered";
    }
    WebSocketClient::SessionEnd end{EndReason::ConnectionLost, {}};
    // get() rethrows whatever left runSession on the other thread, so an exception is reported
    // here as a failure of this check.
    ASSERT_NO_THROW(end = session.get());
    EXPECT_EQ(end.reason, EndReason::Cancelled) << end.detail;
}

}  // namespace
}  // namespace platform
