#pragma once
// An HTTP client with a small receive window that sends one request, reads
// the header block of the answer and then stops reading, so the rest of the
// answer waits in the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace testsupport {

class StalledHttpReader {
public:
    // Connects to 127.0.0.1:port and sends `request` whole; throws when it cannot.
    StalledHttpReader(unsigned short port, const std::string& request)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        const int window = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd_);
                throw std::runtime_error("send");
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    ~StalledHttpReader() { ::close(fd_); }
    StalledHttpReader(const StalledHttpReader&) = delete;
    StalledHttpReader& operator=(const StalledHttpReader&) = delete;

    // Reads until the end of the answer's header block and answers its status code, or 0
    // when the connection ends or the patience (a liveness limit) runs out first.
    int status(std::chrono::seconds patience = std::chrono::seconds(20)) {
        while (head_.find("\r\n\r\n") == std::string::npos)
            if (!readSome(patience)) return 0;
        return head_.size() > 12 && head_.starts_with("HTTP/1.") ? std::stoi(head_.substr(9, 3)) : 0;
    }
    // The header block and whatever of the body came with it.
    const std::string& head() const { return head_; }

    // Reads until the server ends the connection; answers every byte received since the
    // start, or -1 if the end has not come within the patience.
    long long readToTheEnd(std::chrono::seconds patience = std::chrono::seconds(20)) {
        while (readSome(patience)) {}
        return ended_ ? static_cast<long long>(received_) : -1;
    }

    // Takes `bytes` more and stops reading again; false when the connection ended first.
    bool take(std::size_t bytes, std::chrono::seconds patience = std::chrono::seconds(20)) {
        const std::size_t until = received_ + bytes;
        while (received_ < until)
            if (!readSome(patience)) return false;
        return true;
    }

    std::size_t received() const { return received_; }

private:
    // One read; false once the connection has ended or nothing came within the patience.
    bool readSome(std::chrono::seconds patience) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(patience.count() * 1000)) <= 0) return false;
        char chunk[1 << 16];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        received_ += static_cast<std::size_t>(n);
        if (head_.find("\r\n\r\n") == std::string::npos) head_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string head_;
    std::size_t received_ = 0;
    bool ended_ = false;
};

}  // namespace testsupport
