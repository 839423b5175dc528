#pragma once
// Loopback peers that misbehave on purpose: a port where nothing listens, and
// a listener that accepts connections and never says a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace detail {
// A TCP socket bound to 127.0.0.1 on a port the kernel picks; returns the fd.
inline int bindLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    port = ntohs(addr.sin_port);
    return fd;
}
}  // namespace detail

// A loopback port that was free a moment ago and has nothing listening on it.
inline unsigned short closedLoopbackPort() {
    unsigned short port = 0;
    ::close(detail::bindLoopback(port));
    return port;
}

// Accepts every connection and keeps it open, silent, until destroyed.
class SilentServer {
public:
    SilentServer() : listener_(detail::bindLoopback(port_)) {
        if (::listen(listener_, 16) != 0) {
            ::close(listener_);
            throw std::runtime_error("listen");
        }
        acceptor_ = std::thread([this] {
            for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
                ++accepted_;
            }
        });
    }
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
        acceptor_.join();
        ::close(listener_);
        for (int fd : connections_) ::close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    unsigned short port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    unsigned short port_ = 0;
    int listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::atomic<int> accepted_{0};
};

}  // namespace testsupport
