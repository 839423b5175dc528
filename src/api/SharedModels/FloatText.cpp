#include "api/SharedModels/FloatText.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace api::json {
namespace {

char* writeNonFinite(char* p, bool nan, bool negative) {
    const char* text = nan ? "NaN" : negative ? "-Infinity" : "Infinity";
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// std::to_chars in scientific form without a precision gives the shortest
// round-trip digits ("4.4e+02", "1e+07"); only the layout is ours.
template <class F>
char* writeShortest(char* p, F v) {
    if (!std::isfinite(v)) return writeNonFinite(p, std::isnan(v), std::signbit(v));
    // Plain range: the shortest fixed form is already the layout, but for the
    // ".0" an integral value needs. F(0.001) is the smallest F whose shortest
    // digits start at 1e-3.
    const F magnitude = std::fabs(v);
    if (magnitude >= F(0.001) && magnitude < F(1e7)) {
        char* end = std::to_chars(p, p + maxNumberText, v, std::chars_format::fixed).ptr;
        if (std::memchr(p, '.', static_cast<std::size_t>(end - p)) == nullptr) {
            end[0] = '.';
            end[1] = '0';
            end += 2;
        }
        return end;
    }
    if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[maxNumberText];
    const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[20];
    int count = 0;
    digits[count++] = *s++;
    if (*s == '.') {
        for (++s; *s != 'e'; ++s) digits[count++] = *s;
    }
    ++s;  // 'e'
    // The layout always shows two digits, so when one would do, the closest
    // two-digit decimal is taken (1.4E-45 rather than 1.0E-45). Only subnormals
    // can tell the two apart: elsewhere the one digit is already the closest.
    if (count == 1 && magnitude < std::numeric_limits<F>::min()) {
        char two[maxNumberText];
        const char* const twoEnd = std::to_chars(two, two + sizeof two, magnitude, std::chars_format::scientific, 1).ptr;
        F back{};
        std::from_chars(two, twoEnd, back);
        if (back == magnitude && two[2] != '0') {
            digits[0] = two[0];
            digits[count++] = two[2];
        }
    }
    const bool negativeExponent = *s++ == '-';
    int exponent = 0;
    for (; s < sciEnd; ++s) exponent = exponent * 10 + (*s - '0');
    if (negativeExponent) exponent = -exponent;

    *p++ = digits[0];
    *p++ = '.';
    if (count > 1) {
        std::memcpy(p, digits + 1, count - 1);
        p += count - 1;
    } else {
        *p++ = '0';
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

}  // namespace api::json
