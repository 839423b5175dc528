#pragma once
// The fixtures of the hub's channel tests: the real server, and for the tree
// channel the hub's elements at their initial values.
#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Module.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/HubState.hpp"
#include "support/StorageTestEnv.hpp"

namespace socketmanagertest {

// Note events here are queued in bursts far faster than a client reads; what
// is looked at is their order, so the bound on unsent frames is out of reach.
class Channels : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0, {.webSocketUnsentFrames = 100000}};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    void SetUp() override { engine.start(); }

    // The lines logged under one tag so far.
    std::vector<std::string> logLines(const std::string& tag) const {
        return testsupport::loggedLines(storage.root(), tag);
    }
};

// A session that can no longer take frames.
class ClosedSession : public platform::http::WebSocketSession {
public:
    void sendText(Frame) override {}
    void close() override {}
    const platform::http::Request& upgradeRequest() const override { return request_; }
    bool isOpen() const override { return false; }

private:
    platform::http::Request request_;
};

// The tree of a hub holding every element's initial value.
inline const std::string DEFAULT_TREE =
    R"({"collection":{},"sequences":{},"lastTen":{},"primitivesCatalogue":{},"effectsCatalogue":{},)"
    R"("transformationsCatalogue":{},"voiceSnapshots":[],"treeBuilderMacros":{},)"
    R"("controlMapping":{"mappings":[],"peers":[],"masterAddress":null},)"
    R"("cursorState":{"cursoredVoiceIndex":0,"cursoredInstrumentId":null,"cursoredSequenceId":null,)"
    R"("cursoredPeerIndex":0,"armState":"IDLE","cursoredMixVoiceIndex":0,"cursoredMixId":null,)"
    R"("keyboardAsMidi":false,"guidanceMessage":null},)"
    R"("bankState":{"instrumentBank":{},"sequenceBank":{},"mixBank":{},"macroBank":{}},)"
    R"("learnedTrigger":null,)"
    R"("generatorConfiguration":{"voiceIndex":0,"meanDepth":4,"wobble":0.5,"womp":0.5,"attackMin":10.0,)"
    R"("attackMax":500.0,"decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,)"
    R"("releaseMax":2000.0,"neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
    R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]},"loadingRandom":false},)"
    R"("mixes":{},"mixVoices":[]})";

// The real server with the hub's elements at their initial values; whatever
// the hub held before comes back afterwards.
// Pushes here come in bursts far faster than a client reads; what is looked
// at is their order, so the bound on a client's unsent frames is out of reach.
class TreeChannel : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0, {.webSocketUnsentFrames = 100000}};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    std::optional<testsupport::HubState> state;

    void SetUp() override {
        engine.start();      // seeds the hub from the stores
        hub.awaitPushes();   // whose pushes are out before any client joins
        state.emplace(hub);  // then every element at its initial value until the test ends
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.listeners.size() == 0; }));
    }
};

}  // namespace socketmanagertest
