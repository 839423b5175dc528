#include "platform/http/HttpServer.hpp"

#include "platform/Tasks.hpp"
#include "platform/http/RequestGuard.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/RawHttpClient.hpp"
#include "support/StalledHttpReader.hpp"
#include "support/StalledWebSocketClient.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Only guards against a hang; never a speed check.
constexpr auto kPatience = 20s;
// Far more than the kernel buffers of a reader that stopped reading.
constexpr std::size_t kBigAnswer = 16u << 20;

// Over the small answers' size, under the connection shares the tests set.
constexpr std::size_t kMediumAnswer = 4u << 20;

using HttpResponse = bhttp::response<bhttp::string_body>;

// Stands for the client built into the executable: bytes that outlive every server.
std::string_view embeddedBytes() {
    static const std::string bytes(kBigAnswer, 'e');
    return bytes;
}

// Opened once by the test; handlers wait for it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Thread-safe list of events the server side reports to the test.
class Events {
public:
    void push(std::string e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kPatience, [&] { return !events_.empty(); })) return "<timeout>";
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

class Client {
public:
    explicit Client(uint16_t port) : port_(port), socket_(ioc_) {
        socket_.connect({net::ip::make_address("127.0.0.1"), port});
    }

    bhttp::request<bhttp::string_body> request(bhttp::verb verb, std::string target, std::string body = {}) const {
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
        req.body() = std::move(body);
        req.prepare_payload();
        return req;
    }

    HttpResponse send(const bhttp::request<bhttp::string_body>& req) {
        bhttp::write(socket_, req);
        return receive();
    }
    HttpResponse get(std::string target) { return send(request(bhttp::verb::get, std::move(target))); }

    HttpResponse receive() {
        HttpResponse res;
        bhttp::read(socket_, buffer_, res);
        return res;
    }

    tcp::socket& socket() { return socket_; }

private:
    uint16_t port_;
    net::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

std::string joined(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += k + "=" + v + ";";
    return out;
}

class HttpServerTest : public ::testing::Test {
protected:
    void startServer(ServerOptions options = {}) {
        if (options.threads == 0) options.threads = 4;
        server_ = std::make_unique<Server>(
            "127.0.0.1", 0, [this](Server& s) { registerRoutes(s); }, options);
        server_->start(false);
    }
    void SetUp() override { startServer(); }
    void TearDown() override { server_.reset(); }

    void registerRoutes(Server& s) {
        const Handler echo = [this](const Request& req) {
            ++handlerRuns_;
            Response res = Response::bytes(req.body, "application/octet-stream");
            res.headers.emplace_back("X-Seen", std::string(req.header("x-test").value_or("<none>")));
            res.headers.emplace_back("X-Remote", req.remoteHost);
            return res;
        };
        s.route(Method::POST, "/echo", echo);
        s.route(Method::POST, "/echo-medium", echo, BodySize::Medium);
        s.route(Method::POST, "/echo-large", echo, BodySize::Large);
        s.route(Method::GET, "/items/{id}/files/{rest...}", [](const Request& req) {
            return Response::text(std::string(req.pathParam("id")) + "|" + std::string(req.pathParam("rest")) + "|" +
                                  joined(req.query) + "|" + req.path);
        });
        s.route(Method::GET, "/items/fixed/files/{rest...}", [](const Request&) { return Response::text("fixed"); });
        s.route(Method::GET, "/throw/http", [](const Request&) -> Response { throw HttpError(400); });
        s.route(Method::GET, "/throw/runtime", [](const Request&) -> Response {
            throw std::runtime_error("handler failure (expected in this test)");
        });
        s.route(Method::GET, "/go", [](const Request&) { return Response::redirect("/items/1/files/x", 303); });
        s.route(Method::GET, "/hello", [](const Request&) { return Response::text("hello"); });
        s.route(Method::GET, "/block", [this](const Request&) {
            const bool released = release_.get_future().wait_for(kPatience) == std::future_status::ready;
            return Response::text(released ? "released" : "stuck");
        });
        s.route(Method::GET, "/release", [this](const Request&) {
            release_.set_value();
            return Response::text("ok");
        });
        s.route(Method::GET, "/big", [](const Request&) {
            return Response::bytes(std::string(kBigAnswer, 'b'), "application/octet-stream");
        });
        s.route(Method::GET, "/medium", [](const Request&) {
            return Response::bytes(std::string(kMediumAnswer, 'm'), "application/octet-stream");
        });
        s.route(Method::GET, "/embedded",
                [](const Request&) { return Response::embedded(embeddedBytes(), "application/octet-stream"); });
        s.route(Method::GET, "/hold", [this](const Request&) {
            events_.push("held");
            const bool released = held_.wait_for(kPatience) == std::future_status::ready;
            return Response::text(released ? "let go" : "stuck");
        });
        // The same work off the I/O threads.
        s.route(Method::POST, "/long/echo", echo, BodySize::Standard, Work::Long);
        s.route(
            Method::GET, "/long/hello", [](const Request&) { return Response::text("hello"); }, BodySize::Standard,
            Work::Long);
        s.route(
            Method::GET, "/long/throw/http", [](const Request&) -> Response { throw HttpError(400); },
            BodySize::Standard, Work::Long);
        s.route(
            Method::GET, "/long/throw/runtime",
            [](const Request&) -> Response { throw std::runtime_error("handler failure (expected in this test)"); },
            BodySize::Standard, Work::Long);
        s.route(
            Method::GET, "/long/wait",
            [this](const Request&) {
                const int now = ++longRunning_;
                for (int seen = longMostAtOnce_; seen < now && !longMostAtOnce_.compare_exchange_weak(seen, now);) {}
                events_.push("long started");
                const bool opened = gate_.wait();
                --longRunning_;
                events_.push("long returned");
                return Response::text(opened ? "released" : "stuck");
            },
            BodySize::Standard, Work::Long);
        // An answer that would take longer to make than the stop's grace: made until abandoned.
        s.route(
            Method::GET, "/long/until-abandoned",
            [this](const Request& req) {
                events_.push("long started");
                for (auto waited = 0ms; waited < kPatience && !req.abandoned.stop_requested(); waited += 5ms)
                    std::this_thread::sleep_for(5ms);
                events_.push(req.abandoned.stop_requested() ? "long abandoned" : "long never abandoned");
                return Response::text("made all the same");
            },
            BodySize::Standard, Work::Long);
        s.webSocket(
            "/ws/{room}",
            WebSocketHandlers{
                [this](const std::shared_ptr<WebSocketSession>& session) {
                    {
                        std::lock_guard lock(sessionMutex_);
                        session_ = session;
                    }
                    session->sendText("hello " + std::string(session->upgradeRequest().pathParam("room")));
                    events_.push("open");
                },
                [this](const std::shared_ptr<WebSocketSession>& session, std::string_view text) {
                    events_.push("text:" + std::string(text));
                    if (text == "echo me") session->sendText("echo:" + std::string(text));
                },
                [this](const std::shared_ptr<WebSocketSession>& session) {
                    events_.push(std::string("close:") + (session->isOpen() ? "open" : "closed"));
                },
                [this](const std::shared_ptr<WebSocketSession>&, const std::exception&) { events_.push("error"); },
            });
    }

