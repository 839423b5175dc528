// POST /subscribeToPeerHost: who may make itself this instance's master, and
// what one accepted subscription does (log lines, the delayed save, no push).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/SocketManager.hpp"
#include "platform/http/RequestGuard.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveControlServer.hpp"
#include "support/NetworkNamespace.hpp"

namespace {

using std::chrono::milliseconds;

TEST(SubscribeToPeerHostCaller, OnlyThisMachineAndPrivateNetworksMayCall) {
    struct Row {
        const char* host;
        bool accepted;
    };
    const Row rows[] = {
        {"127.0.0.1", true},
        {"127.9.8.7", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.1.1", true},
        {"::1", true},
        {"fd12::1", true},
        {"172.32.0.1", false},
        {"172.15.0.1", false},
        {"8.8.8.8", false},
        {"192.169.0.1", false},
        {"::2", false},
        {"fe80::1", false},
        {"2001:db8::1", false},
        {"unknown", false},
        {"", false},
        {"localhost", false},
    };
    for (const Row& row : rows) EXPECT_EQ(platform::http::isLoopbackOrPrivate(row.host), row.accepted) << row.host;
}

// Callers with addresses of their own: the real executable in a network
// namespace whose loopback interface also holds public and private addresses.
TEST(SubscribeToPeerHostCaller, ARefusedCallerGetsForbiddenAndChangesNothing) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    for (const char* address : {"8.8.8.8/32", "172.32.0.1/32", "10.1.2.3/32"})
        ASSERT_TRUE(testsupport::runToEnd({"ip", "address", "add", address, "dev", "lo"})) << address;
    testsupport::TempDir tmp;
    const auto output = tmp.path() / "out.txt";
    testsupport::RunningServer server(tmp.str(), output, {}, tmp.path() / "err.txt");
    ASSERT_TRUE(server.waitUntilServing());

    const auto subscribeFrom = [&](const std::string& caller, const std::string& body = "{}") {
        return testsupport::httpRequestFrom(caller, "127.0.0.1", testsupport::kServerPort, "POST",
                                            "/subscribeToPeerHost", body, {{"Content-Type", "application/json"}});
    };
    // Refused before the body is read: one that would not decode is refused alike.
    for (const auto& [caller, body] : {std::pair{"8.8.8.8", "{}"}, std::pair{"172.32.0.1", "[]"}}) {
        const auto reply = subscribeFrom(caller, body);
        EXPECT_EQ(reply.status, 403) << caller;
        EXPECT_EQ(reply.body, "") << caller;
    }
    EXPECT_EQ(subscribeFrom("10.1.2.3").body, R"({"isSuccessful":true,"error":null})");

    const auto file = tmp.path() / "VantroEngine" / "control_mapping";
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(file); }));
    EXPECT_EQ(testsupport::readFile(file), R"({"mappings":[],"peers":[],"masterAddress":"http://10.1.2.3:8080"})");
    std::istringstream text(testsupport::readFile(output));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line) && lines.size() < 4;)
        if (line.rfind("[PEER] ", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"[PEER] subscribeToPeerHost refused from 8.8.8.8",
                                               "[PEER] subscribeToPeerHost refused from 172.32.0.1",
                                               "[PEER] subscribeToPeerHost received, hostAddress=http://10.1.2.3:8080",
                                               "[PEER] startPeerHostSubscription url=ws://10.1.2.3:8080/ws/midi"}));
    server.terminate();
}

// The new master is followed at once, on port 8080 of the caller's address:
// in a network of its own, so that no server another test runs there is
// followed. Outside, the body only runs the test again in one.
class SubscribeToPeerHost : public testsupport::LiveControlServer {
protected:
    void SetUp() override {
        if (!testsupport::inPrivateNamespace()) return;
        ASSERT_TRUE(testsupport::bringUpLoopback());
        LiveControlServer::SetUp();
    }
    void TearDown() override {
        if (testsupport::inPrivateNamespace()) LiveControlServer::TearDown();
    }
};

TEST_F(SubscribeToPeerHost, ACallerOnThisMachineBecomesTheMasterSavedLaterButNotPushed) {
    RUN_IN_PRIVATE_NAMESPACE();
    const auto pushedBefore = hub.controlMapping.get();
    expectSuccess("/subscribeToPeerHost", R"({"ignored":1})");

    const auto lines = testsupport::loggedLines(library.root(), "PEER");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "subscribeToPeerHost received, hostAddress=http://127.0.0.1:8080");
    EXPECT_EQ(lines[1], "startPeerHostSubscription url=ws://127.0.0.1:8080/ws/midi");
    EXPECT_EQ(reporter().config()->masterAddress, "http://127.0.0.1:8080");

    const auto file = library.file("control_mapping");
    clock.advance(milliseconds(1999));
    EXPECT_FALSE(std::filesystem::exists(file));
    clock.advance(milliseconds(1));
    EXPECT_EQ(testsupport::readFile(file), R"({"mappings":[],"peers":[],"masterAddress":"http://127.0.0.1:8080"})");
    EXPECT_EQ(hub.controlMapping.get(), pushedBefore);
}

}  // namespace
