/*
 * Drives HttpClient::post against a real server on loopback, started anew for each test, so that
 * requests cross actual sockets. The routes registered in SetUp build their answer from the
 * request itself: path, query and body decide status, length, content type and text. A test makes
 * its URL from the server's port and compares what post returns, or expects HttpClientError.
 * Failures of the transport are provoked with other targets, such as a closed port or a peer that
 * never answers.
 */
#include "platform/HttpClient.hpp"

#include "platform/http/HttpServer.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/StorageTestEnv.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace web = platform::http;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        web::ServerOptions options;
        options.threads = 4;
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; url()
        // asks the server for the number.
        server_ = std::make_unique<web::Server>(
            "127.0.0.1", 0,
            [](web::Server& s) {
                // Answers with the status named in the path and tells what it received.
                s.route(web::Method::POST, "/answer/{status}", [](const web::Request& req) {
                    web::Response res = web::Response::bytes(
                        "type=" + std::string(req.header("content-type").value_or("")) + " body=" + req.body,
                        "application/json");
                    res.status = static_cast<unsigned>(std::stoi(std::string(req.pathParam("status"))));
                    return res;
                });
                // BodySize::Large is needed because CarriesBodiesOfAnySizeIntact posts up to 3 <<
                // 20 = 3,145,728 bytes here.
                s.route(
                    web::Method::POST, "/echo",
                    [](const web::Request& req) { return web::Response::bytes(req.body, "application/json"); },
                    web::BodySize::Large);
                // Answers the bytes it was sent under the content type named in the query.
                s.route(web::Method::POST, "/typed", [](const web::Request& req) {
                    return web::Response::bytes(req.body, std::string(req.queryParam("type").value_or("")));
                });
                s.route(web::Method::POST, "/size/{n}", [](const web::Request& req) {
                    return web::Response::bytes(std::string(std::stoul(std::string(req.pathParam("n"))), 'x'),
                                                "application/json");
                });
                s.route(web::Method::POST, "/moved", [](const web::Request&) {
                    // A client that followed the redirect would leave HTTP and could not return
                    // the body set below, so "moved" proves that it stayed.
                    web::Response res = web::Response::redirect("file:///etc/passwd", 302);
                    res.body = "moved";
                    return res;
                });
            },
            options);
        server_->start(false);
    }

    // Percent-escapes a query value.
    static std::string escaped(const std::string& text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        // The loop variable is unsigned: a byte such as 0xE9 would otherwise be negative, which
        // std::isalnum does not accept and which would give a negative index into hex.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                // The high four bits pick the first digit, the low four the second: ';' is 0x3B
                // and becomes "%3B".
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }

    std::unique_ptr<web::Server> server_;
};

// An error status is an answer like any other: post returns the body and does not throw. The route
// also reports the content type it received, so the expected text pins that post sends
// application/json.
TEST_F(HttpClientTest, ReturnsTheBodyWhateverTheStatus) {
    HttpClient client;
    const std::string json = R"({"note":"é♪","velocity":100})";
    for (int status : {200, 201, 302, 404, 500, 503}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(client.post(url("/answer/" + std::to_string(status)), json), "type=application/json body=" + json);
    }
}