    std::shared_ptr<WebSocketSession> session() {
        std::lock_guard lock(sessionMutex_);
        return session_;
    }

    uint16_t port() const { return server_->port(); }

    std::unique_ptr<Server> server_;
    std::atomic<int> handlerRuns_{0};
    std::promise<void> release_;
    std::promise<void> hold_;
    std::shared_future<void> held_ = hold_.get_future().share();
    Gate gate_;
    std::atomic<int> longRunning_{0};
    std::atomic<int> longMostAtOnce_{0};
    Events events_;
    std::mutex sessionMutex_;
    std::shared_ptr<WebSocketSession> session_;
};

TEST_F(HttpServerTest, ItsSocketsAreClosedInProgramsTheProcessStarts) {
    Client client(port());
    ASSERT_EQ(client.get("/hello").body(), "hello");
    int serverSockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
            ntohs(address.sin_port) != port())
            continue;
        ++serverSockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
    }
    EXPECT_EQ(serverSockets, 2);  // the listener and the accepted connection
}

TEST_F(HttpServerTest, PostEchoesBodyAndSeesHeadersAndRemoteHost) {
    Client client(port());
    const std::string body("binary\0body\xff", 12);
    auto req = client.request(bhttp::verb::post, "/echo", body);
    req.set("X-Test", "hello");
    const HttpResponse res = client.send(req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), body);
    EXPECT_EQ(res[bhttp::field::content_type], "application/octet-stream");
    EXPECT_EQ(res[bhttp::field::content_length], "12");
    EXPECT_EQ(res["X-Seen"], "hello");
    EXPECT_EQ(res["X-Remote"], "127.0.0.1");
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    Client client(port());
    for (int i = 0; i < 3; ++i) {
        const HttpResponse res = client.send(client.request(bhttp::verb::post, "/echo", "n" + std::to_string(i)));
        EXPECT_EQ(res.body(), "n" + std::to_string(i));
        EXPECT_TRUE(res.keep_alive());
    }
    // An empty body still carries its length, so the connection stays usable.
    const HttpResponse res = client.send(client.request(bhttp::verb::post, "/echo"));
    EXPECT_EQ(res[bhttp::field::content_length], "0");
    // Well past the standard limit, on a route that takes large bodies.
    std::string big(3u << 20, 'z');
    big[12345] = '\n';
    EXPECT_EQ(client.send(client.request(bhttp::verb::post, "/echo-large", big)).body(), big);
    EXPECT_EQ(client.get("/hello").body(), "hello");
}

TEST_F(HttpServerTest, PathAndQueryParameters) {
    Client client(port());
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/items/42/files/a/b%20c?q=x+y&z=%26&flag", 200, "42|a/b c|q=x y;z=&;flag=;|/items/42/files/a/b c"},
        {"/items/a%2Fb/files/", 200, "a/b|||/items/a/b/files/"},
        {"/items/fixed/files/x", 200, "fixed"},
        {"/items/42/files", 404, ""},
        {"/nothing/here", 404, ""},
        {"/items/42/files/x?bad=%zz", 400, ""},
        {"/items/%G0/files/x", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse res = client.get(c.target);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
}

TEST_F(HttpServerTest, WrongMethodGets405AndHeadUsesGetWithoutBody) {
    Client client(port());
    const HttpResponse wrong = client.send(client.request(bhttp::verb::post, "/hello"));
    EXPECT_EQ(wrong.result_int(), 405u);
    EXPECT_EQ(wrong[bhttp::field::allow], "GET, HEAD");
    EXPECT_TRUE(wrong.body().empty());

    bhttp::write(client.socket(), client.request(bhttp::verb::head, "/hello"));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(true);  // a HEAD answer has no body whatever Content-Length says
    beast::flat_buffer buffer;
    bhttp::read(client.socket(), buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_EQ(parser.get()[bhttp::field::content_length], "5");
    // The next answer on the connection starts right after the header.
    EXPECT_EQ(client.get("/hello").body(), "hello");
}

TEST_F(HttpServerTest, HandlerExceptionsBecomeEmptyErrorResponses) {
    Client client(port());
    const std::vector<std::pair<std::string, unsigned>> cases = {{"/throw/http", 400}, {"/throw/runtime", 500}};
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        const HttpResponse res = client.get(target);
        EXPECT_EQ(res.result_int(), status);
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res[bhttp::field::content_length], "0");
    }
    EXPECT_EQ(client.get("/hello").body(), "hello");  // the connection survived
}

TEST_F(HttpServerTest, EachRouteTakesBodiesUpToItsOwnLimit) {
    server_.reset();
    startServer(ServerOptions{.bodyLimit = 1024, .mediumBodyLimit = 2048, .largeBodyLimit = 4096});
    struct Case {
        std::string target;
        std::size_t size;
        bool chunked;  // no Content-Length: the limit applies as the chunks arrive
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"/echo", 1024, false, 200},        {"/echo", 1025, false, 413},       {"/echo", 1025, true, 413},
        {"/echo-medium", 2048, false, 200}, {"/echo-medium", 2048, true, 200}, {"/echo-medium", 2049, false, 413},
        {"/echo-medium", 2049, true, 413},  {"/echo-large", 4096, false, 200}, {"/echo-large", 4096, true, 200},
        {"/echo-large", 4097, false, 413},  {"/echo-large", 4097, true, 413},  {"/no-route", 1025, false, 413},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        Client client(port());
        auto req = client.request(bhttp::verb::post, c.target, std::string(c.size, 'a'));
        if (c.chunked) req.chunked(true);
        const HttpResponse res = client.send(req);
        EXPECT_EQ(res.result_int(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body().size(), c.size);
            ++accepted;
        }
    }
    EXPECT_EQ(handlerRuns_, accepted);  // a refused body never reaches its handler
}

TEST_F(HttpServerTest, MalformedRequestGets400AndTheConnectionCloses) {
    Client client(port());
    net::write(client.socket(), net::buffer(std::string("GET no-version\r\n\r\n")));
    const HttpResponse res = client.receive();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_FALSE(res.keep_alive());
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
    Client client(port());
    auto req = client.request(bhttp::verb::post, "/echo", "later");
    req.set(bhttp::field::expect, "100-continue");
    bhttp::request_serializer<bhttp::string_body> serializer(req);
    bhttp::write_header(client.socket(), serializer);
    EXPECT_EQ(client.receive().result_int(), 100u);
    bhttp::write(client.socket(), serializer);
    EXPECT_EQ(client.receive().body(), "later");
}

