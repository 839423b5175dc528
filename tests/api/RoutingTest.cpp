#include "api/Routing.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "Module.hpp"
#include "api/Pages.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

using testsupport::postJson;

TEST(RoutePath, DerivesFromTheRequestTypeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"InsertLogRequest", "/insertLog"},
        {"SetSIMDOptimizationRequest", "/setSIMDOptimization"},
        {"VoiceGainRequest", "/voiceGain"},
        {"StartSamplingFromMicRequest", "/startSamplingFromMic"},
        {"RequestEchoRequest", "/echo"},
    };
    for (const auto& [type, path] : cases) EXPECT_EQ(api::routePathOf(type), path) << type;
}

// The real server on a free loopback port, set up by the application's module.
class InsertLogRoute : public ::testing::Test {
protected:
    testsupport::TempDir root;
    testsupport::ScopedEnv xdg{"XDG_DATA_HOME", root.str()};
    platform::http::Server server{"127.0.0.1", 0, module};

    void SetUp() override { server.start(false); }
    std::filesystem::path logs() const { return root.path() / "VantroEngine" / "logs"; }
    unsigned short port() const { return server.port(); }
};

TEST_F(InsertLogRoute, AppendsTheMessageAndAnswersSuccess) {
    const auto reply = postJson(port(), "/insertLog", R"({"message":"hello"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");

    EXPECT_EQ(postJson(port(), "/insertLog", R"({"message":"second","level":3})").status, 200);
    const std::string text = testsupport::readFile(logs());
    EXPECT_TRUE(std::regex_match(text, std::regex("LOGS START\n\nhello[0-9]{13}\n\nsecond[0-9]{13}\n"))) << text;
}

TEST_F(InsertLogRoute, RejectsBodiesThatDoNotDecodeOrAreNotJson) {
    struct Case {
        const char* body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"{}", {{"Content-Type", "application/json"}}, 400},
        {R"({"message":"x",})", {{"Content-Type", "application/json"}}, 400},
        {R"({"message":null})", {{"Content-Type", "application/json"}}, 400},
        {"not json", {{"Content-Type", "application/json; charset=UTF-8"}}, 400},
        {R"({"message":"x"})", {}, 500},
        {R"({"message":"x"})", {{"Content-Type", "text/plain"}}, 500},
        {R"({"message":"x"})", {{"Content-Type", "nonsense"}}, 400},
        // A page of another origin can never write into the log.
        {R"({"message":"x"})", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        const auto reply = testsupport::httpRequest(port(), "POST", "/insertLog", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.empty()) << c.body;
    }
    EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(InsertLogRoute, AcceptsJsonWithParametersAndOtherCharsets) {
    EXPECT_EQ(testsupport::httpRequest(port(), "POST", "/insertLog", R"({"message":"a"})",
                                       {{"Content-Type", "Application/JSON; charset=utf-8"}})
                  .status,
              200);
    // "é" sent as ISO-8859-1 arrives as UTF-8 in the log.
    EXPECT_EQ(testsupport::httpRequest(port(), "POST", "/insertLog", "{\"message\":\"\xE9\"}",
                                       {{"Content-Type", "application/json; charset=ISO-8859-1"}})
                  .status,
              200);
    EXPECT_NE(testsupport::readFile(logs()).find("\n\xC3\xA9"), std::string::npos);
}

TEST_F(InsertLogRoute, OnlyPostReachesTheRoute) {
    EXPECT_NE(testsupport::httpRequest(port(), "GET", "/insertLog").status, 200);
}

TEST_F(InsertLogRoute, AFailedWriteIsReportedInTheBody) {
    // A storage root below a regular file can never be created.
    testsupport::writeFile(root.path() / "blocker", "x");
    testsupport::ScopedEnv below{"XDG_DATA_HOME", (root.path() / "blocker").string()};
    const auto reply = postJson(port(), "/insertLog", R"({"message":"hello"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"isSuccessful":false,"error":"SERVER_WRITE_ERROR"})");
}

TEST(OperationMessages, ResponsesHaveTheEnvelopeFormsAndTextForms) {
    const api::InsertLogResponse failed{false, api::InsertLogError::SERVER_WRITE_ERROR};
    EXPECT_EQ(api::json::textForm(failed), "InsertLogResponse(isSuccessful=false, error=SERVER_WRITE_ERROR)");
    EXPECT_EQ(api::json::encode(api::InsertLogResponse{}), R"({"isSuccessful":true,"error":null})");
    EXPECT_THROW(api::json::decode<api::InsertLogResponse>(R"({"isSuccessful":true})"), api::json::DecodeError);
    EXPECT_EQ(api::json::textForm(api::InsertLogRequest{"hi"}), "InsertLogRequest(message=hi)");
}

TEST_F(InsertLogRoute, TheIndexPageComesFromTheCacheOrElseTheBundle) {
    const auto fromBundle = testsupport::httpRequest(port(), "GET", "/");
    EXPECT_EQ(fromBundle.status, 200);
    EXPECT_EQ(fromBundle.header("Content-Type"), "text/html");
    EXPECT_NE(fromBundle.body.find("<title>Vantro</title>"), std::string::npos);

    std::filesystem::create_directories(root.path() / "VantroEngine" / "vantro_client");
    testsupport::writeFile(root.path() / "VantroEngine" / "vantro_client" / "index.html", "<p>cached</p>");
    EXPECT_EQ(testsupport::httpRequest(port(), "GET", "/").body, "<p>cached</p>");
    EXPECT_FALSE(api::readCachedFile("vantro_client", "../logs").has_value());
    EXPECT_FALSE(api::readCachedFile("vantro_client", "/etc/passwd").has_value());
}
