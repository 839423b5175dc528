#pragma once
// A fresh library under its own storage root, an engine on it serving on a
// free loopback port, and one "/ws" client that already has its initial tree
// and no push of the seeding still to come. The engine stops with the test.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Module.hpp"
#include "reporters/Stores.hpp"
#include "api/SocketManager.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/LibraryStores.hpp"
#include "support/WebSocketTestClient.hpp"

namespace testsupport {

class LiveTreeServer : public ::testing::Test {
protected:
    TempLibrary library;
    Engine engine{reporters::processStores(), library.root().string(), "127.0.0.1", 0};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    std::optional<ChannelReader> client;

    void SetUp() override {
        engine.start();
        hub.awaitPushes();
        client.emplace(server.port(), "/ws");
        ASSERT_TRUE(waitUntil([&] { return client->frames().size() == 1; }));
    }
    void TearDown() override { hub.awaitPushes(); }
    std::vector<std::string> frames() { return client->frames(); }
    // Returns once the pushes asked for so far are out and the client has the
    // newest of them: the tree as it stands.
    void awaitNewestTree() {
        hub.awaitPushes();
        const std::string newest = codec::json::encode(hub.serverTree());
        EXPECT_TRUE(waitUntil([&] { return client->lastFrame() == newest; }));
    }
    // Returns once every frame pushed so far has reached the client, also when
    // the newest tree looks like an older one: a marked tree is pushed after
    // them, then the tree as it was again.
    void awaitFramesArrived() {
        const auto was = hub.learnedTrigger.get();
        hub.learnedTrigger.set(api::tree::LearnedTrigger{platform::KeyboardKeyTrigger{"frames arrived"}});
        hub.notify();
        hub.awaitPushes();
        hub.learnedTrigger.set(was);
        EXPECT_TRUE(waitUntil([&] { return client->lastFrameHas(R"("code":"frames arrived")"); }));
        hub.notify();
        awaitNewestTree();
    }
};

}  // namespace testsupport
