// POST /subscribeToPeerHost: who may make itself this instance's master, and
// what one accepted subscription does (log lines, the delayed save, no push).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/SocketManager.hpp"
#include "platform/http/RequestGuard.hpp"
#include "support/LiveControlServer.hpp"

namespace {

using std::chrono::milliseconds;

TEST(SubscribeToPeerHostCaller, OnlyThisMachineAndPrivateNetworksMayCall) {
    struct Row {
        const char* host;
        bool accepted;
    };
    const Row rows[] = {
        {"127.0.0.1", true},   {"127.9.8.7", true},      {"10.1.2.3", true},    {"172.16.0.1", true},
        {"172.31.255.255", true}, {"192.168.1.1", true}, {"::1", true},         {"fd12::1", true},
        {"172.32.0.1", false}, {"172.15.0.1", false},    {"8.8.8.8", false},    {"192.169.0.1", false},
        {"::2", false},        {"fe80::1", false},       {"2001:db8::1", false}, {"unknown", false},
        {"", false},           {"localhost", false},
    };
    for (const Row& row : rows) EXPECT_EQ(platform::http::isLoopbackOrPrivate(row.host), row.accepted) << row.host;
}

class SubscribeToPeerHost : public testsupport::LiveControlServer {};

TEST_F(SubscribeToPeerHost, ACallerOnThisMachineBecomesTheMasterSavedLaterButNotPushed) {
    const auto pushedBefore = api::SocketManager::instance().controlMapping.get();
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
    EXPECT_EQ(api::SocketManager::instance().controlMapping.get(), pushedBefore);
}

}  // namespace
