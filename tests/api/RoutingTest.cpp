/*
 * Exercises the HTTP layer mostly from the outside: requests go over loopback sockets, and the
 * checks read status, headers, body, pushed frames and the files left on disk. Engine-backed tests
 * run against a storage root in a temporary directory, so a file's absence proves that a refused
 * request wrote nothing. Pushed state is checked by sending one more request whose effect must
 * come last, then comparing the frames received. The last test builds a bare server with one route
 * and compares the process's peak memory with its size before the request.
 */
#include "api/Routing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

#include "Module.hpp"
#include "api/Pages.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "platform/StorageRoot.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/Stores.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"

using testsupport::postJson;

// The cases pin two rules. "Request" is dropped at the front as well as at the end, so
// "RequestEchoRequest" gives "/echo", and only the first remaining letter is lowered, which leaves
// "SIMD" inside a name as it is.
TEST(RoutePath, DerivesFromTheRequestTypeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"InsertLogRequest", "/insertLog"}, {"SetSIMDOptimizationRequest", "/setSIMDOptimization"},
        {"VoiceGainRequest", "/voiceGain"}, {"StartSamplingFromMicRequest", "/startSamplingFromMic"},
        {"RequestEchoRequest", "/echo"},
    };
    for (const auto& [type, path] : cases) EXPECT_EQ(api::routePathOf(type), path) << type;
}

// The real server of an engine on a free loopback port.
class InsertLogRoute : public ::testing::Test {
protected:
    // The order of these members matters. They are built from top to bottom, so the variable is
    // set before platform::storageRoot() runs for the engine, and they are destroyed in reverse,
    // so the engine is gone before the variable and the directory are.
    testsupport::TempDir root;
    testsupport::ScopedEnv xdg{"XDG_DATA_HOME", root.str()};
    Engine engine{platform::storageRoot(), "127.0.0.1", 0};
    platform::http::Server& server = engine.server();

    void SetUp() override { engine.start(); }
    std::filesystem::path logs() const { return root.path() / "VantroEngine" / "logs"; }
    unsigned short port() const { return server.port(); }
};

TEST_F(InsertLogRoute, AppendsTheMessageAndAnswersSuccess) {
    const auto reply = postJson(port(), "/insertLog", R"({"message":"hello"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");

    // The unknown key "level" is ignored and does not make the body fail to decode.
    EXPECT_EQ(postJson(port(), "/insertLog", R"({"message":"second","level":3})").status, 200);
    const std::string text = testsupport::readFile(logs());
    // regex_match must cover the whole file, so the heading may appear once only and nothing may
    // follow the second entry. The thirteen digits directly after each message are checked for
    // their shape, not their value.
    EXPECT_TRUE(std::regex_match(text, std::regex("LOGS START\n\nhello[0-9]{13}\n\nsecond[0-9]{13}\n"))) << text;
}

