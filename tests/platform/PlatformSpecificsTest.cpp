/*
 * Checks an object that holds a script engine, an HTTP client and a WebSocket client, each made on
 * first use and then shared, along with a fixed table from key codes to notes. The tests watch
 * created() to see that using one part does not create another, and race threads to see that they
 * get the same object. Network tests start their own servers on the loopback address, and worker
 * threads are joined before their results are read.
 */
#include "platform/PlatformSpecifics.hpp"

#include "platform/http/HttpServer.hpp"
#include "support/LoopbackSockets.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

TEST(PlatformSpecifics, RunJsRunsTheEffectCallOnTheHeldEngine) {
    int engines = 0;
    // Counting factory calls shows at the end that three scripts, two of them failing, ran on one
    // engine.
    PlatformSpecifics platform([&] {
        ++engines;
        return std::make_unique<PluginHost>();
    });
    EXPECT_FALSE(platform.jsEngine.created());
    const std::string gain = "function applyParametersToFrame(f, p) { return f.map(x => x * p[0]); }";
    const std::vector<float> frame(JsEngine::FRAME_SIZE, 0.5f);
    // 0.5 times 4 is exactly 2 in float, so the results can be compared with == and need no
    // tolerance.
    const std::vector<float> out = platform.runJs(gain, std::vector<float>{4.0f}, frame);
    EXPECT_EQ(out, std::vector<float>(JsEngine::FRAME_SIZE, 2.0f));

    testing::internal::CaptureStdout();
    std::vector<float> failed;
    // A script that does not parse gives an empty result instead of an exception, as does one that
    // throws while running. Captured output is discarded.
    EXPECT_NO_THROW(failed = platform.runJs("function applyParametersToFrame( {", std::vector<float>{}, frame));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(platform.runJs("function applyParametersToFrame(f) { throw 1; }", std::vector<float>{}, frame).empty());
    EXPECT_EQ(engines, 1);
}

TEST(PlatformSpecifics, EngineCreationFailureReachesTheCallerAndIsRetried) {
    int attempts = 0;
    PlatformSpecifics platform([&]() -> std::unique_ptr<PluginHost> {
        // Unlike a failing script, a failing factory does throw out of runJs(). The holder stays
        // empty, so the second call runs the factory again and attempts ends at 2.
        if (++attempts == 1) throw std::runtime_error("no engine");
        return std::make_unique<PluginHost>();
    });
    const std::vector<float> frame(JsEngine::FRAME_SIZE, 1.0f);
    const std::string identity = "function applyParametersToFrame(f) { return f; }";
    EXPECT_THROW(platform.runJs(identity, std::vector<float>{}, frame), std::runtime_error);
    EXPECT_EQ(platform.runJs(identity, std::vector<float>{}, frame), frame);
    EXPECT_EQ(attempts, 2);
}

// Callers on several threads, racing to touch it first, share one holder: a
// service made through one call's result is the one every later call finds.
TEST(PlatformSpecifics, InstanceIsOneObject) {
    namespace web = platform::http;
    // Port 0 lets the system pick a free port, which is read back after start(). The route echoes
    // the body, so each caller can recognise its own answer.
    web::Server server("127.0.0.1", 0, [](web::Server& s) {
        s.route(web::Method::POST, "/peer", [](const web::Request& req) { return web::Response::text(req.body); });
    });
    server.start(false);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/peer";

    constexpr int kCallers = 8;
    // The latch lets all eight threads go when the last arrives, so they reach instance() at
    // nearly the same moment.
    std::latch start(kCallers);
    std::vector<PlatformSpecifics*> seen(kCallers);
    std::vector<std::string> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &PlatformSpecifics::instance();
            try {
                answers[i] = seen[i]->httpPost(url, std::to_string(i));
            } catch (const HttpClientError& e) {
                // An exception leaving the thread function would end the whole test program.
                // Stored as the answer, its text makes the comparison below fail visibly.
                answers[i] = e.what();
            }
        });
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << i;
        EXPECT_EQ(answers[i], std::to_string(i));
    }
    // A holder of its own has made no client; the shared one has, for all of them.
    EXPECT_FALSE(PlatformSpecifics().httpClient.created());
    EXPECT_TRUE(PlatformSpecifics::instance().httpClient.created());
}

TEST(PlatformSpecifics, HttpPostReturnsAnyBodyAndRaisesOnTransportFailure) {
    namespace web = platform::http;
    web::Server server("127.0.0.1", 0, [](web::Server& s) {
        s.route(web::Method::POST, "/peer/{status}", [](const web::Request& req) {
            web::Response res = web::Response::text("answer to " + req.body);
            // The path chooses the status, so a post to /peer/404 comes back as 404 with its body.
            // httpPost() must return that body as it does for 200; just a failed exchange raises
            // HttpClientError.
            res.status = static_cast<unsigned>(std::stoi(std::string(req.pathParam("status"))));
            return res;
        });
    });
    server.start(false);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/peer/";

    PlatformSpecifics platform;
    EXPECT_FALSE(platform.httpClient.created());
    for (const char* status : {"200", "404", "500"}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(platform.httpPost(base + status, R"({"n":1})"), R"(answer to {"n":1})");
    }
    EXPECT_TRUE(platform.httpClient.created());
    // Nothing listens on this port, so the connection fails; the next call fails for its scheme
    // instead, with the same exception type.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/";
    EXPECT_THROW(platform.httpPost(closed, "{}"), HttpClientError);
    EXPECT_THROW(platform.httpPost("file:///etc/passwd", "{}"), HttpClientError);
    EXPECT_FALSE(platform.jsEngine.created());
}