TEST_F(HttpServerTest, RedirectSetsLocation) {
    Client client(port());
    const HttpResponse res = client.get("/go");
    EXPECT_EQ(res.result_int(), 303u);
    EXPECT_EQ(res[bhttp::field::location], "/items/1/files/x");
}

TEST_F(HttpServerTest, CrossOriginRequestsAreRefused) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port());
    struct Case {
        std::optional<std::string> origin;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200}, {self, 200}, {"http://evil.example", 403}, {"null", 403}, {self + "0", 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("<none>"));
        Client client(port());  // a refused body is left unread, which ends the connection
        auto req = client.request(bhttp::verb::post, "/echo", "x");
        if (c.origin) req.set(bhttp::field::origin, *c.origin);
        const HttpResponse res = client.send(req);
        EXPECT_EQ(res.result_int(), c.status);
        if (c.status == 403) {
            EXPECT_TRUE(res.body().empty());
        }
    }
    EXPECT_EQ(handlerRuns_, 2);
}

TEST_F(HttpServerTest, ForeignHostNamesAreRefused) {
    const std::string p = ":" + std::to_string(port());
    struct Case {
        std::optional<std::string> host;
        unsigned status;
    };
    std::vector<Case> cases = {
        {"evil.example", 403},  {"evil.example" + p, 403}, {"localhost" + p, 200},
        {"127.0.0.1" + p, 200}, {"[::1]" + p, 200},        {std::nullopt, 200},
    };
    if (const std::string name = localHostName(); !name.empty()) cases.push_back({name + p, 200});
    Client client(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<none>"));
        auto req = client.request(bhttp::verb::get, "/hello");
        if (c.host)
            req.set(bhttp::field::host, *c.host);
        else
            req.erase(bhttp::field::host);
        EXPECT_EQ(client.send(req).result_int(), c.status);
    }
    // A peer's POST may name this machine as it likes: a browser's would carry Origin.
    auto post = client.request(bhttp::verb::post, "/echo", "x");
    post.set(bhttp::field::host, "pi.local" + p);
    EXPECT_EQ(client.send(post).result_int(), 200u);
}

// Sends a header block alone and returns the status line of the answer, or "" when
// none comes before the server closes or the patience runs out.
std::string statusForHeaderBlock(uint16_t port, const std::string& head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        if (fd >= 0) ::close(fd);
        return "<no connection>";
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (received.find("\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received.substr(0, received.find("\r\n"));
}

TEST_F(HttpServerTest, RefusalsComeFromTheHeaderBlockBeforeAnyBody) {
    const std::string self = "127.0.0.1:" + std::to_string(port());
    struct Case {
        std::string head;
        std::string status;
    };
    // No body is ever sent: each answer must come from the header block alone.
    const std::vector<Case> cases = {
        {"POST /echo-large HTTP/1.1\r\nHost: " + self +
             "\r\nOrigin: http://evil.example\r\nContent-Length: 100000000\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"POST /echo-large HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
         "Content-Length: 100000000\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"POST /echo-large HTTP/1.1\r\nHost: " + self +
             "\r\nOrigin: http://evil.example\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"POST /echo HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"GET /hello HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /echo-large HTTP/1.1\r\nHost: " + self + "\r\nHost: evil.example\r\nContent-Length: 100000000\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(statusForHeaderBlock(port(), c.head), c.status);
    }
    EXPECT_EQ(handlerRuns_, 0);
    Client client(port());
    EXPECT_EQ(client.get("/hello").body(), "hello");
}

TEST_F(HttpServerTest, ABlockedHandlerDoesNotStallOtherConnections) {
    auto blocked = std::async(std::launch::async, [port = port()] { return Client(port).get("/block").body(); });
    Client other(port());
    EXPECT_EQ(other.get("/release").body(), "ok");
    ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(blocked.get(), "released");
}

TEST_F(HttpServerTest, LongHandlersAnswerAsQuickOnesDo) {
    for (const std::string prefix : {"", "/long"}) {
        SCOPED_TRACE(prefix.empty() ? "on the I/O thread" : "off the I/O threads");
        Client client(port());
        for (int i = 0; i < 3; ++i) {
            const HttpResponse res =
                client.send(client.request(bhttp::verb::post, prefix + "/echo", "n" + std::to_string(i)));
            EXPECT_EQ(res.body(), "n" + std::to_string(i));
            EXPECT_EQ(res["X-Remote"], "127.0.0.1");
            EXPECT_TRUE(res.keep_alive());
        }
        for (const auto& [target, status] :
             std::vector<std::pair<std::string, unsigned>>{{"/throw/http", 400}, {"/throw/runtime", 500}}) {
            const HttpResponse res = client.get(prefix + target);
            EXPECT_EQ(res.result_int(), status) << target;
            EXPECT_EQ(res[bhttp::field::content_length], "0") << target;
        }
        bhttp::write(client.socket(), client.request(bhttp::verb::head, prefix + "/hello"));
        bhttp::response_parser<bhttp::string_body> parser;
        parser.skip(true);
        beast::flat_buffer buffer;
        bhttp::read(client.socket(), buffer, parser);
        EXPECT_EQ(parser.get().result_int(), 200u);
        EXPECT_EQ(parser.get()[bhttp::field::content_length], "5");
        EXPECT_EQ(client.get(prefix + "/hello").body(), "hello");  // the connection went on
    }
}

TEST_F(HttpServerTest, ALongHandlerLeavesTheOneIoThreadServing) {
    server_.reset();
    startServer(ServerOptions{.threads = 1});
    auto waiting = std::async(std::launch::async, [port = port()] { return Client(port).get("/long/wait").body(); });
    EXPECT_EQ(events_.next(), "long started");
    Client other(port());
    EXPECT_EQ(other.get("/hello").body(), "hello");
    gate_.open();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "released");
}

TEST_F(HttpServerTest, LongHandlersQueueForTheRenderThreads) {
    const int threads = static_cast<int>(std::max<std::size_t>(1, tasks::helperLimit()));
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < threads + 3; ++i)
        answers.push_back(
            std::async(std::launch::async, [port = port()] { return Client(port).get("/long/wait").body(); }));
    for (int i = 0; i < threads; ++i) EXPECT_EQ(events_.next(), "long started");
    EXPECT_EQ(Client(port()).get("/hello").body(), "hello");
    gate_.open();
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(answer.get(), "released");
    }
    EXPECT_EQ(longMostAtOnce_.load(), threads);
}

