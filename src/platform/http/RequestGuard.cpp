#include "platform/http/RequestGuard.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>

namespace platform::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string_view hostWithoutPort(std::string_view hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const std::size_t close = hostHeader.find(']');
        if (close == std::string_view::npos) return hostHeader;   // malformed: fails every check
        return hostHeader.substr(1, close - 1);
    }
    // More than one ':' means an unbracketed IPv6 literal, not "name:port".
    const std::size_t colon = hostHeader.find(':');
    if (colon != std::string_view::npos && hostHeader.find(':', colon + 1) != std::string_view::npos)
        return hostHeader;
    return hostHeader.substr(0, colon);
}

bool isIpLiteral(std::string_view host) {
    if (host.empty() || host.size() > 64) return false;
    const std::string text(host);   // inet_pton needs a terminator
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET, text.c_str(), out.data()) == 1 ||
           inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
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

std::string localHostName() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

bool browserRequestAllowed(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host,
                           std::string_view machineName,
                           bool originAlwaysSent) {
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
        if (!isIpLiteral(name) && !iequals(name, "localhost") &&
            (machineName.empty() || !iequals(name, machineName)))
            return false;
    }
    return true;
}

bool sameSiteRequest(std::optional<std::string_view> secFetchSite,
                     std::optional<std::string_view> referer,
                     std::optional<std::string_view> host) {
    if (secFetchSite && iequals(*secFetchSite, "cross-site")) return false;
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
