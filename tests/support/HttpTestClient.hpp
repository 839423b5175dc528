/*
 * Builds an HTTP request by hand, sends it over a new TCP connection and splits the answer into
 * status, headers and body. openRequest connects and writes, then hands the open descriptor to its
 * caller; readReply takes it over, reads until the server closes, and parses what came. The other
 * request functions chain down to that pair, each filling in more arguments. No state is shared
 * between requests, so a test can open several sockets first and read their answers later.
 */
#pragma once
// A plain blocking HTTP/1.1 client over an IPv4 socket (loopback unless told
// another address), for tests that talk to the real server as a client would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Header names match without regard to case and the first match wins, so of two headers with
    // the same name only the earlier is returned. An absent header and one with an empty value
    // both give an empty string.
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(a) == std::tolower(b);
                }))
                return v;
        }
        return {};
    }
};

// A request on a fresh connection ("Connection: close") to an IPv4 address,
// written whole, from the local address `source` unless that is empty; the
// open socket, whose answer readReply reads. Several can be under way at once.
inline int openRequest(const std::string& source, const std::string& address, unsigned short port,
                       const std::string& method, const std::string& target, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const auto endpoint = [](const std::string& ip, unsigned short p) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(p);
        if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::invalid_argument("address " + ip);
        return addr;
    };
    const sockaddr_in addr = endpoint(address, port);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    if (!source.empty()) {
        // Port 0 lets the system pick a free local port, so only the source address is fixed.
        const sockaddr_in from = endpoint(source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            throw std::runtime_error("bind");
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; otherwise SIGPIPE would by default end the test
        // process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return fd;
}

// The answer on a socket from openRequest, read to the end; closes the socket.
inline HttpReply readReply(int fd) {
    std::string raw;
    char buffer[65536];
    // Ends when the server closes the connection or on a receive error, so the request's
    // "Connection: close" is what marks the end of the answer. No Content-Length is consulted.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);

    HttpReply reply;
    const auto headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) throw std::runtime_error("no HTTP answer");
    std::istringstream head(raw.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    // For "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return; the last header has
        // none, as the head was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    // Skips the four characters of the blank line. The body stays as sent: a chunked transfer
    // coding is not decoded.
    reply.body = raw.substr(headerEnd + 4);
    return reply;
}

// One request on a fresh connection, read to the end.
inline HttpReply httpRequestFrom(const std::string& source, const std::string& address, unsigned short port,
                                 const std::string& method, const std::string& target, const std::string& body = {},
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return readReply(openRequest(source, address, port, method, target, body, headers));
}

inline HttpReply httpRequestTo(const std::string& address, unsigned short port, const std::string& method,
                               const std::string& target, const std::string& body = {},
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequestFrom("", address, port, method, target, body, headers);
}

// The same on loopback.
inline HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                             const std::string& body = {},
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequestTo("127.0.0.1", port, method, target, body, headers);
}

inline HttpReply postJson(unsigned short port, const std::string& target, const std::string& body) {
    return httpRequest(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

}  // namespace testsupport