// The stop lets the answer of a handler that returns within its grace out,
// as it does for a handler on an I/O thread, and returns once it is written.
TEST_F(HttpServerTest, AStopWhileALongHandlerRunsWritesItsAnswerFirst) {
    Client client(port());
    bhttp::write(client.socket(), client.request(bhttp::verb::get, "/long/wait"));
    EXPECT_EQ(events_.next(), "long started");
    auto stopped = std::async(std::launch::async, [this] {
        server_->stop();
        events_.push("stopped");
    });
    // The stop has reached the sessions once new connections are refused.
    for (auto waited = 0ms; waited < kPatience; waited += 5ms) {
        net::io_context ioc;
        tcp::socket probe(ioc);
        beast::error_code ec;
        probe.connect({net::ip::make_address("127.0.0.1"), port()}, ec);
        if (ec) break;
        std::this_thread::sleep_for(5ms);
    }
    gate_.open();
    const HttpResponse res = client.receive();
    EXPECT_EQ(res.body(), "released");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(events_.next(), "long returned");
    EXPECT_EQ(events_.next(), "stopped");
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
}

// A long handler still running when the stop's grace ends is asked to give up
// its answer, which nobody would get, and its connection is shut: the stop
// waits for it only until it gives up, however long the answer would take.
TEST_F(HttpServerTest, AStopAbandonsALongHandlerStillRunningAfterTheGrace) {
    Client client(port());
    bhttp::write(client.socket(), client.request(bhttp::verb::get, "/long/until-abandoned"));
    EXPECT_EQ(events_.next(), "long started");
    auto stopped = std::async(std::launch::async, [this] {
        server_->stop();
        events_.push("stopped");
    });
    EXPECT_EQ(events_.next(), "long abandoned");
    EXPECT_EQ(events_.next(), "stopped");
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    HttpResponse res;
    beast::flat_buffer buffer;
    beast::error_code ec;
    bhttp::read(client.socket(), buffer, res, ec);
    EXPECT_TRUE(ec) << "answered " << res.result_int() << ": " << res.body();
}

class WsClient {
public:
    explicit WsClient(uint16_t port, std::string target = "/ws/lobby", std::optional<std::string> origin = {},
                      std::optional<std::string> host = {})
        : ws_(ioc_) {
        beast::get_lowest_layer(ws_).connect({net::ip::make_address("127.0.0.1"), port});
        if (origin)
            ws_.set_option(websocket::stream_base::decorator(
                [o = *origin](websocket::request_type& req) { req.set(bhttp::field::origin, o); }));
        ws_.handshake(response_, host.value_or("127.0.0.1:" + std::to_string(port)), target, error_);
    }
    std::string read() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    websocket::stream<tcp::socket>& ws() { return ws_; }
    const websocket::response_type& response() const { return response_; }
    beast::error_code error() const { return error_; }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    websocket::response_type response_;
    beast::error_code error_;
};

TEST_F(HttpServerTest, WebSocketExchangesFramesInOrder) {
    WsClient client(port());
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(client.read(), "hello lobby");
    EXPECT_EQ(events_.next(), "open");

    client.ws().write(net::buffer(std::string("echo me")));
    EXPECT_EQ(events_.next(), "text:echo me");
    EXPECT_EQ(client.read(), "echo:echo me");

    auto session = this->session();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(session->upgradeRequest().path, "/ws/lobby");
    // A burst well inside the bound on unsent frames: the echo above may
    // still count as unsent until its write completes.
    std::thread sender([session] {
        for (int i = 0; i < 32; ++i) session->sendText(std::to_string(i));
    });
    for (int i = 0; i < 32; ++i) ASSERT_EQ(client.read(), std::to_string(i));
    sender.join();

    client.ws().close(websocket::close_code::normal);
    EXPECT_EQ(events_.next(), "close:closed");
    EXPECT_FALSE(session->isOpen());
    session->sendText("ignored after close");  // must be harmless
}

TEST_F(HttpServerTest, ServerCloseSendsQueuedFramesFirst) {
    WsClient client(port());
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(client.read(), "hello lobby");
    EXPECT_EQ(events_.next(), "open");
    auto session = this->session();
    ASSERT_TRUE(session);
    session->sendText("last words");
    session->close();
    EXPECT_EQ(client.read(), "last words");
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.ws().read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws().reason().code, websocket::close_code::normal);
    EXPECT_EQ(events_.next(), "close:closed");
}

// Frames are handed to a stalled and a reading client alike; the reader takes each one before
// the next goes out. The stalled one fills the kernel's buffers, then its queue: once past the
// bound its send fails, and its socket is shut at the deadline, since the close handshake can
// never pass the frame stuck in front of it.
TEST_F(HttpServerTest, AClientThatStopsReadingIsClosedOncePastTheBound) {
    struct Case {
        const char* bound;
        std::size_t frames;
        std::size_t bytes;
    };
    for (const Case& c : {Case{"frames", 4, std::size_t{1} << 40}, Case{"bytes", 100000, 256u << 10}}) {
        SCOPED_TRACE(c.bound);
        server_.reset();
        startServer(ServerOptions{
            .webSocketUnsentFrames = c.frames, .webSocketUnsentBytes = c.bytes, .webSocketCloseDeadline = 200ms});
        testsupport::StalledWebSocketClient stalled(port(), "/ws/stalled");
        ASSERT_EQ(events_.next(), "open");
        const auto stalledSession = session();
        WsClient reader(port(), "/ws/reader");
        ASSERT_EQ(reader.read(), "hello reader");
        ASSERT_EQ(events_.next(), "open");
        const auto readerSession = session();

        std::optional<std::string> failure;
        int sent = 0;
        for (; sent < 10000 && !failure; ++sent) {
            const auto frame = std::make_shared<const std::string>(std::to_string(sent) + std::string(60u << 10, '.'));
            readerSession->sendText(frame);
            try {
                stalledSession->sendText(frame);
            } catch (const SendQueueOverflow& e) {
                failure = e.what();
            }
            ASSERT_EQ(reader.read(), *frame);
        }
        ASSERT_TRUE(failure) << "no failure after " << sent << " frames";
        EXPECT_NE(failure->find("unsent frames"), std::string::npos) << *failure;
        EXPECT_FALSE(stalledSession->isOpen());
        stalledSession->sendText("dropped");  // harmless once closed

        EXPECT_EQ(events_.next(), "close:closed");  // shut by the deadline: the client still reads nothing
        EXPECT_TRUE(stalled.readsToTheEnd());

        EXPECT_TRUE(readerSession->isOpen());
        readerSession->sendText("still here");
        EXPECT_EQ(reader.read(), "still here");
        reader.ws().close(websocket::close_code::normal);
        EXPECT_EQ(events_.next(), "close:closed");
    }
}

