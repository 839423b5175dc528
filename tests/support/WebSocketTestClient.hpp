#pragma once
// A WebSocket client for tests: reads the text frames of one channel on a
// thread of its own until destroyed.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/WebSocketClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

class ChannelReader {
public:
    // A tree with a few random diagrams passes the client's default limit.
    ChannelReader(unsigned short port, const std::string& path, std::size_t messageLimit = 64u << 20) {
        thread_ = std::jthread(
            [this, messageLimit, url = "ws://127.0.0.1:" + std::to_string(port) + path](std::stop_token stop) {
                try {
                    platform::WebSocketClient({.messageLimit = messageLimit})
                        .runSession(url,
                                    {.onOpen = [this] { opened_ = true; },
                                     .onText =
                                         [this](std::string_view text) {
                                             const std::lock_guard lock(mutex_);
                                             frames_.emplace_back(text);
                                         }},
                                    stop);
                } catch (const std::exception&) {}
            });
    }
    bool waitOpen() {
        return waitUntil([this] { return opened_.load(); });
    }
    std::vector<std::string> frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t frameCount() {
        const std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::string lastFrame() {
        const std::lock_guard lock(mutex_);
        return frames_.empty() ? std::string() : frames_.back();
    }
    // Whether the newest frame holds the text; copies nothing of a large frame.
    bool lastFrameHas(std::string_view text) {
        const std::lock_guard lock(mutex_);
        return !frames_.empty() && frames_.back().find(text) != std::string::npos;
    }

private:
    std::atomic<bool> opened_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::jthread thread_;  // last: stopped and joined before the frames go
};

}  // namespace testsupport
