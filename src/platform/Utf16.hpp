#pragma once
// UTF-8 <-> UTF-16 for the JavaScript engine, whose strings are UTF-16.
#include <string>
#include <string_view>

namespace platform {

// Malformed UTF-8 becomes U+FFFD, one per bad byte; U+0000 is kept.
std::u16string utf8ToUtf16(std::string_view text);
// Lone surrogates become U+FFFD; U+0000 is kept.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace platform