// The byte bound grows with the frame: one frame larger than the configured
// bound (a first state tree of any size) goes out whole, to a reading client
// and to one that has stopped reading; only frames left unsent behind it make
// the stalled one fall past the bound.
TEST_F(HttpServerTest, AFrameLargerThanTheByteBoundStillGoesOut) {
    server_.reset();
    startServer(ServerOptions{.webSocketUnsentBytes = 64u << 10, .webSocketCloseDeadline = 200ms});
    testsupport::StalledWebSocketClient stalled(port(), "/ws/stalled");
    ASSERT_EQ(events_.next(), "open");
    const auto stalledSession = session();
    WsClient reader(port(), "/ws/reader");
    ASSERT_EQ(reader.read(), "hello reader");
    ASSERT_EQ(events_.next(), "open");
    const auto readerSession = session();

    const auto frame = std::make_shared<const std::string>(std::string(1u << 20, 'x'));
    readerSession->sendText(frame);
    EXPECT_NO_THROW(stalledSession->sendText(frame));
    EXPECT_EQ(reader.read(), *frame);
    EXPECT_TRUE(stalledSession->isOpen());

    std::optional<std::string> failure;
    for (int sent = 0; sent < 100 && !failure; ++sent) {
        try {
            stalledSession->sendText(frame);
        } catch (const SendQueueOverflow& e) {
            failure = e.what();
        }
    }
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(" unsent frames, "), std::string::npos) << *failure;
    EXPECT_EQ(events_.next(), "close:closed");
    EXPECT_TRUE(stalled.readsToTheEnd());
    EXPECT_TRUE(readerSession->isOpen());
}

TEST_F(HttpServerTest, WebSocketUpgradesAreCheckedAndRouted) {
    {
        WsClient evil(port(), "/ws/lobby", "http://evil.example");
        EXPECT_TRUE(evil.error());
        EXPECT_EQ(evil.response().result_int(), 403u);
    }
    {
        WsClient same(port(), "/ws/lobby", "http://127.0.0.1:" + std::to_string(port()));
        EXPECT_FALSE(same.error()) << same.error().message();
        EXPECT_EQ(same.read(), "hello lobby");
        EXPECT_EQ(events_.next(), "open");
    }
    {
        // A peer naming this machine by a name of its own sends no Origin.
        WsClient peer(port(), "/ws/lobby", std::nullopt, "pi.local:" + std::to_string(port()));
        EXPECT_FALSE(peer.error()) << peer.error().message();
        EXPECT_EQ(peer.read(), "hello lobby");
    }
    {
        WsClient nowhere(port(), "/not-a-socket");
        EXPECT_TRUE(nowhere.error());
        EXPECT_EQ(nowhere.response().result_int(), 404u);
    }
    Client plain(port());
    EXPECT_EQ(plain.get("/ws/lobby").result_int(), 404u);  // no plain route there
}

TEST_F(HttpServerTest, StopWithAnOpenSessionReturnsAndClosesIt) {
    WsClient client(port());
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(client.read(), "hello lobby");
    EXPECT_EQ(events_.next(), "open");

    Client idle(port());  // an idle kept-alive connection must not hold stop() either
    EXPECT_EQ(idle.get("/hello").body(), "hello");

    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.ws().read(buffer, ec);  // answers the server's close frame
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws().reason().code, websocket::close_code::going_away);
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(events_.next(), "close:closed");
    server_->stop();  // again: harmless
}

TEST_F(HttpServerTest, MessagesOverTheLimitEndTheSession) {
    server_.reset();
    startServer(ServerOptions{.webSocketMessageLimit = 16});
    WsClient client(port());
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(client.read(), "hello lobby");
    EXPECT_EQ(events_.next(), "open");
    client.ws().write(net::buffer(std::string("short")));
    EXPECT_EQ(events_.next(), "text:short");
    client.ws().write(net::buffer(std::string(100, 'x')));
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.ws().read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws().reason().code, websocket::close_code::too_big);
    EXPECT_EQ(events_.next(), "error");
    EXPECT_EQ(events_.next(), "close:closed");
}

TEST_F(HttpServerTest, ABrokenConnectionIsAFailureAndACloseHandshakeIsNot) {
    {
        WsClient client(port());
        ASSERT_FALSE(client.error()) << client.error().message();
        EXPECT_EQ(events_.next(), "open");
        client.ws().close(websocket::close_code::normal);
        EXPECT_EQ(events_.next(), "close:closed");
    }
    {
        WsClient client(port());
        ASSERT_FALSE(client.error()) << client.error().message();
        EXPECT_EQ(events_.next(), "open");
        client.ws().next_layer().close();  // gone without a close frame
        EXPECT_EQ(events_.next(), "error");
        EXPECT_EQ(events_.next(), "close:closed");
    }
}

TEST(HttpServerStartTest, BindingABusyPortThrows) {
    Server first(
        "127.0.0.1", 0, [](Server&) {}, ServerOptions{.threads = 2});
    first.start(false);
    bool moduleRan = false;
    Server second(
        "127.0.0.1", first.port(), [&](Server&) { moduleRan = true; }, ServerOptions{.threads = 2});
    EXPECT_THROW(second.start(false), std::system_error);
    EXPECT_TRUE(moduleRan);  // routes are registered before binding
}

TEST(HttpServerStartTest, StartWaitReturnsAfterStopFromAHandler) {
    std::promise<uint16_t> bound;
    std::unique_ptr<Server> server;
    server = std::make_unique<Server>(
        "127.0.0.1", 0,
        [&](Server& s) {
            s.route(Method::POST, "/shutdown", [&](const Request&) {
                server->stop();
                return Response::text("bye");
            });
            s.route(Method::GET, "/port", [&](const Request&) { return Response::text("up"); });
        },
        ServerOptions{.threads = 2});
    auto running = std::async(std::launch::async, [&] { server->start(true); });
    // The port is known once accepting; poll for it without timing anything.
    uint16_t port = 0;
    for (int i = 0; i < 2000 && port == 0; ++i) {
        port = server->port();
        if (port == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(port, 0);
    Client client(port);
    EXPECT_EQ(client.send(client.request(bhttp::verb::post, "/shutdown")).body(), "bye");
    ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
    running.get();
}

std::string getRequest(const std::string& target, bool close) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The status of the answer to a HEAD request, whose Content-Length is that of the GET.
unsigned headStatus(Client& client, const bhttp::request<bhttp::string_body>& req) {
    bhttp::write(client.socket(), req);
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    beast::flat_buffer buffer;
    bhttp::read(client.socket(), buffer, parser);
    return parser.get().result_int();
}

std::size_t headerSize(const std::string& head) { return head.find("\r\n\r\n") + 4; }

// The connections the server in this process holds on `port` (its listener not included).
int serverSideConnections(uint16_t port) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) ++count;
    }
    return count;
}

