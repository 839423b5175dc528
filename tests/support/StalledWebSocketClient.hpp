#pragma once
// A WebSocket client that stops reading right after its handshake, with a
// small receive window, so the server's frames pile up behind it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <chrono>
#include <string>

namespace testsupport {

class StalledWebSocketClient {
public:
    StalledWebSocketClient(unsigned short port, const std::string& path) : ws_(ioc_) {
        auto& socket = ws_.next_layer();
        socket.open(boost::asio::ip::tcp::v4());
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    }

    // Reads the raw bytes until the server ends the connection; false if it
    // has not within the patience (a liveness limit, not a timing).
    bool readsToTheEnd(std::chrono::seconds patience = std::chrono::seconds(20)) {
        const int fd = ws_.next_layer().native_handle();
        const timeval limit{patience.count(), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
        }
    }

    // Whether bytes have come that it has not read (a frame on its way), within the patience.
    bool waitsToRead(std::chrono::seconds patience = std::chrono::seconds(20)) {
        const int fd = ws_.next_layer().native_handle();
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(patience.count() * 1000)) > 0;
    }

    // Gone at once, without a close frame.
    void kill() {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace testsupport
