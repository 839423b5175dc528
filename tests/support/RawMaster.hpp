#pragma once
// A master written with Beast directly, for what the server's own sessions
// never do: on a loopback port, on a thread of its own, it takes one
// follower's handshake and hands the open stream to the conversation. Its
// destructor shuts the listening socket and the follower's, which ends the
// accept, the handshake or any read or write the conversation is in, and
// joins the thread.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

class RawMaster {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;

    explicit RawMaster(std::function<void(Stream&)> converse) : converse_(std::move(converse)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawMaster() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        }
        thread_.join();
        if (peer_ >= 0) ::close(peer_);
    }
    RawMaster(const RawMaster&) = delete;
    RawMaster& operator=(const RawMaster&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }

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
        Stream ws(socket_);
        ws.accept(ec);
        if (!ec) converse_(ws);
    }

    std::function<void(Stream&)> converse_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    boost::asio::ip::tcp::socket socket_{ioc_};
    std::mutex mutex_;
    bool stopping_ = false;
    int peer_ = -1;
    std::thread thread_;  // last: started once the rest is ready
};

}  // namespace testsupport