// Runs into the full default time-out on purpose: it shows the held client
// has one at all. Only the outcome is checked.
TEST(PlatformSpecifics, HttpPostGivesUpOnAPeerThatNeverAnswers) {
    testsupport::SilentServer silent;
    PlatformSpecifics platform;
    EXPECT_THROW(platform.httpPost("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", "{}"), HttpClientError);
}

// The followers of several peers share the one held client: it is made at the
// first session and carries sessions on several threads at once.
TEST(PlatformSpecifics, WsClientIsHeldOnce) {
    namespace web = platform::http;
    web::Server server("127.0.0.1", 0, [](web::Server& s) {
        s.webSocket("/feed/{who}",
                    web::WebSocketHandlers{[](const std::shared_ptr<web::WebSocketSession>& session) {
                                               const std::string who(session->upgradeRequest().pathParam("who"));
                                               session->sendText("hello " + who);
                                               session->sendText("bye " + who);
                                               // Closing from the server ends the client's session,
                                               // so runSession() returns and the followers can be
                                               // joined.
                                               session->close();
                                           },
                                           {},
                                           {},
                                           {}});
    });
    server.start(false);

    PlatformSpecifics platform;
    EXPECT_FALSE(platform.wsClient.created());
    constexpr int kFollowers = 4;
    std::latch start(kFollowers);
    std::vector<const WebSocketClient*> used(kFollowers);
    std::vector<std::vector<std::string>> heard(kFollowers);
    std::vector<std::thread> followers;
    for (int i = 0; i < kFollowers; ++i)
        followers.emplace_back([&, i] {
            start.arrive_and_wait();
            const WebSocketClient& client = platform.wsClient.get();
            used[i] = &client;
            const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/feed/" + std::to_string(i);
            try {
                client.runSession(url, {.onText = [&heard, i](std::string_view text) { heard[i].emplace_back(text); }});
            } catch (const WebSocketClientError& e) {
                heard[i].emplace_back(e.what());
            }
        });
    for (auto& follower : followers) follower.join();
    for (int i = 0; i < kFollowers; ++i) {
        const std::string who = std::to_string(i);
        EXPECT_EQ(used[i], used[0]) << i;
        EXPECT_EQ(heard[i], (std::vector<std::string>{"hello " + who, "bye " + who}));
    }
    EXPECT_FALSE(platform.jsEngine.created());
}

TEST(PlatformSpecifics, KeyCodesMapToTheirNotes) {
    // Rows from the bottom: Z..slash, A..semicolon, Q..P, 1..0.
    const std::vector<std::pair<std::string, int>> rows = {
        {"44", 53}, {"45", 54}, {"46", 55}, {"47", 56}, {"48", 57}, {"49", 58}, {"50", 59}, {"51", 60},
        {"52", 61}, {"53", 62}, {"30", 58}, {"31", 59}, {"32", 60}, {"33", 61}, {"34", 62}, {"35", 63},
        {"36", 64}, {"37", 65}, {"38", 66}, {"39", 67}, {"16", 63}, {"17", 64}, {"18", 65}, {"19", 66},
        {"20", 67}, {"21", 68}, {"22", 69}, {"23", 70}, {"24", 71}, {"25", 72}, {"2", 68},  {"3", 69},
        {"4", 70},  {"5", 71},  {"6", 72},  {"7", 73},  {"8", 74},  {"9", 75},  {"10", 76}, {"11", 77},
    };
    const PlatformSpecifics& platform = PlatformSpecifics::instance();
    // Together with the lookups of forty different codes, the equal size proves that the table has
    // no further entries. Each row rises by one note per key and starts five above the row below,
    // so notes repeat: codes 49 and 30 both give 58.
    EXPECT_EQ(platform.keyCodeToMidiNote.size(), rows.size());
    for (const auto& [code, note] : rows) {
        SCOPED_TRACE(code);
        const auto found = platform.keyCodeToMidiNote.find(code);
        // Must stop the test here, since the next line would dereference the end iterator.
        ASSERT_NE(found, platform.keyCodeToMidiNote.end());
        EXPECT_EQ(found->second, note);
    }
}

TEST(PlatformSpecifics, KeyCodesOutsideTheTableHaveNoNote) {
    const auto& table = PlatformSpecifics::instance().keyCodeToMidiNote;
    using namespace std::string_view_literals;
    // Codes are matched as exact text, not as numbers, so 044 and a padded 32 find nothing. The sv
    // suffix keeps the length of the last literal at 2; as a plain C string it would end at the
    // NUL and match 4.
    for (std::string_view code : {"12"sv, "1"sv, "0"sv, "15"sv, "26"sv, "40"sv, "43"sv, "54"sv, "57"sv, "044"sv, "02"sv,
                                  " 32"sv, "32 "sv, ""sv, "KEY_Z"sv, "-44"sv, "4\0"sv}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(table.find(code), table.end());
    }
}

}  // namespace
}  // namespace platform
