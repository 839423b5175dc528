#pragma once

// Browser-facing checks made before routing: they keep web pages from other sites (cross-origin
// requests, DNS rebinding) away from the API. Peers and tools send neither header and pass.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// A Host header value without its port: "[::1]:80" -> "::1", "name:80" -> "name".
std::string_view hostWithoutPort(std::string_view hostHeader);

bool isIpLiteral(std::string_view host);   // IPv4 dotted quad or IPv6 text, no brackets

// This machine's host name, "" when unknown.
std::string localHostName();

// False when the request must be refused with 403:
//  - an Origin that is not "http://" + Host (case-insensitive; "null" never matches), or
//  - a Host whose name (port stripped) is not an IP literal, "localhost" or `machineName`.
bool browserRequestAllowed(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host,
                           std::string_view machineName);

}  // namespace platform::http
