/*
 * Writes each request into one string, sends it over a blocking IPv4 socket and parses the answer
 * out of a buffer that outlives the call. The descriptor and that buffer are the shared state: a
 * descriptor of -1 makes the next request connect first, and failed sends and receives reset both
 * before they throw. Nothing here locks, so an object serves one thread at a time.
 */
#pragma once
// One keep-alive HTTP/1.1 connection over a plain socket: requests go out one
// at a time and each answer is read by its Content-Length. Lean on purpose, so
// that a load generator measures the server rather than itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/HttpTestClient.hpp"

namespace soak {

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
public:
    HttpConnection(std::string address, unsigned short port) : address_(std::move(address)), port_(port) {}
    ~HttpConnection() { close(); }
    // The object owns its descriptor; a copy would close the same one a second time.
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends the request (connecting first when needed) and reads its answer.
    // Throws when the connection breaks; the next call connects again.
    testsupport::HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                                   const Headers& headers = {}) {
        if (fd_ < 0) connect();
        std::string text;
        text.reserve(160 + body.size());
        text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(address_);
        text.append(":").append(std::to_string(port_)).append("\r\n");
        for (const auto& [k, v] : headers) text.append(k).append(": ").append(v).append("\r\n");
        // The length goes out even for an empty body, as 0, so the server knows where the request
        // ends.
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
        sendAll(text);
        return readReply();
    }

    // May be called repeatedly. Emptying the buffer keeps leftover bytes of this connection from
    // being read as the start of an answer on the next one.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffered_.clear();
    }

private:
    void connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        // Takes a numeric IPv4 address only, no host names. Checked before the socket exists, so
        // this throw leaves nothing to close.
        if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) throw std::invalid_argument(address_);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        // Turns off Nagle's algorithm, which could hold back a small write and add to the measured
        // time.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Puts the descriptor back to -1; otherwise the next request would skip connecting and
            // send on a dead socket.
            close();
            throw std::runtime_error("connect");
        }
    }

    void sendAll(std::string_view text) {
        for (std::size_t sent = 0; sent < text.size();) {
            // One call may take only part of the text, hence the loop. MSG_NOSIGNAL makes a broken
            // connection an error return instead of a SIGPIPE that ends the process.
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                close();
                throw std::runtime_error("send");
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // More bytes into the buffer; throws when the server has closed.
    void receiveMore() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            close();
            throw std::runtime_error("connection closed");
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }

    testsupport::HttpReply readReply() {
        std::size_t headerEnd;
        while ((headerEnd = buffered_.find("\r\n\r\n")) == std::string::npos) receiveMore();
        testsupport::HttpReply reply;
        // A view into the buffer: receiving more may move the bytes, so it must not be used after
        // the wait for the body below.
        const std::string_view head(buffered_.data(), headerEnd);
        const auto firstSpace = head.find(' ');
        if (firstSpace == std::string_view::npos) throw std::runtime_error("no status line");
        // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
        reply.status = std::atoi(std::string(head.substr(firstSpace + 1, 3)).c_str());
        std::size_t length = 0;
        bool closes = false;
        // Starts at the break that ends the status line. The last header has no break after it
        // within the head, so it runs to the end.
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
            const auto next = head.find("\r\n", at + 2);
            const std::string_view line =
                head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string value(line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), value);
            const std::string name = lower(line.substr(0, colon));
            if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
            if (name == "connection" && lower(value) == "close") closes = true;
        }
        while (buffered_.size() < headerEnd + 4 + length) receiveMore();
        // With headerEnd 60 and length 5, the wait is for 69 bytes, the body starts at 64, and 69
        // bytes are then dropped.
        reply.body = buffered_.substr(headerEnd + 4, length);
        buffered_.erase(0, headerEnd + 4 + length);
        if (closes) close();
        return reply;
    }

    static std::string lower(std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return out;
    }

    std::string address_;
    unsigned short port_;
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace soak
