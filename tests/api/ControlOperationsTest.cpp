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

// A new peer at an address this engine never contacts is refused in words,
// and nothing is pushed or stored; one stored already (read from the file)
// still goes through when the configuration is sent back whole.
TEST_F(ControlOperations, ANewPeerThatCanNeverBeContactedIsRefusedInWords) {
    const std::string kept = R"({"address":"https://kept:8080","name":"Kept"})";
    testsupport::writeFile(library.file("control_mapping"),
                           R"({"mappings":[],"peers":[)" + kept + R"(],"masterAddress":null})");
    restartEngine();
    const auto withNew = [&](const std::string& address) {
        return R"({"config":{"peers":[)" + kept + R"(,{"address":")" + address + R"(","name":"New"}]}})";
    };
    // As sent in JSON, and so shown in the answer (control characters escaped).
    for (const std::string address : {"https://b:8080", "http://b:8080/", "http://u@b:8080", "http://b:0", "ftp://b",
                                      "http://b:8080?x", R"(http://b\n:1)"}) {
        const auto reply = testsupport::postJson(server.port(), "/setControlMapping", withNew(address));
        EXPECT_EQ(reply.status, 400) << address;
        EXPECT_NE(reply.body.find("\"" + address + "\" is never contacted: a peer is reached at \"http://\""),
                  std::string::npos)
            << reply.body;
    }
    clock.advance(milliseconds(2000));
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(reporter().config()->peers.size(), 1u);

    expectSuccess("/setControlMapping", withNew(unreachable()));
    const auto pushes = pushesAfter(1, 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].controlMapping.peers.size(), 2u);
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
