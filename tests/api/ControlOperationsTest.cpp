// The control operations through their routes on the real server: answers,
// pushes on "/ws" and the "control_mapping" file under a temporary storage
// root, its delayed save on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "codec/Json.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveControlServer.hpp"
#include "support/LoopbackSockets.hpp"

namespace {

using std::chrono::milliseconds;
using testsupport::buttonMapping;

// Peers and masters are asked and followed at once: one where nothing
// listens answers at once, and nothing outside the machine is asked.
std::string unreachable() { return "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()); }

class ControlOperations : public testsupport::LiveControlServer {};

TEST_F(ControlOperations, RoutesAnswerSuccessAndRefuseABodyThatIsNoObject) {
    struct Row {
        const char* method;
        const char* path;
        const char* body;  // nullptr: none
        int status;
    };
    const Row rows[] = {
        {"GET", "/startInputLearn", nullptr, 200},
        {"POST", "/startInputLearn", "{}", 200},
        {"GET", "/stopInputLearn", nullptr, 200},
        {"POST", "/stopInputLearn", R"({"any":1})", 200},
        {"POST", "/stopInputLearn", "[]", 400},
        {"POST", "/setKeyboardAsMidi", "{}", 400},
        {"POST", "/setControlMapping", "{}", 400},
        {"POST", "/setControlMapping", R"({"config":null})", 400},
        {"POST", "/setControlMapping",
         R"({"config":{"mappings":[{"trigger":{"type":"HidButton","code":1},)"
         R"("action":"StopMicrophone"}]}})",
         400},
    };
    for (const Row& row : rows) {
        const auto reply = row.body ? testsupport::postJson(server.port(), row.path, row.body)
                                    : testsupport::httpRequest(server.port(), row.method, row.path);
        EXPECT_EQ(reply.status, row.status) << row.method << " " << row.path << " " << (row.body ? row.body : "");
        if (row.status == 200) {
            EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << row.path;
        }
    }
    // Learn and refused configurations pushed nothing.
    EXPECT_EQ(frames().size(), 1u);
}

// Peers at addresses this engine never contacts are kept as sent, pushed and
// saved; each new one gets its FAILED line without a connection being made,
// and the peers after it are still asked. One stored already (read from the
// file) is no new peer when the configuration comes back whole.
TEST_F(ControlOperations, PeersAtAddressesNeverContactedAreKeptAsSentEachWithItsFailedLine) {
    const std::string kept = "https://kept:8080";
    testsupport::writeFile(library.file("control_mapping"), R"({"mappings":[],"peers":[{"address":")" + kept +
                                                                R"(","name":"Kept"}],"masterAddress":null})");
    restartEngine();
    // Where a contact of the first address would land: nothing may connect.
    testsupport::SilentServer listener;
    const std::vector<std::string> never = {"http://127.0.0.1:" + std::to_string(listener.port()) + "/c",
                                            "https://b:8080",
                                            "http://u@b:8080",
                                            "http://b:0",
                                            "ftp://b",
                                            "http://b:8080?x",
                                            "http://b\n:1"};
    const std::string last = unreachable();
    model::ControlMappingConfiguration config;
    config.peers.push_back({kept, "Kept"});
    for (const std::string& address : never) config.peers.push_back({address, "Never"});
    config.peers.push_back({last, "Last"});
    expectSuccess("/setControlMapping", R"({"config":)" + codec::json::encode(config) + "}");

    const auto pushes = pushesAfter(1, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].controlMapping.peers, config.peers);
    clock.advance(milliseconds(2000));
    EXPECT_EQ(
        codec::json::decode<model::ControlMappingConfiguration>(testsupport::readFile(library.file("control_mapping")))
            .peers,
        config.peers);

    // Logged as sent, control characters escaped.
    std::vector<std::string> expected;
    std::string list;
    for (const std::string& address : never) {
        const std::string shown = reporters::escapeControlCharacters(address);
        list += shown + ", ";
        expected.push_back("sending subscribeToPeerHost to " + shown);
        expected.push_back("subscribeToPeerHost FAILED for " + shown + ": invalid peer address");
    }
    expected.insert(expected.begin(), "new peers detected: [" + list + last + "]");
    expected.push_back("sending subscribeToPeerHost to " + last);
    const auto logged = [&] { return testsupport::loggedLines(library.root(), "PEER"); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged().size() >= expected.size() + 1; })) << logged().size();
    std::vector<std::string> lines = logged();
    const std::string lastLine = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, expected);
    // The last one was asked: what failed it is the connection, not its address.
    EXPECT_EQ(lastLine.rfind("subscribeToPeerHost FAILED for " + last + ": ", 0), 0u) << lastLine;
    EXPECT_EQ(lastLine.find("invalid peer address"), std::string::npos) << lastLine;
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(ControlOperations, ABurstOfMappingsIsPushedEachTimeAndWrittenOnceAfterTheLastWithoutItsMaster) {
    const std::string configs[] = {
        R"({"mappings":[)" + buttonMapping(300, "SelectVoice1") + "]}",
        R"({"mappings":[)" + buttonMapping(300, "SelectVoice2") + R"(],"peers":[{"address":")" + unreachable() +
            R"(","name":"B"}]})",
        R"({"mappings":[)" + buttonMapping(300, "SelectVoice3", "SelectVoice4") +
            R"(],"peers":[],"masterAddress":"http://elsewhere:8080"})",
    };
    const auto file = library.file("control_mapping");
    for (const std::string& config : configs) {
        if (&config != &configs[0]) clock.advance(milliseconds(500));
        expectSuccess("/setControlMapping", R"({"config":)" + config + "}");
    }
    const auto pushes = pushesAfter(1, 3);
    ASSERT_EQ(pushes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        auto expected = codec::json::decode<model::ControlMappingConfiguration>(configs[k]);
        expected.masterAddress.reset();
        EXPECT_EQ(pushes[k].controlMapping, expected) << k;
    }

    clock.advance(milliseconds(1999));
    EXPECT_FALSE(std::filesystem::exists(file));
    clock.advance(milliseconds(1));
    EXPECT_EQ(testsupport::readFile(file),
              R"({"mappings":[{"trigger":{"type":"HidButton","code":300},"action":"SelectVoice3",)"
              R"("releaseAction":"SelectVoice4"}],"peers":[],"masterAddress":null})");
    clock.advance(milliseconds(10000));
    EXPECT_EQ(clock.pendingCount(), 0u);

    // After a restart the stored mapping acts.
    restartEngine();
    press(300);
    ASSERT_TRUE(testsupport::waitUntil([&] { return latest().cursorState.cursoredVoiceIndex == 3; }));
}

TEST_F(ControlOperations, AnEmptyConfigurationClearsMappingsAndPeersButKeepsTheStoredMaster) {
    const std::string master = unreachable();
    testsupport::writeFile(library.file("control_mapping"),
                           R"({"mappings":[)" + buttonMapping(300, "SelectVoice1") +
                               R"(],"peers":[{"address":"http://b:8080","name":"B"}],"masterAddress":")" + master +
                               "\"}");
    restartEngine();
    EXPECT_EQ(reporter().config()->masterAddress, master);

    expectSuccess("/setControlMapping", R"({"config":{}})");
    const auto pushes = pushesAfter(1, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].controlMapping, (model::ControlMappingConfiguration{{}, {}, master}));
    clock.advance(milliseconds(2000));
    EXPECT_EQ(testsupport::readFile(library.file("control_mapping")),
              R"({"mappings":[],"peers":[],"masterAddress":")" + master + "\"}");
}

}  // namespace