TEST_F(HttpClientTest, CarriesBodiesOfAnySizeIntact) {
    HttpClient client;
    for (std::size_t size : {0u, 1u, 1025u, 70'000u, 3u << 20}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // The letters repeat every 26 bytes, so a piece lost or doubled shifts all that follows,
        // unless its length is a multiple of 26.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(client.post(url("/echo"), body), body);
    }
}

TEST_F(HttpClientTest, DecodesTheAnswerByItsCharset) {
    HttpClient client;
    struct Case {
        std::string contentType;
        std::string bytes;
        std::string text;  // UTF-8
    };
    // The server sends `bytes` unchanged and post must return UTF-8. The byte E9 is U+00E9 in
    // ISO-8859-1, which UTF-8 writes as C3 A9; 80 in windows-1252 is the euro sign. UTF-16LE takes
    // two bytes per unit, so three bytes leave half a unit, which becomes one U+FFFD. Literals
    // with zero bytes need their explicit length.
    const std::vector<Case> cases = {
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain;charset=\"iso-8859-1\"", "\xE9", "\xC3\xA9"},
        {"application/json; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
        {"text/plain; charset=UTF-16LE", std::string("h\0\xE9\0", 4), "h\xC3\xA9"},
        {"text/plain; charset=us-ascii", "plain", "plain"},
        // No charset, or one nobody knows: UTF-8.
        {"application/json", "\xC3\xA9\xE2\x99\xAA", "\xC3\xA9\xE2\x99\xAA"},
        {"", "\xC3\xA9", "\xC3\xA9"},
        {"text/plain; charset=x-no-such-charset", "\xC3\xA9", "\xC3\xA9"},
        {"text/plain; charset=../../etc/passwd", "\xC3\xA9", "\xC3\xA9"},
        // What does not decode becomes U+FFFD, also in UTF-8.
        {"text/plain; charset=utf-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"text/plain; charset=UTF-16LE", std::string("h\0i", 3), "h\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(client.post(url("/typed?type=" + escaped(c.contentType)), c.bytes), c.text);
    }
}

TEST_F(HttpClientTest, ReturnsARedirectWithoutFollowingIt) {
    HttpClient client;
    EXPECT_EQ(client.post(url("/moved"), "{}"), "moved");
}

TEST_F(HttpClientTest, AnswerOverTheLimitIsAFailure) {
    HttpClient client(HttpClient::Options{.answerLimit = 1000});
    // The limit is inclusive: 1000 bytes pass, 1001 throw.
    EXPECT_EQ(client.post(url("/size/1000"), "{}").size(), 1000u);
    EXPECT_THROW(client.post(url("/size/1001"), "{}"), HttpClientError);
    EXPECT_THROW(client.post(url("/size/5000000"), "{}"), HttpClientError);
    EXPECT_EQ(client.post(url("/size/10"), "{}").size(), 10u);  // the handle is still good
}

TEST_F(HttpClientTest, TransportFailuresThrow) {
    HttpClient client;
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/x";
    // Three stages fail in turn: the connection is refused, the name does not resolve (.invalid is
    // reserved for that), and the URL has no host.
    for (const std::string& target : {closed, std::string("http://no-such-peer.invalid/x"), std::string("http://")}) {
        SCOPED_TRACE(target);
        EXPECT_THROW(client.post(target, "{}"), HttpClientError);
    }
}

TEST_F(HttpClientTest, RefusesEverySchemeButHttp) {
    testsupport::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    testsupport::writeFile(secret, "not for peers");
    const std::string port = std::to_string(server_->port());
    HttpClient client;
    // The first file exists and is readable, so a client that took file URLs would return its text
    // instead of throwing. Schemes ignore case, hence the upper-case spelling.
    for (const std::string& target :
         {"file://" + secret.string(), std::string("file:///etc/passwd"), "FILE://" + secret.string(),
          "ftp://127.0.0.1:" + port + "/x", "https://127.0.0.1:" + port + "/echo", "gopher://127.0.0.1:" + port + "/",
          "dict://127.0.0.1:" + port + "/d", "telnet://127.0.0.1:" + port}) {
        SCOPED_TRACE(target);
        EXPECT_THROW(client.post(target, "{}"), HttpClientError);
    }
}

TEST_F(HttpClientTest, SilentPeerTimesOut) {
    testsupport::SilentServer silent;
    HttpClient client(HttpClient::Options{.connectTimeout = 200ms, .totalTimeout = 300ms});
    EXPECT_THROW(client.post("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "{}"), HttpClientError);
    EXPECT_GE(silent.accepted(), 1);  // it connected, so the total time-out is what ended it
}

TEST_F(HttpClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    testsupport::ScopedEnv lower("http_proxy", nowhere), upper("HTTP_PROXY", nowhere), all("ALL_PROXY", nowhere),
        none("no_proxy", std::nullopt), noneUpper("NO_PROXY", std::nullopt);
    HttpClient client;
    EXPECT_EQ(client.post(url("/echo"), "[1]"), "[1]");
}

TEST_F(HttpClientTest, ConcurrentPostsEachGetTheirOwnAnswer) {
    HttpClient client;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the result is read only
    // after the joins.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string body = R"({"thread":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
                try {
                    // The exception is caught inside the thread, since one that left it would end
                    // the whole test program.
                    if (client.post(url("/echo"), body) != body) ++mismatches[t];
                } catch (const HttpClientError&) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace platform
