#pragma once
// A master's note channel for a follower to follow: a "/ws/midi" endpoint on
// a free loopback port that keeps every session it accepts, so the test can
// send frames on it or close it; and the waits on the follower's log that
// the follower tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/HttpServer.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

class MasterEndpoint {
public:
    explicit MasterEndpoint(platform::http::ServerOptions options = {})
        : server_(
              "127.0.0.1", 0,
              [this](platform::http::Server& s) {
                  s.webSocket("/ws/midi",
                              platform::http::WebSocketHandlers{
                                  .onOpen =
                                      [this](const std::shared_ptr<platform::http::WebSocketSession>& session) {
                                          std::lock_guard lock(mutex_);
                                          sessions_.push_back(session);
                                      },
                                  .onText = {},
                                  .onClose = [](const std::shared_ptr<platform::http::WebSocketSession>&) {},
                                  .onError = {},
                              });
              },
              options) {
        server_.start(false);
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // The URL a follower of this master connects to.
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/midi"; }
    std::size_t opened() {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }
    bool waitOpened(std::size_t count) {
        return waitUntil([&] { return opened() >= count; });
    }
    std::shared_ptr<platform::http::WebSocketSession> session(std::size_t k) {
        std::lock_guard lock(mutex_);
        return sessions_.at(k);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::http::WebSocketSession>> sessions_;
    platform::http::Server server_;
};

// How many of the follower's "PEER" log lines under a storage root start
// with `prefix`.
inline std::size_t peerLinesStartingWith(const std::filesystem::path& root, const std::string& prefix) {
    const auto lines = loggedLines(root, "PEER");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Waits until the follower under `root` has logged `connected` sessions in
// all and `master` has seen `sessions` of them open.
inline void waitConnected(const std::filesystem::path& root, MasterEndpoint& master, std::size_t connected,
                          std::size_t sessions) {
    ASSERT_TRUE(waitUntil([&] { return peerLinesStartingWith(root, "connected to ") >= connected; }));
    ASSERT_TRUE(master.waitOpened(sessions));
}

}  // namespace testsupport
