#pragma once
// A fresh library under its own storage root, the real server seeded from it
// on a free loopback port, and one "/ws" client that already has its initial tree.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Module.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/LibraryStores.hpp"
#include "support/WebSocketTestClient.hpp"

namespace testsupport {

class LiveTreeServer : public ::testing::Test {
protected:
    TempLibrary library;
    platform::http::Server server{"127.0.0.1", 0, module};
    std::optional<ChannelReader> client;

    void SetUp() override {
        server.start(false);
        client.emplace(server.port(), "/ws");
        ASSERT_TRUE(waitUntil([&] { return client->frames().size() == 1; }));
    }
    std::vector<std::string> frames() { return client->frames(); }
};

}  // namespace testsupport
