#pragma once
// A master that a follower cannot close politely: its "/ws/midi" (any path)
// takes the follower's handshake, written with Beast directly, and then
// never reads again, so a close frame is never answered. Silent, it sends
// nothing either; trickling, it starts a text frame of 60,000 bytes and sends
// one byte of it every 0.5 s, so the connection is never idle and the frame
// never ends. One follower at a time; the socket stays open until the
// follower shuts it or the master goes.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "support/StorageTestEnv.hpp"

namespace testsupport {

class UnrulyMaster {
public:
    enum class Manner { Silent, Trickling };

    explicit UnrulyMaster(Manner manner) : manner_(manner) {
        thread_ = std::thread([this] { serve(); });
    }
    ~UnrulyMaster() {
        {
            // Unblocks the accept, the handshake or the wait, whichever the thread is in.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        }
        changed_.notify_all();
        thread_.join();
        if (peer_ >= 0) ::close(peer_);
    }
    UnrulyMaster(const UnrulyMaster&) = delete;
    UnrulyMaster& operator=(const UnrulyMaster&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The URL a follower of this master connects to.
    std::string wsUrl() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/midi";
    }
    // Until a follower's session is open (and, trickling, its frame begun).
    bool waitSessionOpen() {
        return waitUntil([&] { return open_.load(); });
    }

private:
    void serve() {
        boost::beast::error_code ec;
        acceptor_.accept(socket_, ec);
        if (ec) return;
        {
            // The socket is this thread's; the destructor shuts down a duplicate of it.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            peer_ = ::dup(socket_.native_handle());
        }
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket_);
        ws.accept(ec);
        if (ec) return;
        if (manner_ == Manner::Trickling) {
            // A text frame's header, unmasked as a server sends it: 126 and a 16-bit length.
            constexpr std::size_t kLength = 60'000;
            const unsigned char header[] = {0x81, 126, kLength >> 8, kLength & 0xff};
            boost::asio::write(socket_, boost::asio::buffer(header), ec);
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
            boost::asio::write(socket_, boost::asio::buffer("x", 1), ec);  // after the follower left: ignored
            lock.lock();
        }
    }

    const Manner manner_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    boost::asio::ip::tcp::socket socket_{ioc_};
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int peer_ = -1;
    std::thread thread_;  // last: started once the rest is ready
};

}  // namespace testsupport
