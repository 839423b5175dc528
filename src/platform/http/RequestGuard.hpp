#pragma once

// Browser-facing checks made before routing: they keep web pages from other sites (cross-origin
// requests, DNS rebinding) away from the API. Peers and tools send no Origin and pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// A Host header value without its port: "[::1]:80" -> "::1", "name:80" -> "name".
std::string_view hostWithoutPort(std::string_view hostHeader);

bool isIpLiteral(std::string_view host);  // IPv4 dotted quad or IPv6 text, no brackets

// An IP text of this machine or a private network: 127/8, ::1, 10/8, 172.16/12,
// 192.168/16, fc00::/7. Anything else, names and "" included, is not.
bool isLoopbackOrPrivate(std::string_view ip);

// An IP text of this machine's loopback: 127.0.0.0/8 or ::1 (also as ::ffff:127.x.y.z).
// Names and "" are not.
bool isLoopback(std::string_view ip);

// The account (user id) owning the other end of a TCP connection made over this machine's
// loopback: the socket the kernel lists (/proc/net/tcp and tcp6) as bound to peerHost:peerPort
// and connected to localHost:localPort. nullopt when either end is not loopback or no such
// socket is listed (it has closed). The table is read on each call.
std::optional<unsigned> loopbackPeerOwner(std::string_view peerHost, std::uint16_t peerPort, std::string_view localHost,
                                          std::uint16_t localPort);

// This machine's host name, "" when unknown.
std::string localHostName();

// False when the request must be refused with 403:
//  - an Origin that is not "http://" + Host (case-insensitive; "null" never matches), or
//  - a Host whose name (port stripped) is not an IP literal, "localhost" or `machineName`.
// Browsers always send Origin on a POST and on a WebSocket upgrade, so such a request
// without one comes from a peer or a tool, which may name this machine as it likes
// ("pi.local:8080"): pass `originAlwaysSent` for those and their Host is not checked.
bool browserRequestAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                           std::string_view machineName, bool originAlwaysSent = false);

// False when the browser says a page of another origin made the request: a Sec-Fetch-Site other
// than "same-origin" or "none" ("same-site" included: a page on another port of this machine),
// or a Referer whose origin is not "http://" + Host (case-insensitive). A GET
// or HEAD from an <img> or a link carries no Origin, so these are all that tell. Requests
// without them pass (peers, tools, a browser told to send no Referer), and so does an empty
// Referer.
bool sameSiteRequest(std::optional<std::string_view> secFetchSite, std::optional<std::string_view> referer,
                     std::optional<std::string_view> host);

}  // namespace platform::http
