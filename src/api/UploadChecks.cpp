// The pure checks of uploads: names of zip entries and the parts of a
// multipart firmware body. No I/O, so they can be tried on any bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "api/Uploads.hpp"

namespace api {

// An entry name that stays inside the directory it is unpacked into: relative, no ".."
// segment, no control character. Empty and "." segments are harmless.
bool safeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// libarchive hands names over as C strings, cut at a NUL, so a NUL is looked for in the
// archive's own records: every name of the central directory and of the local header
// each of them points to. A directory that cannot be walked is left to libarchive.
bool namesHoldNul(std::string_view zip) {
    const auto number = [&](std::size_t at, std::size_t size) -> std::optional<std::uint64_t> {
        if (at > zip.size() || zip.size() - at < size) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(zip[at + i]);
        return value;
    };
    const auto nameHasNul = [&](std::size_t at, std::size_t length) {
        return at <= zip.size() && zip.size() - at >= length &&
               zip.substr(at, length).find('\0') != std::string_view::npos;
    };
    constexpr std::string_view endRecord("PK\x05\x06", 4), centralRecord("PK\x01\x02", 4), localRecord("PK\x03\x04", 4);
    const std::size_t searchFrom = zip.size() > 22 + 0xFFFF ? zip.size() - 22 - 0xFFFF : 0;
    const std::size_t end = zip.rfind(endRecord);
    if (end == std::string_view::npos || end < searchFrom) return false;
    const auto count = number(end + 10, 2);
    auto at = number(end + 16, 4);
    if (!count || !at) return false;
    for (std::uint64_t i = 0; i < *count; ++i) {
        if (*at > zip.size() || zip.substr(*at, 4) != centralRecord) return false;
        const auto nameLength = number(*at + 28, 2), extra = number(*at + 30, 2), comment = number(*at + 32, 2);
        const auto local = number(*at + 42, 4);
        if (!nameLength || !extra || !comment || !local) return false;
        if (nameHasNul(*at + 46, *nameLength)) return true;
        if (*local <= zip.size() && zip.substr(*local, 4) == localRecord) {
            if (const auto localName = number(*local + 26, 2); localName && nameHasNul(*local + 30, *localName))
                return true;
        }
        *at += 46 + *nameLength + *extra + *comment;
    }
    return false;
}

std::ptrdiff_t findSubarrayIndex(std::string_view haystack, std::string_view pattern, std::ptrdiff_t start) {
    const auto size = static_cast<std::ptrdiff_t>(haystack.size());
    const auto length = static_cast<std::ptrdiff_t>(pattern.size());
    if (length == 0 || start < 0 || start >= size || start > size - length) return -1;
    const auto found = std::search(haystack.begin() + start, haystack.end(), pattern.begin(), pattern.end());
    return found == haystack.end() ? -1 : found - haystack.begin();
}

// The bytes of the one file part: after the header block that follows the first
// delimiter line, up to the CR LF before the close delimiter.
std::optional<std::string_view> firmwareFilePart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "\r\n--" + std::string(boundary) + "\r\n";
    const std::ptrdiff_t p1 = findSubarrayIndex(body, delimiter, 0);
    // A body that starts with "--boundary" has no CR LF before it: p1 is -1 and the
    // search starts one byte into that part's header block, which still finds its end.
    const std::ptrdiff_t h = findSubarrayIndex(body, "\r\n\r\n", p1 + static_cast<std::ptrdiff_t>(delimiter.size()));
    const std::ptrdiff_t s = h + 4;
    const std::ptrdiff_t c = findSubarrayIndex(body, "--" + std::string(boundary) + "--", s);
    const std::ptrdiff_t e = c - 2;
    if (s < 4 || e <= s) return std::nullopt;
    return body.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
}

}  // namespace api