// Whether the server ends the connection (within the patience, a liveness limit).
bool endedByServer(tcp::socket& socket) {
    const int fd = socket.native_handle();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Two stalled readers hold 32 MiB of answers; a third large answer would pass the 40 MiB bound
// and is refused, while small answers go on. Once a reader has taken its answer, its bytes no
// longer count.
TEST_F(HttpServerTest, LargeAnswersPastTheUnsentBoundAreRefusedAndSmallOnesGo) {
    server_.reset();
    startServer(ServerOptions{.unsentAnswerBytes = 40u << 20});
    testsupport::StalledHttpReader first(port(), getRequest("/big", true));
    testsupport::StalledHttpReader second(port(), getRequest("/big", true));
    ASSERT_EQ(first.status(), 200);
    ASSERT_EQ(second.status(), 200);

    Client client(port());
    const HttpResponse refused = client.get("/big");
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_EQ(refused[bhttp::field::retry_after], "5");
    EXPECT_EQ(refused[bhttp::field::content_type], "text/plain; charset=UTF-8");
    EXPECT_NE(refused.body().find("Busy: an answer of 16777216 bytes would take"), std::string::npos) << refused.body();
    EXPECT_EQ(client.get("/hello").body(), "hello");
    EXPECT_EQ(headStatus(client, client.request(bhttp::verb::head, "/big")), 200u);  // no body: nothing held

    EXPECT_EQ(first.readToTheEnd(), static_cast<long long>(headerSize(first.head()) + kBigAnswer));
    testsupport::StalledHttpReader third(port(), getRequest("/big", true));
    ASSERT_EQ(third.status(), 200);
    EXPECT_EQ(third.readToTheEnd(), static_cast<long long>(headerSize(third.head()) + kBigAnswer));
    EXPECT_EQ(second.readToTheEnd(), static_cast<long long>(headerSize(second.head()) + kBigAnswer));
}

// An answer larger than the whole bound still goes when no other large answer waits (its
// request would otherwise never succeed); a second one behind it is refused.
TEST_F(HttpServerTest, ALoneAnswerOverTheBoundGoesAndOneBehindItIsRefused) {
    server_.reset();
    startServer(ServerOptions{.unsentAnswerBytes = 8u << 20});
    testsupport::StalledHttpReader lone(port(), getRequest("/big", true));
    ASSERT_EQ(lone.status(), 200);
    Client client(port());
    EXPECT_EQ(client.get("/big").result_int(), 503u);
    EXPECT_EQ(client.get("/hello").body(), "hello");
    EXPECT_EQ(lone.readToTheEnd(), static_cast<long long>(headerSize(lone.head()) + kBigAnswer));
    testsupport::StalledHttpReader next(port(), getRequest("/big", true));
    EXPECT_EQ(next.status(), 200);
}

// A stop ends every connection whatever its client reads: a WebSocket client that takes
// nothing of a frame far larger than the kernel's buffers, with more frames queued behind it,
// and one that takes nothing of a large answer. Both are shut and the stop returns; the wait
// for it is a liveness limit, not a timing.
TEST_F(HttpServerTest, ClientsThatReadNothingHoldNoStop) {
    constexpr auto kStopPatience = 60s;
    std::optional<testsupport::StalledWebSocketClient> silent(std::in_place, port(), "/ws/silent");
    ASSERT_EQ(events_.next(), "open");
    const auto frame = std::make_shared<const std::string>(kBigAnswer, 'f');
    for (int i = 0; i < 3; ++i) session()->sendText(frame);
    ASSERT_TRUE(silent->waitsToRead());  // the first frame is on its way
    std::optional<testsupport::StalledHttpReader> reader(std::in_place, port(), getRequest("/big", false));
    ASSERT_EQ(reader->status(), 200);

    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    const bool ended = stopped.wait_for(kStopPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop still waits for its clients";
    if (!ended) {
        silent.reset();  // lets the stop end before the test does
        reader.reset();
    } else {
        EXPECT_TRUE(silent->readsToTheEnd());
        EXPECT_GE(reader->readToTheEnd(), 0);
    }
    stopped.get();
    EXPECT_EQ(events_.next(), "close:closed");
}

// The deadline measures silence: a reader that takes nothing is closed once it passes, one
// that reads slowly gets the whole answer over many times the deadline.
TEST_F(HttpServerTest, AReaderThatTakesNothingIsClosedAndASlowOneGetsItAll) {
    server_.reset();
    startServer(ServerOptions{.answerStallTimeout = 1s});
    {
        testsupport::StalledHttpReader stalled(port(), getRequest("/big", false));
        ASSERT_EQ(stalled.status(), 200);
        for (auto waited = 0ms; serverSideConnections(port()) > 0 && waited < kPatience; waited += 20ms)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(serverSideConnections(port()), 0);
        // What the kernel held is still delivered; the rest never left.
        const long long total = stalled.readToTheEnd();
        EXPECT_GT(total, 0);
        EXPECT_LT(total, static_cast<long long>(headerSize(stalled.head()) + kBigAnswer));
    }
    testsupport::StalledHttpReader slow(port(), getRequest("/big", true));
    ASSERT_EQ(slow.status(), 200);
    // 64 pauses, each far shorter than the deadline.
    while (slow.take(256u << 10)) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow.received(), headerSize(slow.head()) + kBigAnswer);
}

// At the bound, a new connection takes the place of the one waiting for its next request;
// those whose requests are being answered go on.
TEST_F(HttpServerTest, AtTheConnectionBoundAnIdleConnectionMakesRoom) {
    server_.reset();
    startServer(ServerOptions{.maxConnections = 4});
    Client idle(port());
    ASSERT_EQ(idle.get("/hello").body(), "hello");
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<Client>(port()));
        bhttp::write(busy.back()->socket(), busy.back()->request(bhttp::verb::get, "/hold"));
        ASSERT_EQ(events_.next(), "held");
    }
    Client late(port());
    EXPECT_EQ(late.get("/hello").body(), "hello");
    EXPECT_TRUE(endedByServer(idle.socket()));
    hold_.set_value();
    for (auto& client : busy) EXPECT_EQ(client->receive().body(), "let go");
    EXPECT_EQ(late.get("/hello").body(), "hello");
}

