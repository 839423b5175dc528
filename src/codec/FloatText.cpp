#include "codec/FloatText.hpp"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace codec::json {
namespace {

char* writeNonFinite(char* p, bool nan, bool negative) {
    const char* text = nan ? "NaN" : negative ? "-Infinity" : "Infinity";
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of n, right-aligned to `end`; returns where
// they start.
char* writeDigits(char* end, std::uint32_t n) {
    while (n >= 100) {
        end -= 2;
        std::memcpy(end, digitPairs + 2 * (n % 100), 2);
        n /= 100;
    }
    if (n >= 10) {
        end -= 2;
        std::memcpy(end, digitPairs + 2 * n, 2);
    } else {
        *--end = static_cast<char>('0' + n);
    }
    return end;
}

// Any significand, in 32-bit steps of eight digits.
char* writeDigits(char* end, std::uint64_t n) {
    while (n >= 100'000'000) {
        auto low = static_cast<std::uint32_t>(n % 100'000'000);
        n /= 100'000'000;
        for (int k = 0; k < 4; ++k) {
            end -= 2;
            std::memcpy(end, digitPairs + 2 * (low % 100), 2);
            low /= 100;
        }
    }
    return writeDigits(end, static_cast<std::uint32_t>(n));
}

// The layout always shows two digits, so when one would do, the closest
// two-digit decimal is taken (1.4E-45 rather than 1.0E-45) if it reads back to
// the same value. Only subnormals can tell the two apart: elsewhere the one
// digit is already the closest. Rare, so the plain formatting calls will do.
template <class F>
bool closestTwoDigits(F magnitude, char& first, char& second, int& exponent) {
    char two[maxNumberText];
    const char* const twoEnd = fmt::format_to_n(two, sizeof two, "{:.1e}", magnitude).out;  // "d.de-xx"
    F back{};
    fast_float::from_chars(two, twoEnd, back);
    if (back != magnitude || two[2] == '0') return false;
    first = two[0];
    second = two[2];
    int e = 0;
    const char* s = two + 5;  // past "d.de-"
    for (; s < twoEnd; ++s) e = e * 10 + (*s - '0');
    exponent = two[4] == '-' ? -e : e;
    return true;
}

// libfmt's Dragonbox gives the shortest digits that read back to the same
// value at F's precision (trailing zeros removed); only the layout is ours.
// Digits move in blocks of a fixed size (`block`), which the room asked of the
// caller allows, rather than byte by byte.
template <class F>
char* writeShortest(char* p, F v) {
    constexpr std::size_t block = sizeof(F) == 4 ? 16 : 24;  // at least the most digits F needs
    if (!std::isfinite(v)) return writeNonFinite(p, std::isnan(v), std::signbit(v));
    if (std::signbit(v)) *p++ = '-';
    const F magnitude = std::fabs(v);
    if (magnitude == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
    char digitBuffer[2 * block];
    char* const digitsEnd = digitBuffer + block;
    const char* const digits = writeDigits(digitsEnd, decimal.significand);
    const int count = static_cast<int>(digitsEnd - digits);

    // Plain range: positional digits, with ".0" after an integral value.
    // F(0.001) is the smallest F whose shortest digits start at 1e-3.
    if (magnitude >= F(0.001) && magnitude < F(1e7)) {
        const int point = count + decimal.exponent;  // digits before the point, -2 to 7
        if (point <= 0) {
            std::memcpy(p, "0.00", 4);
            p += 2 - point;
            std::memcpy(p, digits, block);
            return p + count;
        }
        std::memcpy(p, digits, block);
        if (decimal.exponent >= 0) {
            p += count;
            std::memcpy(p, "00000000", 8);
            p += decimal.exponent;
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        p += point;
        *p++ = '.';
        std::memcpy(p, digits + point, block);
        return p + (count - point);
    }

    int exponent = decimal.exponent + count - 1;
    char first = digits[0];
    char second = count > 1 ? digits[1] : '0';
    if (count == 1 && magnitude < std::numeric_limits<F>::min()) closestTwoDigits(magnitude, first, second, exponent);
    p[0] = first;
    p[1] = '.';
    p[2] = second;
    p += 3;
    if (count > 2) {
        std::memcpy(p, digits + 2, block);
        p += count - 2;
    }
    *p++ = 'E';
    if (exponent < 0) {
        *p++ = '-';
        exponent = -exponent;
    }
    if (exponent >= 100) *p++ = static_cast<char>('0' + exponent / 100);
    if (exponent >= 10) *p++ = static_cast<char>('0' + exponent / 10 % 10);
    *p++ = static_cast<char>('0' + exponent % 10);
    return p;
}

}  // namespace

char* writeFloat(char* first, float v) { return writeShortest(first, v); }
char* writeDouble(char* first, double v) { return writeShortest(first, v); }

void appendFloat(std::string& out, float v) {
    char buf[maxNumberText];
    out.append(buf, writeFloat(buf, v));
}

void appendDouble(std::string& out, double v) {
    char buf[maxNumberText];
    out.append(buf, writeDouble(buf, v));
}

std::string formatFloat(float v) {
    std::string out;
    appendFloat(out, v);
    return out;
}

std::string formatDouble(double v) {
    std::string out;
    appendDouble(out, v);
    return out;
}

}  // namespace codec::json
