#pragma once
// A master that a follower cannot close politely: its "/ws/midi" (any path)
// takes the follower's handshake and then never reads again, so a close frame
// is never answered. Silent, it sends nothing either; trickling, it starts a
// text frame of 60,000 bytes and sends one byte of it every 0.5 s, so the
// connection is never idle and the frame never ends. One follower at a time;
// the socket stays open until the follower shuts it or the master goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/write.hpp>

#include "support/RawMaster.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

class UnrulyMaster {
public:
    enum class Manner { Silent, Trickling };

    explicit UnrulyMaster(Manner manner) : manner_(manner) {}
    ~UnrulyMaster() {
        {
            // Ends the wait; the raw master, gone next, ends the rest.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    UnrulyMaster(const UnrulyMaster&) = delete;
    UnrulyMaster& operator=(const UnrulyMaster&) = delete;

    std::string address() const { return raw_.address(); }
    // The URL a follower of this master connects to.
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(raw_.port()) + "/ws/midi"; }
    // Until a follower's session is open (and, trickling, its frame begun).
    bool waitSessionOpen() {
        return waitUntil([&] { return open_.load(); });
    }

private:
    void converse(RawMaster::Stream& ws) {
        boost::beast::error_code ec;
        auto& socket = ws.next_layer();
        if (manner_ == Manner::Trickling) {
            // A text frame's header, unmasked as a server sends it: 126 and a 16-bit length.
            constexpr std::size_t kLength = 60'000;
            const unsigned char header[] = {0x81, 126, kLength >> 8, kLength & 0xff};
            boost::asio::write(socket, boost::asio::buffer(header), ec);
        }
        open_ = true;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (manner_ == Manner::Silent) {
                changed_.wait(lock);
                continue;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(500));
            if (stopping_) break;
            lock.unlock();
            boost::asio::write(socket, boost::asio::buffer("x", 1), ec);  // after the follower left: ignored
            lock.lock();
        }
    }

    const Manner manner_;
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    RawMaster raw_{[this](RawMaster::Stream& ws) { converse(ws); }};  // last: gone first, joining its thread
};

}  // namespace testsupport