// With no connection idle, a new one waits to be accepted until one is; then that one makes
// room.
TEST_F(HttpServerTest, AtTheConnectionBoundWithNoneIdleAcceptingWaits) {
    server_.reset();
    startServer(ServerOptions{.maxConnections = 1});
    Client busy(port());
    bhttp::write(busy.socket(), busy.request(bhttp::verb::get, "/hold"));
    ASSERT_EQ(events_.next(), "held");
    auto waiting = std::async(std::launch::async, [port = port()] { return Client(port).get("/hello").body(); });
    hold_.set_value();
    EXPECT_EQ(busy.receive().body(), "let go");
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "hello");
    EXPECT_TRUE(endedByServer(busy.socket()));
}

// A body whose end cannot be known: the answer is 400, the connection closes, and the bytes
// after the header block never run as a request. Chunked as the last coding is read as ever.
TEST_F(HttpServerTest, ATransferCodingOtherThanChunkedIsRefusedAndEndsTheConnection) {
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::string coding : {"gzip", "chunked, gzip", "identity", "gzip, chunked"}) {
        SCOPED_TRACE(coding);
        const bool chunked = coding.ends_with("chunked");
        Client client(port());
        net::write(client.socket(),
                   net::buffer("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
                               (chunked ? "3\r\nabc\r\n0\r\n\r\n" : "") + smuggled));
        const HttpResponse first = client.receive();
        EXPECT_EQ(first.result_int(), chunked ? 200u : 400u);
        EXPECT_EQ(first.keep_alive(), chunked);
        if (chunked) {
            EXPECT_EQ(first.body(), "abc");
            EXPECT_EQ(client.receive().body(), "hello");
        } else {
            EXPECT_TRUE(endedByServer(client.socket()));
        }
    }
    EXPECT_EQ(handlerRuns_, 1);
}

// A page of another site can make a browser send a GET or HEAD without Origin; the browser
// still says where it comes from.
TEST_F(HttpServerTest, RequestsMadeByPagesOfOtherSitesAreRefused) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port());
    struct Case {
        bhttp::field field;
        std::string value;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {bhttp::field::sec_fetch_site, "cross-site", 403},
        {bhttp::field::sec_fetch_site, "same-origin", 200},
        {bhttp::field::sec_fetch_site, "same-site", 403},
        {bhttp::field::sec_fetch_site, "none", 200},
        {bhttp::field::referer, "http://evil.example/page.html", 403},
        {bhttp::field::referer, self + "0/", 403},
        {bhttp::field::referer, "https://127.0.0.1:" + std::to_string(port()) + "/", 403},
        {bhttp::field::referer, self + "/index.html?x=1", 200},
        {bhttp::field::referer, self, 200},
    };
    Client client(port());  // refused without a body: the connection goes on
    for (const bhttp::verb verb : {bhttp::verb::get, bhttp::verb::head}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            auto req = client.request(verb, "/hello");
            req.set(c.field, c.value);
            EXPECT_EQ(verb == bhttp::verb::head ? headStatus(client, req) : client.send(req).result_int(), c.status);
        }
    }
}

using RawClient = testsupport::RawHttpClient;
int statusOf(const std::string& answer) { return RawClient::statusOf(answer); }
std::string bodyOf(const std::string& answer) { return RawClient::bodyOf(answer); }

// A request header block from a loopback peer.
std::string header(const std::string& requestLine, const std::string& fields = {}) {
    return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}
std::string bodyHeader(const std::string& target, std::size_t length) {
    return header("POST " + target, "Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n");
}

// Bodies being received are bounded in total and per address, from the header block when
// their length is declared (the interim answer says a body was taken in), as a chunked one
// grows otherwise. Small bodies always go, and so does one that fits once another is done.
TEST_F(HttpServerTest, BodiesInFlightShareABoundAndOneAddressOnlyItsShare) {
    server_.reset();
    startServer(ServerOptions{.bodyBytesInFlight = 4u << 20, .bodyBytesInFlightPerAddress = 2u << 20});
    constexpr std::size_t kBody = 1536u << 10;
    const std::string body(kBody, 'x');
    const auto sendBody = [&](RawClient& client, const char* from) {
        SCOPED_TRACE(from);
        EXPECT_TRUE(client.send(body));
        const std::string answer = client.answer();
        EXPECT_EQ(statusOf(answer), 200);
        EXPECT_EQ(bodyOf(answer).size(), kBody);
    };

    RawClient first(port(), "127.0.0.1");
    ASSERT_TRUE(first.send(bodyHeader("/echo-large", kBody)));
    ASSERT_EQ(statusOf(first.answer()), 100);

    struct Case {
        const char* what;
        const char* from;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"its address's second", "127.0.0.1", 503, "from 127.0.0.1 past 2097152, one address's share"},
        {"another address's first", "127.0.0.2", 100, ""},
        {"one past the total", "127.0.0.3", 503, "being received past 4194304"},
    };
    std::vector<std::unique_ptr<RawClient>> taken;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_unique<RawClient>(port(), c.from);
        ASSERT_TRUE(client->send(bodyHeader("/echo-large", kBody)));
        const std::string answer = client->answer();
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 400);
        if (c.status == 503) {
            EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos);
            EXPECT_NE(bodyOf(answer).find(c.says), std::string::npos) << bodyOf(answer);
            EXPECT_TRUE(client->ended());
        } else {
            taken.push_back(std::move(client));
        }
    }
    {
        RawClient small(port(), "127.0.0.3");
        ASSERT_TRUE(small.send(header("POST /echo", "Content-Length: 3\r\n") + "abc"));
        EXPECT_EQ(bodyOf(small.answer()), "abc");
    }
    {
        // Grows past its address's share a chunk at a time.
        RawClient chunked(port(), "127.0.0.1");
        ASSERT_TRUE(chunked.send(header("POST /echo-large", "Transfer-Encoding: chunked\r\n")));
        const std::string chunk(600u << 10, 'c');
        std::string answer;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        for (int i = 0; i < 8 && !chunked.endedYet() && chunked.send(size + chunk + "\r\n"); ++i) {}
        answer = chunked.answer();
        EXPECT_EQ(statusOf(answer), 503);
        EXPECT_NE(bodyOf(answer).find("one address's share"), std::string::npos) << bodyOf(answer);
    }

    sendBody(first, "127.0.0.1");
    sendBody(*taken.front(), "127.0.0.2");
    RawClient again(port(), "127.0.0.3");
    ASSERT_TRUE(again.send(bodyHeader("/echo-large", kBody)));
    ASSERT_EQ(statusOf(again.answer()), 100);
    sendBody(again, "127.0.0.3");
}

