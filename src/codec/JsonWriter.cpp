/*
 * Appends JSON text for strings, integers, floats and doubles to a caller's std::string, and
 * computes 32-bit hashes of strings, floats and doubles. Quoted text is copied in runs, with
 * utf8Length deciding which bytes from 0x80 up may stay as they are. Both array functions share
 * appendRealArray, which formats directly in the string's own storage and restores its old length
 * before throwing. The hash functions depend on their argument alone and write no output.
 */
#include "codec/Json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec::json::detail {

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    // p must be below end, since p[0] is read without a check; later bytes are read only when
    // their index is below left, so a sequence cut short gives 0.
    const auto left = static_cast<std::size_t>(end - p);
    const auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < left && p[k] >= low && p[k] <= high;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    // The narrowed second byte does the strict checks: E0 80 would be overlong, ED A0 would begin
    // a surrogate, and F4 90 would pass U+10FFFF.
    if (c == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    if (c == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return continuation(1) && continuation(2) ? 3 : 0;
    if (c == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    if (c == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    return 0;
}

// Bytes that are not UTF-8 become U+FFFD, so that whatever is written can be
// read back (decoding rejects malformed UTF-8).
void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Bytes from run up to p are accepted but not yet copied; they go out in one append when an
    // escape is needed or the text ends.
    const auto* run = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = run + text.size();
    for (const auto* p = run; p != end;) {
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t length = utf8Length(p, end)) {
                p += length;
                continue;
            }
        }
        out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c >= 0x80) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
        }
        // Only one byte is skipped, so a broken sequence gives one U+FFFD per bad byte: E2 82
        // before a quote yields two, and the quote is still escaped.
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(end));
    out += '"';
}

void appendFiniteFloat(std::string& out, float v) {
    // JSON has no literal for NaN or infinity, so the test comes before anything is appended.
    if (!std::isfinite(v)) fail("Cannot encode the float " + formatFloat(v));
    appendFloat(out, v);
}

void appendFiniteDouble(std::string& out, double v) {
    if (!std::isfinite(v)) fail("Cannot encode the double " + formatDouble(v));
    appendDouble(out, v);
}

namespace {

constexpr std::size_t kValuesBetweenStopChecks = 1u << 14;

// Writes straight into the string: grow once by the worst case (and the room
// writeFloat asks for), trim after.
template <class F, std::size_t MaxText>
void appendRealArray(std::string& out, const F* values, std::size_t count, char* (*format)(char*, F)) {
    const std::size_t start = out.size();
    // Each element may take MaxText characters plus a comma, and the 2 is for the brackets: two
    // floats reserve 2 + 2 * 16 = 34, plus maxNumberText. MaxText must be a true upper bound,
    // because p is not checked against the end.
    out.resize(start + 2 + count * (MaxText + 1) + maxNumberText);
    char* p = out.data() + start;
    *p++ = '[';
    for (std::size_t k = 0; k < count; ++k) {
        // A list of millions of samples is one value: it is given up within.
        if (k % kValuesBetweenStopChecks == kValuesBetweenStopChecks - 1 && encodeStopAsked()) {
            out.resize(start);
            throw EncodeAbandoned();
        }
        if (!std::isfinite(values[k])) {
            // Cutting back to start drops the half-written array and leaves the caller's earlier
            // text.
            out.resize(start);
            Failure failure{"Cannot encode the " + std::string(sizeof(F) == 4 ? "float " : "double ") +
                                formatDouble(static_cast<double>(values[k])),
                            {}};
            prependIndex(failure, k);
            throw failure;
        }
        if (k > 0) *p++ = ',';
        p = format(p, values[k]);
    }
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

void appendFloatArray(std::string& out, const float* values, std::size_t count) {
    // "-1.17549435E-38" is the longest float text.
    appendRealArray<float, 15>(out, values, count, &writeFloat);
}

void appendDoubleArray(std::string& out, const double* values, std::size_t count) {
    // "-2.2250738585072014E-308" is the longest double text.
    appendRealArray<double, 24>(out, values, count, &writeDouble);
}

void appendInteger(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room; it writes no terminator, hence the end pointer.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Computes 31 * h + unit over UTF-16 code units, as Java's String.hashCode does, without building
// a UTF-16 string. The sum wraps modulo 2^32, and empty text gives 0.
std::uint32_t hashString(std::string_view utf8) {
    std::uint32_t h = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    while (p < end) {
        std::uint32_t cp = *p;
        int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        // Strips the length bits of the lead byte: C3 A9 has extra = 1, so C3 & 1F = 3, and the
        // next byte makes it 0xE9.
        if (extra > 0) cp &= 0x3Fu >> extra;
        ++p;
        for (; extra > 0 && p < end; --extra, ++p) cp = (cp << 6) | (*p & 0x3Fu);
        if (cp >= 0x10000) {
            // Code points past U+FFFF count as two surrogates: U+1F600 leaves 0xF600, which gives
            // D83D and then DE00.
            cp -= 0x10000;
            h = 31 * h + (0xD800 + (cp >> 10));
            h = 31 * h + (0xDC00 + (cp & 0x3FF));
        } else {
            h = 31 * h + cp;
        }
    }
    return h;
}

// Every NaN hashes alike whatever its payload, while 0.0 and -0.0 differ because their bits do.
std::uint32_t hashFloat(float v) { return std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v); }

std::uint32_t hashDouble(double v) {
    const std::uint64_t bits = std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(v);
    // Folds the high half into the low one; 1.0 has all its set bits in the high half and would
    // otherwise hash to 0.
    return static_cast<std::uint32_t>(bits ^ (bits >> 32));
}

}  // namespace codec::json::detail

namespace codec::json {

EncodeAbandoned::EncodeAbandoned() : std::runtime_error("the encoding was given up: its stop was asked for") {}

}  // namespace codec::json
