#pragma once
// A client of one WebSocket channel that hands every text frame to a function
// on its own thread and connects again whenever the server ends its session
// (a slow reader is dropped by the server when it falls too far behind).
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/WebSocketClient.hpp"

namespace soak {

class ChannelWatcher {
public:
    using OnText = std::function<void(std::string_view)>;

    ChannelWatcher(unsigned short port, std::string path, OnText onText) {
        thread_ = std::jthread([this, url = "ws://127.0.0.1:" + std::to_string(port) + path,
                                onText = std::move(onText)](std::stop_token stop) {
            const platform::WebSocketClient client({.messageLimit = 256u << 20});
            while (!stop.stop_requested()) {
                try {
                    client.runSession(url, {.onOpen = [this] { ++sessions_; }, .onText = onText}, stop);
                } catch (const std::exception&) {}
                for (int i = 0; i < 20 && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ChannelWatcher(const ChannelWatcher&) = delete;
    ChannelWatcher& operator=(const ChannelWatcher&) = delete;

    // Sessions opened so far; more than one means the server ended one.
    int sessions() const { return sessions_.load(); }
    bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (sessions_.load() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::atomic<int> sessions_{0};
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace soak
