#include "platform/http/RequestGuard.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

using Address = std::array<unsigned char, 16>;

// An IP text as 16 bytes, IPv4 as its IPv6-mapped form.
std::optional<Address> addressBytes(std::string_view ip) {
    if (ip.empty() || ip.size() > 64) return std::nullopt;
    const std::string text(ip);
    Address a{};
    if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
    if (inet_pton(AF_INET, text.c_str(), a.data() + 12) != 1) return std::nullopt;
    std::fill(a.begin(), a.begin() + 12, 0);
    a[10] = a[11] = 0xFF;
    return a;
}

// An endpoint as the kernel's socket table writes it: the address as 32-bit
// words in hexadecimal, each the word of memory as this machine reads it, then
// ':' and the port in hexadecimal.
std::optional<std::pair<Address, std::uint16_t>> tableEndpoint(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
    Address a{};
    unsigned char* into = colon == 8 ? a.data() + 12 : a.data();
    for (std::size_t at = 0; at < colon; at += 8) {
        std::uint32_t word = 0;
        const char* begin = field.data() + at;
        if (std::from_chars(begin, begin + 8, word, 16).ptr != begin + 8) return std::nullopt;
        std::memcpy(into + at / 2, &word, sizeof word);
    }
    if (colon == 8) a[10] = a[11] = 0xFF;
    unsigned port = 0;
    const std::string_view portText = field.substr(colon + 1);
    const auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port, 16);
    if (parsed.ptr != portText.data() + portText.size() || port > 0xFFFF) return std::nullopt;
    return std::pair{a, static_cast<std::uint16_t>(port)};
}

}  // namespace

std::string_view hostWithoutPort(std::string_view hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const std::size_t close = hostHeader.find(']');
        if (close == std::string_view::npos) return hostHeader;  // malformed: fails every check
        return hostHeader.substr(1, close - 1);
    }
    // More than one ':' means an unbracketed IPv6 literal, not "name:port".
    const std::size_t colon = hostHeader.find(':');
    if (colon != std::string_view::npos && hostHeader.find(':', colon + 1) != std::string_view::npos) return hostHeader;
    return hostHeader.substr(0, colon);
}

bool isIpLiteral(std::string_view host) {
    if (host.empty() || host.size() > 64) return false;
    const std::string text(host);  // inet_pton needs a terminator
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET, text.c_str(), out.data()) == 1 || inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool isLoopbackOrPrivate(std::string_view ip) {
    if (ip.empty() || ip.size() > 64) return false;
    const std::string text(ip);
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET, text.c_str(), a.data()) == 1)
        return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
    if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
    const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == loopback || (a[0] & 0xFE) == 0xFC;
}

bool isLoopback(std::string_view ip) {
    if (ip.empty() || ip.size() > 64) return false;
    const std::string text(ip);
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return a[0] == 127;
    if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
    const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<unsigned char, 12> v4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return a == loopback || (std::equal(v4Mapped.begin(), v4Mapped.end(), a.begin()) && a[12] == 127);
}

std::optional<unsigned> loopbackPeerOwner(std::string_view peerHost, std::uint16_t peerPort, std::string_view localHost,
                                          std::uint16_t localPort) {
    if (!isLoopback(peerHost) || !isLoopback(localHost)) return std::nullopt;
    const auto peer = addressBytes(peerHost);
    const auto local = addressBytes(localHost);
    if (!peer || !local) return std::nullopt;
    // The peer's socket is the one whose own end is the peer and whose far end is us. An IPv4
    // connection shows in tcp6 too when the peer's socket is a dual-stack IPv6 one.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, own, far, state, queues, timer, retransmits;
            unsigned uid = 0;
            if (!(fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid)) continue;
            const auto ownEnd = tableEndpoint(own);
            const auto farEnd = tableEndpoint(far);
            if (ownEnd && farEnd && ownEnd->first == *peer && ownEnd->second == peerPort && farEnd->first == *local &&
                farEnd->second == localPort)
                return uid;
        }
    }
    return std::nullopt;
}

std::string localHostName() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

bool browserRequestAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                           std::string_view machineName, bool originAlwaysSent) {
    if (!origin && originAlwaysSent) return true;
    if (origin) {
        if (!host) return false;
        constexpr std::string_view scheme = "http://";
        if (origin->size() != scheme.size() + host->size()) return false;
        if (!iequals(origin->substr(0, scheme.size()), scheme)) return false;
        if (!iequals(origin->substr(scheme.size()), *host)) return false;
    }
    if (host) {
        const std::string_view name = hostWithoutPort(*host);
        if (!isIpLiteral(name) && !iequals(name, "localhost") && (machineName.empty() || !iequals(name, machineName)))
            return false;
    }
    return true;
}

bool sameSiteRequest(std::optional<std::string_view> secFetchSite, std::optional<std::string_view> referer,
                     std::optional<std::string_view> host) {
    // Only a page of this origin, or the user (an address typed, a bookmark), may act. A page on
    // another port of this machine is "same-site", yet another origin all the same.
    if (secFetchSite && !iequals(*secFetchSite, "same-origin") && !iequals(*secFetchSite, "none")) return false;
    if (!referer || referer->empty()) return true;
    if (!host) return false;
    // The origin is the scheme and the authority: everything before the path, query or fragment.
    const std::size_t authority = referer->find("://");
    if (authority == std::string_view::npos) return false;
    const std::size_t end = referer->find_first_of("/?#", authority + 3);
    const std::string_view origin = referer->substr(0, end);
    constexpr std::string_view scheme = "http://";
    return origin.size() == scheme.size() + host->size() && iequals(origin.substr(0, scheme.size()), scheme) &&
           iequals(origin.substr(scheme.size()), *host);
}

}  // namespace platform::http
