#pragma once
// A plain HTTP/1.1 client socket from a loopback address of the test's choosing (all of
// 127.0.0.0/8 is this machine), so that one test can be several peers. It sends bytes as
// given and reads answers one at a time, a 1xx interim answer being one of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

class RawHttpClient {
public:
    // Connects to 127.0.0.1:port from `from`; throws when it cannot.
    explicit RawHttpClient(unsigned short port, const char* from = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in source{};
        source.sin_family = AF_INET;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    ~RawHttpClient() { ::close(fd_); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    // False once the connection no longer takes bytes.
    bool send(std::string_view bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One answer: the header block and, when it states a length, its body. Empty when the
    // connection ends or the patience (a liveness limit) runs out first.
    std::string answer(std::chrono::seconds patience = std::chrono::seconds(20)) {
        std::size_t end;
        while ((end = input_.find("\r\n\r\n")) == std::string::npos)
            if (!readSome(patience)) return {};
        end += 4;
        std::string head = input_.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        std::size_t length = 0;
        if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 18));
        while (input_.size() < end + length)
            if (!readSome(patience)) return {};
        std::string out = input_.substr(0, end + length);
        input_.erase(0, end + length);
        return out;
    }

    // Whether the server ends the connection within the patience; what it sends first is dropped.
    bool ended(std::chrono::seconds patience = std::chrono::seconds(20)) {
        while (readSome(patience)) input_.clear();
        return closed_;
    }
    // Whether the server has sent something or ended the connection; looks without waiting or taking.
    bool answeredYet() const {
        pollfd ready{fd_, POLLIN, 0};
        return !input_.empty() || ::poll(&ready, 1, 0) > 0;
    }
    // Whether the server has ended the connection already; looks without waiting or taking.
    bool endedYet() const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) return false;
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    static int statusOf(const std::string& answer) {
        return answer.size() > 12 && answer.starts_with("HTTP/1.") ? std::stoi(answer.substr(9, 3)) : 0;
    }
    static std::string bodyOf(const std::string& answer) {
        const auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

private:
    bool readSome(std::chrono::seconds patience) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        input_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string input_;
    bool closed_ = false;
};

}  // namespace testsupport