TEST_F(InsertLogRoute, RejectsBodiesThatDoNotDecodeOrAreNotJson) {
    struct Case {
        const char* body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // A JSON body that does not decode gives 400. A content type that is absent or is not JSON
    // gives 500, while one that cannot be parsed gives 400 even with a good body. The last case
    // has a good body and type, so its 403 comes from the Origin header alone.
    const Case cases[] = {
        {"{}", {{"Content-Type", "application/json"}}, 400},
        {R"({"message":"x",})", {{"Content-Type", "application/json"}}, 400},
        {R"({"message":null})", {{"Content-Type", "application/json"}}, 400},
        {"not json", {{"Content-Type", "application/json; charset=UTF-8"}}, 400},
        {R"({"message":"x"})", {}, 500},
        {R"({"message":"x"})", {{"Content-Type", "text/plain"}}, 500},
        {R"({"message":"x"})", {{"Content-Type", "nonsense"}}, 400},
        // Parameters that do not parse: the request never runs.
        {R"({"message":"x"})", {{"Content-Type", "application/json; =;"}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; =utf-8"}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; charset"}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; charset="}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; charset=\"utf-8"}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; a=b c"}}, 400},
        {R"({"message":"x"})", {{"Content-Type", "application/json; ch@rset=utf-8"}}, 400},
        // A page of another origin can never write into the log.
        {R"({"message":"x"})", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        const auto reply = testsupport::httpRequest(port(), "POST", "/insertLog", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.empty()) << c.body;
    }
    // The fixture starts with an empty root, so one accepted request among the cases would have
    // left this file behind.
    EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(InsertLogRoute, AcceptsJsonWithParametersAndOtherCharsets) {
    // Accepted forms include a media type in another case, empty parameters between semicolons,
    // spaces around "=", an empty quoted value, and a quoted value that itself holds ";" and
    // escaped quotes. The last kind fails if the header is simply split at each semicolon.
    for (const char* type :
         {"Application/JSON; charset=utf-8", "application/json;", "application/json ;; charset=utf-8",
          "application/json; charset = \"UTF-8\"", "application/json;charset=us-ascii;q=1",
          R"(application/json; note="a;b \"c\""; charset=utf8)", "application/json; x=\"\""}) {
        EXPECT_EQ(testsupport::httpRequest(port(), "POST", "/insertLog", R"({"message":"a"})", {{"Content-Type", type}})
                      .status,
                  200)
            << type;
    }
    // "é" sent as ISO-8859-1 arrives as UTF-8 in the log.
    EXPECT_EQ(testsupport::httpRequest(port(), "POST", "/insertLog", "{\"message\":\"\xE9\"}",
                                       {{"Content-Type", "application/json; charset=ISO-8859-1"}})
                  .status,
              200);
    // The single byte E9 must become the pair C3 A9. The newline in front ties the match to the
    // start of an entry.
    EXPECT_NE(testsupport::readFile(logs()).find("\n\xC3\xA9"), std::string::npos);
}

TEST_F(InsertLogRoute, TakesBodiesUpToOneMebibyte) {
    const std::string wrapper = R"({"message":""})";
    // The wrapper is 14 bytes, so the first body carries 1,048,512 - 14 = 1,048,498 letters and
    // stays 64 bytes under the limit. The second is twice the limit. The exact boundary is not
    // probed.
    const std::pair<std::size_t, int> cases[] = {{(1u << 20) - 64, 200}, {2u << 20, 413}};
    for (const auto& [size, status] : cases) {
        const std::string body = R"({"message":")" + std::string(size - wrapper.size(), 'm') + R"("})";
        ASSERT_EQ(body.size(), size);
        EXPECT_EQ(postJson(port(), "/insertLog", body).status, status) << size;
    }
}

TEST_F(InsertLogRoute, OnlyPostReachesTheRoute) {
    EXPECT_NE(testsupport::httpRequest(port(), "GET", "/insertLog").status, 200);
}

TEST_F(InsertLogRoute, AFailedWriteIsReportedInTheBody) {
    // A directory where the log goes can never be written as a file.
    std::filesystem::create_directories(logs());
    const auto reply = postJson(port(), "/insertLog", R"({"message":"hello"})");
    // The request itself was handled, so the status stays 200. A client has to read "isSuccessful"
    // to learn that nothing was written.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"isSuccessful":false,"error":"SERVER_WRITE_ERROR"})");
}

// The generator configuration through the real server: held, pushed on "/ws"
// and saved exactly as sent.
class SetGeneratorConfigRoute : public testsupport::LiveTreeServer {
protected:
    // Adds a macro, whose push comes after any push of the requests before it.
    void pushAMacro() {
        // ASSERT_EQ returns from the function on failure, which GoogleTest allows only where the
        // return type is void.
        ASSERT_EQ(postJson(server.port(), "/addTreeBuilderMacro", R"({"macro":{"id":"","name":"M","node":{}}})").status,
                  200);
    }
    // The pushed trees' generator configurations, and whether they hold a macro.
    std::vector<std::string> pushes(std::size_t count) {
        // One frame more than `count` is awaited because the first is the tree sent on connecting.
        // All frames present are then returned, so a surplus push makes the caller's comparison
        // fail.
        EXPECT_TRUE(testsupport::waitUntil([&] { return client->frames().size() >= count + 1; }));
        std::vector<std::string> seen;
        for (const auto& frame : client->frames()) {
            // 25 is the length of the searched key with its quotes and colon. The cut ends at the
            // "mixes" key, so this relies on that key directly following the configuration in the
            // encoded tree.
            const auto from = frame.find(R"("generatorConfiguration":)") + 25;
            seen.push_back(frame.substr(from, frame.find(R"(,"mixes":)") - from) +
                           (frame.find(R"("treeBuilderMacros":{})") == std::string::npos ? " +macro" : ""));
        }
        seen.erase(seen.begin());  // the initial tree
        return seen;
    }
};

TEST_F(SetGeneratorConfigRoute, IsHeldPushedAndSavedVerbatim) {
    // Voice 9 and a minimum above its maximum: nothing is checked or clamped here.
    const std::string configuration =
        R"({"voiceIndex":9,"meanDepth":-2,"wobble":0.25,"womp":1.5,"attackMin":900.0,"attackMax":20.0,)"
        R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
        R"("neverUse":{"transformations":["FM"],"primitives":[],"effects":[]},)"
        R"("alwaysUse":{"transformations":[],"primitives":["Saw"],"effects":["nothing"]},"loadingRandom":true})";
    const auto reply =
        postJson(server.port(), "/setGeneratorConfig", R"({"configuration":)" + configuration + R"(,"extra":1})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
    pushAMacro();
    // The first push comes from the configuration request, before any macro exists. The second
    // comes from the macro and must still carry the same configuration.
    EXPECT_EQ(pushes(2), (std::vector<std::string>{configuration, configuration + " +macro"}));
    EXPECT_EQ(codec::json::encode(*engine.stores().generatorConfig.fetch()), configuration);
    restartEngine();  // the stop writes the pending save
    EXPECT_EQ(testsupport::readFile(library.file("generator_config")), configuration);
}

TEST_F(SetGeneratorConfigRoute, AConfigurationThatDoesNotDecodeChangesNothing) {
    const std::string held = codec::json::encode(*engine.stores().generatorConfig.fetch());
    std::string noWomp = held;
    // Erases the 11 characters of "womp":0.5, and so depends on that default value. If the text is
    // not found, erase throws and the test fails instead of posting a complete configuration.
    noWomp.erase(noWomp.find(R"("womp":0.5,)"), 11);
    for (const std::string& body :
         {R"({"configuration":)" + noWomp + "}", std::string(R"({"configuration":null})"), std::string("{}")}) {
        EXPECT_EQ(postJson(server.port(), "/setGeneratorConfig", body).status, 400) << body;
    }
    pushAMacro();
    // A single push, the macro's, shows that the three refused bodies pushed nothing and left the
    // held configuration alone.
    EXPECT_EQ(pushes(1), std::vector<std::string>{held + " +macro"});
    restartEngine();
    // Stopping the engine writes a pending save, so the file's absence means that none was
    // pending.
    EXPECT_FALSE(std::filesystem::exists(library.file("generator_config")));
}

TEST(OperationMessages, ResponsesHaveTheEnvelopeFormsAndTextForms) {
    const api::InsertLogResponse failed{false, api::InsertLogError::SERVER_WRITE_ERROR};
    EXPECT_EQ(codec::json::textForm(failed), "InsertLogResponse(isSuccessful=false, error=SERVER_WRITE_ERROR)");
    EXPECT_EQ(codec::json::encode(api::InsertLogResponse{}), R"({"isSuccessful":true,"error":null})");
    // "error" must be present even on success, where its value is null. Leaving the key out is a
    // decode error, not a default.
    EXPECT_THROW(codec::json::decode<api::InsertLogResponse>(R"({"isSuccessful":true})"), codec::json::DecodeError);
    EXPECT_EQ(codec::json::textForm(api::InsertLogRequest{"hi"}), "InsertLogRequest(message=hi)");
}

TEST_F(InsertLogRoute, TheIndexPageComesFromTheCacheOrElseTheBundle) {
    const auto fromBundle = testsupport::httpRequest(port(), "GET", "/");
    EXPECT_EQ(fromBundle.status, 200);
    EXPECT_EQ(fromBundle.header("Content-Type"), "text/html");
    EXPECT_NE(fromBundle.body.find("<title>Vantro</title>"), std::string::npos);

    std::filesystem::create_directories(root.path() / "VantroEngine" / "vantro_client");
    // The page is replaced while the server runs and the next request already gets it, so the
    // cached file is looked for on each request and goes before the bundled page.
    testsupport::writeFile(root.path() / "VantroEngine" / "vantro_client" / "index.html", "<p>cached</p>");
    EXPECT_EQ(testsupport::httpRequest(port(), "GET", "/").body, "<p>cached</p>");
    EXPECT_FALSE(api::readCachedFile(engine.storageRoot(), "vantro_client", "../logs").has_value());
    // With std::filesystem, joining a directory and an absolute path gives the absolute path
    // alone, so such a name must yield no value instead of a file from elsewhere.
    EXPECT_FALSE(api::readCachedFile(engine.storageRoot(), "vantro_client", "/etc/passwd").has_value());
}

namespace {

// The smallest type the route below can decode: fields() ties the "samples" key to the vector, and
// serialName gives the type its name.
struct SampleUpload {
    std::vector<float> samples;
    static constexpr std::string_view serialName = "test.SampleUpload";
    static constexpr auto fields() { return std::tuple{codec::json::field("samples", &SampleUpload::samples)}; }
};

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::size_t statusBytes(const std::string& key) {
    // Lines look like "VmRSS:   2048 kB". stoull skips the blanks and stops at the unit, so this
    // one gives 2048 * 1024 = 2,097,152. A key that is not found gives 0, which the caller checks
    // for.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// Posts {"samples":[0,0,...,0]} with `count` numbers, written from a small buffer
// so that the sender adds nothing to the process's size; returns the answer's body.
std::string postZeros(unsigned short port, std::size_t count, std::size_t& bodySize) {
    const std::string head = R"({"samples":[)", tail = "0]}";
    // `count` must be at least 1, since count - 1 is unsigned. For 3 numbers the size is 12 + 4 +
    // 3 = 19, the length of {"samples":[0,0,0]}.
    bodySize = head.size() + 2 * (count - 1) + tail.size();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return "<no connection>";
    }
    const auto sendAll = [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return, where SIGPIPE would end the
            // whole test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    std::string zeros;
    for (int i = 0; i < 32768; ++i) zeros += "0,";
    bool sent = sendAll(
                    "POST /samples HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(bodySize) + "\r\n\r\n") &&
                sendAll(head);
    // Each turn sends up to 65,536 bytes of "0,". Both `left` and the buffer size are even, so the
    // last piece ends after a comma and the tail's "0" completes the array.
    for (std::size_t left = 2 * (count - 1); sent && left > 0;) {
        const std::size_t n = std::min(left, zeros.size());
        sent = sendAll(std::string_view(zeros).substr(0, n));
        left -= n;
    }
    if (sent) sendAll(tail);
    std::string raw;
    char buffer[4096];
    // Reads until the server closes, which "Connection: close" asks for. The answer is read even
    // if sending broke off, so an early refusal still reaches the caller.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto headerEnd = raw.find("\r\n\r\n");
    // The result is the status line, a space and the body, for example "HTTP/1.1 200 OK 3 zeros".
    // Without a complete header the raw bytes are returned, so they show up in the failed
    // comparison.
    return headerEnd == std::string::npos ? raw : raw.substr(0, raw.find("\r\n")) + " " + raw.substr(headerEnd + 4);
}

}  // namespace

// A route that takes samples: its body may be large, and decoding it costs little more
// than the body and the decoded samples.
TEST(LargeBodyRoute, DecodingCostsAtMostThreeTimesTheBodyPlusTheResult) {
    using platform::http::Method;
    platform::http::Server server{
        "127.0.0.1", 0, [](platform::http::Server& s) {
            api::Application app{s};
            api::configureSerialization(app);
            // The handler captures the converters by value because `app` is a local of this setup
            // function and is gone by the time a request arrives.
            s.route(
                Method::POST, "/samples",
                [converters = app.converters](const platform::http::Request& request) {
                    const auto upload = api::decodeJsonBody<SampleUpload>(request, converters);
                    const bool allZero =
                        std::all_of(upload.samples.begin(), upload.samples.end(), [](float v) { return v == 0.0f; });
                    return platform::http::Response::text(std::to_string(upload.samples.size()) +
                                                          (allZero ? " zeros" : " other"));
                },
                platform::http::BodySize::Large);
        }};
    server.start(false);

    // The temporary stream is destroyed at the end of this statement, which flushes the write
    // before the next line reads the size.
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the current size
    const std::size_t before = statusBytes("VmRSS");
    ASSERT_GT(before, 0u);
    ASSERT_LE(statusBytes("VmHWM"), before + (4u << 20)) << "the peak could not be reset";

    // A body of n numbers takes 2n + 13 bytes. This gives 33,554,425 numbers in 67,108,863 bytes,
    // the largest such body that fits in 64 MiB.
    const std::size_t count = ((64u << 20) - 13) / 2;
    std::size_t bodySize = 0;
    const std::string answer = postZeros(server.port(), count, bodySize);
    const std::size_t peak = statusBytes("VmHWM");

    EXPECT_EQ(answer, "HTTP/1.1 200 OK " + std::to_string(count) + " zeros");
    // About 192 MiB for three bodies, 128 MiB for the decoded floats and 32 MiB of slack, 352 MiB
    // in all. Server and sender share this process, so both count towards the peak.
    const std::size_t allowance = 3 * bodySize + count * sizeof(float) + (32u << 20);
    EXPECT_LE(peak - before, allowance) << "peak grew by " << (peak - before) / (1 << 20) << " MiB for a "
                                        << bodySize / (1 << 20) << " MiB body";
}