// A body must bring its bytes in each window, from its header on: one that falls short is
// answered 408 naming the rule, which the client reads while it is still sending, however long
// each piece keeps the connection busy; one that keeps up goes, pauses and all. The server runs
// the rule of 16 KiB in 10 s at a fifth of its window, so the rates read as they would there.
TEST_F(HttpServerTest, ABodySlowerThanItsWindowsAllowIsAnswered408) {
    server_.reset();
    startServer(ServerOptions{.bodyBytesPerWindow = (16u << 10) / 5, .bodyRateWindow = 2s});
    struct Case {
        const char* what;
        std::size_t piece;
        std::chrono::milliseconds every;
        std::size_t length;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"a byte every 100 ms", 1, 100ms, 4096, true},
        {"1 KiB/s", 128, 125ms, 8u << 10, true},
        {"4 KiB/s", 512, 125ms, 12u << 10, false},
        {"a kilobyte every 50 ms", 1024, 50ms, 16384, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port());
        ASSERT_TRUE(client.send(header("POST /echo", "Content-Length: " + std::to_string(c.length) + "\r\n")));
        // On a schedule, so that a late wake-up is made up for and the rate holds.
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        for (int index = 1; sent < c.length && !client.answeredYet(); ++index) {
            if (!client.send(std::string(c.piece, 'p'))) break;
            sent += c.piece;
            std::this_thread::sleep_until(start + index * c.every);
            if (std::chrono::steady_clock::now() - start > kPatience) break;
        }
        const std::string answer = client.answer();
        if (c.cut) {
            EXPECT_LT(sent, c.length);
            EXPECT_EQ(statusOf(answer), 408) << answer;
            EXPECT_EQ(bodyOf(answer),
                      "Request Timeout: a request body must bring at least 3276 bytes in every 2000 ms from its "
                      "header on.\n");
            EXPECT_TRUE(client.ended());
        } else {
            EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
            EXPECT_EQ(bodyOf(answer).size(), c.length);
        }
    }
}

// One address holds at most its share of the connections, so what one peer holds open
// (bodies trickled in, WebSocket sessions) locks no other out; at the bound, the connection
// that has moved the fewest bytes makes room.
TEST_F(HttpServerTest, OneAddressHoldsOnlyItsShareOfTheConnections) {
    const std::string trickle = header("POST /echo", "Content-Length: 100000\r\nExpect: 100-continue\r\n");
    const std::string upgrade = header("GET /ws/hog",
                                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Version: 13\r\n");
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::vector<const char*> hogs;  // one connection each, in turn
        const char* newcomer;
    };
    const std::vector<const char*> tenFromOne(10, "127.0.0.1");
    std::vector<const char*> fourFromTwo;
    for (int i = 0; i < 4; ++i) fourFromTwo.insert(fourFromTwo.end(), {"127.0.0.1", "127.0.0.2"});
    const std::vector<Case> cases = {
        {"bodies trickled in from one address", trickle, 100, tenFromOne, "127.0.0.2"},
        {"WebSocket sessions of one address", upgrade, 101, tenFromOne, "127.0.0.2"},
        {"two addresses at their shares fill the bound", trickle, 100, fourFromTwo, "127.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        startServer(ServerOptions{.maxConnections = 8, .connectionsPerAddress = 4});
        std::vector<std::unique_ptr<RawClient>> hogs;
        for (const char* from : c.hogs) {
            hogs.push_back(std::make_unique<RawClient>(port(), from));
            ASSERT_TRUE(hogs.back()->send(c.request));
            ASSERT_EQ(statusOf(hogs.back()->answer()), c.status);
        }
        RawClient newcomer(port(), c.newcomer);
        ASSERT_TRUE(newcomer.send(header("GET /hello")));
        EXPECT_EQ(bodyOf(newcomer.answer()), "hello");
        EXPECT_LE(serverSideConnections(port()), 8);
    }
}

// Past its share, a connection from an address whose others are all being answered has none
// to make room: it is refused, naming the bound, and other addresses go on.
TEST_F(HttpServerTest, PastItsShareAnAddressWithEveryConnectionBusyIsRefused) {
    server_.reset();
    startServer(ServerOptions{.maxConnections = 8, .connectionsPerAddress = 2});
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(busy.back()->send(header("GET /hold")));
        ASSERT_EQ(events_.next(), "held");
    }
    RawClient refused(port());
    ASSERT_TRUE(refused.send(header("GET /hello")));
    const std::string answer = refused.answer();
    EXPECT_EQ(statusOf(answer), 503);
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(bodyOf(answer).find("one address may hold 2 connections"), std::string::npos) << bodyOf(answer);
    RawClient other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send(header("GET /hello")));
    EXPECT_EQ(bodyOf(other.answer()), "hello");
    hold_.set_value();
    for (auto& client : busy) EXPECT_EQ(bodyOf(client->answer()), "let go");
}

// A stalled reader of an answer larger than a connection's share counts as that share, so
// others' large answers still go, up to their address's share; bytes that outlive the server
// go to any number of stalled readers and count against nothing.
TEST_F(HttpServerTest, AStalledAnswerHoldsOnlyItsSharesAndEmbeddedBytesHoldNothing) {
    server_.reset();
    startServer(ServerOptions{.unsentAnswerBytes = 12u << 20,
                              .unsentAnswerBytesPerAddress = 8u << 20,
                              .unsentAnswerBytesPerConnection = 6u << 20});
    testsupport::StalledHttpReader stalled(port(), getRequest("/big", true));
    ASSERT_EQ(stalled.status(), 200);
    std::vector<std::unique_ptr<testsupport::StalledHttpReader>> embedded;
    for (int i = 0; i < 4; ++i) {
        embedded.push_back(std::make_unique<testsupport::StalledHttpReader>(port(), getRequest("/embedded", true)));
        ASSERT_EQ(embedded.back()->status(), 200);
    }
    struct Case {
        const char* from;
        std::string target;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "/medium", 200, ""},
        {"127.0.0.1", "/medium", 503, "at 127.0.0.1 past 8388608, one address's share"},
        {"127.0.0.2", "/big", 503,
         "over one connection's share (6291456), and such an answer goes only as the one large answer at a time: "
         "another large answer waits for its reader"},
        {"127.0.0.1", "/embedded", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.target);
        RawClient client(port(), c.from);
        ASSERT_TRUE(client.send(header("GET " + c.target)));
        const std::string answer = client.answer();
        EXPECT_EQ(statusOf(answer), c.status);
        if (c.status == 503) {
            EXPECT_NE(bodyOf(answer).find(c.says), std::string::npos) << bodyOf(answer);
        } else {
            EXPECT_GE(bodyOf(answer).size(), kMediumAnswer);
        }
    }
    EXPECT_EQ(stalled.readToTheEnd(), static_cast<long long>(headerSize(stalled.head()) + kBigAnswer));
    for (auto& reader : embedded)
        EXPECT_EQ(reader->readToTheEnd(), static_cast<long long>(headerSize(reader->head()) + kBigAnswer));
}

}  // namespace
}  // namespace platform::http
