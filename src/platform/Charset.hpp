#pragma once
// Text in a named character set turned into UTF-8 (glibc's iconv does the
// decoding), and the charset named by a Content-Type value.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `bytes` decoded from `charset` (any name iconv knows, in any letter case)
// into UTF-8; a byte sequence that does not decode becomes U+FFFD. nullopt when
// the charset is unknown or its name is not a plain charset token.
std::optional<std::string> toUtf8(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, unquoted ("" when none is named):
// "text/plain; charset=\"ISO-8859-1\"" -> "ISO-8859-1".
std::string charsetOf(std::string_view contentType);

}  // namespace platform
