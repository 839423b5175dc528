/*
 * Reads JSON text in one forward pass, moving a cursor that checks the grammar as it goes and
 * hands out strings and numbers as views. Containers are opened by the enter functions and then
 * driven by a first call and repeated next calls until one returns false, which also consumes the
 * closing bracket and lowers the depth. Malformed text throws DecodeError at once with its byte
 * offset. A well-formed but unsuitable value throws Failure instead, whose path grows outwards
 * through prependKey and prependIndex until throwDecodeError or throwEncodeError turns it into the
 * final error.
 */
#include "codec/Json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fast_float/fast_float.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec::json::detail {

namespace {

// Keeps error messages short when the offending text is huge. The limit counts bytes: 40 pass
// unchanged, while 41 become the first 40 and three dots.
std::string shortened(std::string_view text) {
    constexpr std::size_t limit = 40;
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "...";
}

// Only numbers and strings show their text; for the other kinds the kind alone makes the message,
// so their text may be empty.
std::string describe(const Scalar& value) {
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::False: return "false";
        case Kind::True: return "true";
        case Kind::Number: return "number " + shortened(value.text);
        case Kind::String: return "string \"" + shortened(value.text) + "\"";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "a value";
}

// An empty list gives "[]", and the separator goes before each name but the first.
std::string joined(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ", ";
        out += names[k];
    }
    return out + "]";
}

// Reads the whole text as F, or tells why not. A value too small for F reads
// as zero (signed as the text); one too large is out of range, while the words
// for the non-finite values ("inf", "infinity", "nan", "nan(...)", any case)
// read as such.
enum class RealText { Read, Invalid, Overflow };
template <class F>
RealText readRealText(const char* first, const char* last, F& value) {
    // Stopping short of last counts as invalid, so "12x" is refused although its first two
    // characters parse.
    const auto [end, ec] = fast_float::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return RealText::Invalid;
    if (std::isinf(value)) {
        // Both an overflow and a spelled-out infinity arrive here as infinity, so the first
        // character after the sign decides: "-inf" was read as written, "1e400" overflowed.
        // Reading first[1] is in range because a lone '-' has already failed to parse.
        const char c = *first == '-' ? first[1] : *first;
        return c == 'i' || c == 'I' ? RealText::Read : RealText::Overflow;
    }
    return RealText::Read;
}

// One pass over a JSON number in an array of reals, the common case: fast_float
// scans it, the digit runs it reports are held to JSON's grammar (no leading
// zero, digits after a point, a whole exponent), and its own conversion gives
// the value. nullptr leaves the number to the checking path, which reports
// any fault: anything unusual (a grammar fault, over 19 digits, the rare
// long-way rounding, an overflow) goes there.
template <class F>
const char* readPlainNumber(const char* p, const char* end, F& value) noexcept {
    using Format = fast_float::binary_format<F>;
    const fast_float::parsed_number_string number =
        fast_float::parse_number_string(p, end, fast_float::parse_options{});
    // With too many digits the mantissa no longer holds the whole number, so the conversions below
    // could round wrongly.
    if (!number.valid || number.too_many_digits) return nullptr;
    const std::size_t integerDigits = number.integer.len();
    // JSON needs at least one integer digit and allows a leading zero only on its own: ".5" and
    // "01" leave here, "0.5" goes on.
    if (integerDigits == 0 || (integerDigits > 1 && *number.integer.ptr == '0')) return nullptr;
    const char* const afterInteger = number.integer.ptr + integerDigits;
    // The scanner accepts "1." but JSON does not, so a point must have brought at least one
    // fraction digit.
    if (afterInteger != end && *afterInteger == '.' && number.fraction.len() == 0) return nullptr;
    const char* const last = number.lastmatch;
    // For "1e" or "1e+" the scanner gives up on the exponent and ends the number before the 'e'.
    // Stopping on that letter therefore means an exponent without digits.
    if (last != end && (*last == 'e' || *last == 'E')) return nullptr;
    // As fast_float::from_chars converts: exactly when both parts are exact
    // in F, else by its 128-bit product.
    if (Format::min_exponent_fast_path() <= number.exponent && number.exponent <= Format::max_exponent_fast_path() &&
        number.mantissa <= Format::max_mantissa_fast_path() && fast_float::detail::rounds_to_nearest()) {
        // With an exact mantissa and an exact power of ten, the single division or multiplication
        // is the only rounding, so the result is correctly rounded. For 1.25 the mantissa is 125
        // and the exponent -2, giving 125 / 100.
        value = F(number.mantissa);
        if (number.exponent < 0) {
            value = value / Format::exact_power_of_ten(-number.exponent);
        } else {
            value = value * Format::exact_power_of_ten(number.exponent);
        }
        // Negating last, rather than using a signed mantissa, keeps the sign of "-0".
        if (number.negative) value = -value;
        return last;
    }
    const fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(number.exponent, number.mantissa);
    // A negative power marks a product too close to call, where the nearest value could not be
    // settled from 128 bits.
    if (am.power2 < 0) return nullptr;
    fast_float::to_float(number.negative, am, value);
    // An overflow is not reported here; the caller's second reading words the range error.
    return std::isinf(value) ? nullptr : last;
}

template <class F>
constexpr const char* realName = sizeof(F) == sizeof(float) ? "float" : "double";

// The text is a JSON number or the characters of a string standing for one.
template <class F>
F parseReal(const Scalar& value) {
    // The whole text must be the number, so a string with spaces around its digits is refused.
    const std::string_view text = value.text;
    F result{};
    const RealText read = readRealText(text.data(), text.data() + text.size(), result);
    if (read == RealText::Invalid)
        fail("Expected a " + std::string(realName<F>) + " number but found " + describe(value));
    if (read == RealText::Overflow) fail("Number " + shortened(text) + " is out of range for a " + realName<F>);
    // Reached with a non-finite value only for a string such as "nan" or "-inf", since an
    // overflowing number has already failed above.
    if (!std::isfinite(result)) fail("Expected a finite " + std::string(realName<F>) + " but found " + describe(value));
    return result;
}

// A number, or a string standing for one.
Scalar numeric(Cursor& in, std::string& buffer, std::string_view expected) {
    // The returned text may point into buffer when a string had escapes, so the buffer has to
    // outlive the Scalar and stay unchanged while it is used.
    const Kind kind = in.peek();
    if (kind == Kind::Number) return {kind, in.number()};
    if (kind == Kind::String) return {kind, in.string(buffer)};
    failExpectedHere(expected, in);
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The four hex digits at p, or -1.
long hex4(const char* p, const char* end) noexcept {
    // The length test comes first so that an escape cut off by the end of the input is never read
    // past it.
    if (end - p < 4) return -1;
    long value = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and 14
        // * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

// Writes one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Surrogates are not refused
// here; scanString rejects or combines them before calling.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The next '"', '[', ']', '{' or '}' at or after p (or end), adding the commas
// passed on the way to `commas` when `counting`.
const char* nextStructural(const char* p, const char* end, std::size_t& commas, bool counting) {
#if defined(__SSE2__)
    // '[' and '{', ']' and '}' differ only in bit 0x20.
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i opening = _mm_set1_epi8('{');
    const __m128i closing = _mm_set1_epi8('}');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i comma = _mm_set1_epi8(',');
    // Folding lets two comparisons find all four brackets. The quote is compared with the unfolded
    // bytes, because folding would turn the control byte 0x02 into 0x22, a quote.
    const auto structural = [&](__m128i v) {
        const __m128i folded = _mm_or_si128(v, caseBit);
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, opening), _mm_cmpeq_epi8(folded, closing)),
                            _mm_cmpeq_epi8(v, quote));
    };
    // 64 bytes a round; commas are summed per byte lane and folded in before a lane can overflow.
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    int rounds = 0;
    const auto fold = [&] {
        // The sum of absolute differences against zero adds up the eight byte lanes of each half,
        // leaving two totals that are then added together.
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        commas += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        lanes = zero;
        rounds = 0;
    };
    while (end - p >= 64) {
        const auto* block = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_loadu_si128(block);
        const __m128i b = _mm_loadu_si128(block + 1);
        const __m128i c = _mm_loadu_si128(block + 2);
        const __m128i d = _mm_loadu_si128(block + 3);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(structural(a), structural(b)), _mm_or_si128(structural(c), structural(d)));
        // Leaves p at the start of this block with its commas uncounted, so the 16-byte loop can
        // find the exact position and count only the commas before it.
        if (_mm_movemask_epi8(any) != 0) break;
        if (counting) {
            // Each match is -1 per lane; at most 4 a round, so 63 rounds fit a byte.
            lanes = _mm_sub_epi8(lanes, _mm_add_epi8(_mm_add_epi8(_mm_cmpeq_epi8(a, comma), _mm_cmpeq_epi8(b, comma)),
                                                     _mm_add_epi8(_mm_cmpeq_epi8(c, comma), _mm_cmpeq_epi8(d, comma))));
            // A 64th round could bring a lane to 256, which wraps to zero and loses the count.
            if (++rounds == 63) fold();
        }
        p += 64;
    }
    // Takes in the rounds since the last fold; without it their commas would be missing from the
    // result.
    fold();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(structural(v)));
        unsigned commaBits = counting ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma))) : 0u;
        if (found != 0) {
            // Drops the commas at or after the structural character: if that is at bit 3, the mask
            // is 0b111 and only positions 0 to 2 count.
            commaBits &= (1u << std::countr_zero(found)) - 1u;
            // Clearing the lowest set bit each time makes one turn per comma.
            for (; commaBits != 0; commaBits &= commaBits - 1) ++commas;
            return p + std::countr_zero(found);
        }
        for (; commaBits != 0; commaBits &= commaBits - 1) ++commas;
        p += 16;
    }
#endif
    // Handles the last few bytes that do not fill a vector, or the whole range where SSE2 is not
    // available.
    for (; p != end; ++p) {
        const char c = *p;
        if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return p;
        if (c == ',' && counting) ++commas;
    }
    return end;
}

}  // namespace

// ---- the cursor -----------------------------------------------------------------

void Cursor::syntaxError(const char* at, std::string_view reason) const {
    throw DecodeError("Invalid JSON at offset " + std::to_string(at - begin_) + ": " + std::string(reason));
}

// Expects the cursor on the opening bracket. Testing before the increment keeps depth_ at or below
// maxDepth, which also keeps the bitset index in skipValue within range. The matching decrement is
// in whichever call meets the closing bracket.
void Cursor::enter() {
    if (depth_ == maxDepth) syntaxError(at_, "nesting deeper than " + std::to_string(maxDepth));
    ++depth_;
    ++at_;
}

// Steps to the next member and leaves the cursor just after its colon, so the caller must read or
// skip the value before asking again. A null buffer means the key is only checked. A returned key
// may point into buffer and is then overwritten by a later key with escapes.
bool Cursor::member(std::string* buffer, std::string_view* key, bool first) {
    skipWhiteSpace();
    if (at_ == end_) syntaxError(at_, "unexpected end of input");
    // Testing for the closing brace before the comma accepts an empty object and the end of a
    // filled one alike. In {"a":1,} the comma is consumed first, so the brace then fails as a
    // missing key.
    if (*at_ == '}') {
        ++at_;
        --depth_;
        return false;
    }
    if (!first) {
        if (*at_ != ',') syntaxError(at_, "expected ',' or '}'");
        ++at_;
        skipWhiteSpace();
    }
    if (at_ == end_ || *at_ != '"') syntaxError(at_, first ? "expected a key or '}'" : "expected a key");
    const std::string_view name = scanString(buffer);
    if (key != nullptr) *key = name;
    skipWhiteSpace();
    if (at_ == end_ || *at_ != ':') syntaxError(at_, "expected ':'");
    ++at_;
    return true;
}

// Expects the opening bracket to be consumed already. Returning false means the array was empty
// and is now closed.
bool Cursor::firstElement() {
    skipWhiteSpace();
    if (at_ != end_ && *at_ == ']') {
        ++at_;
        --depth_;
        return false;
    }
    return true;  // whatever stands here is judged as the element
}

// Call it only after the current element has been consumed. After a comma it returns true without
// looking further, so a trailing comma is left for the element's reader to refuse.
bool Cursor::nextElement() {
    skipWhiteSpace();
    if (at_ == end_) syntaxError(at_, "unexpected end of input");
    if (*at_ == ',') {
        ++at_;
        return true;
    }
    if (*at_ != ']') syntaxError(at_, "expected ',' or ']'");
    ++at_;
    --depth_;
    return false;
}

// Compares exact bytes after making sure enough input remains. What follows the word is not looked
// at: in "truex" the 'x' is left for the next step to refuse.
void Cursor::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
        syntaxError(at_, "expected a value");
    at_ += word.size();
}

// Needs a character at the cursor, as it is read without an end check. Anything but 't' is held
// against "false", which reports a mismatch.
bool Cursor::boolean() {
    if (*at_ == 't') {
        literal("true");
        return true;
    }
    literal("false");
    return false;
}

void Cursor::null() { literal("null"); }

// Returns the end of the number without moving the cursor, so callers set at_ themselves. A second
// digit after a leading zero is not consumed: "01" ends after the 0, and the 1 is then refused
// where a comma or bracket should stand.
const char* Cursor::scanNumber(const char* p) const {
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || !isDigit(*p)) syntaxError(p, "invalid number");
    if (*p == '0') {
        ++p;  // no leading zeros
    } else {
        while (p != end_ && isDigit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_ || !isDigit(*p)) syntaxError(p, "invalid number");
        while (p != end_ && isDigit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !isDigit(*p)) syntaxError(p, "invalid number");
        while (p != end_ && isDigit(*p)) ++p;
    }
    return p;
}

// The view points into the input and needs no buffer, since a number has no escapes.
std::string_view Cursor::number() {
    const char* const start = at_;
    at_ = scanNumber(at_);
    return {start, static_cast<std::size_t>(at_ - start)};
}

std::string_view Cursor::string(std::string& buffer) { return scanString(&buffer); }

// Without a buffer the string is only checked.
std::string_view Cursor::scanString(std::string* buffer) {
    // The caller guarantees an opening quote at the cursor; it is stepped over unchecked.
    const char* const start = ++at_;
    const char* p = start;
    while (p != end_) {  // plain ASCII, the common case
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            at_ = p + 1;
            return {start, static_cast<std::size_t>(p - start)};
        }
        // An escape, a control character or a non-ASCII byte ends the fast loop with p still on
        // it, and the full loop below carries on from there.
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    bool unescaped = false;      // the characters are in *buffer
    const char* copied = start;  // characters before this are in *buffer
    for (;;) {
        if (p == end_) syntaxError(p, "unterminated string");
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') break;
        if (c < 0x20) syntaxError(p, "control character in a string");
        if (c >= 0x80) {
            const std::size_t length =
                utf8Length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end_));
            if (length == 0) syntaxError(p, "invalid UTF-8");
            // The whole sequence is passed at once but not copied yet; it goes along with the run
            // that the next escape or the closing quote ends.
            p += length;
            continue;
        }
        if (c != '\\') {
            ++p;
            continue;
        }
        if (buffer != nullptr) {
            // The buffer is cleared only at the first escape, so a string without one leaves its
            // old contents alone. For a\nb the run "a" is appended, then the newline, and "b"
            // follows at the closing quote.
            if (!unescaped) buffer->clear();
            unescaped = true;
            buffer->append(copied, p);
        }
        // Keeps the backslash's position, so that errors point at the start of the escape rather
        // than into it.
        const char* const escape = p++;
        if (p == end_) syntaxError(p, "unterminated string");
        char plain = 0;
        switch (*p) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                long cp = hex4(p + 1, end_);
                if (cp < 0) syntaxError(escape, "invalid escape");
                // Passes the 'u' and its four digits, which hex4 has just shown to be there.
                p += 5;
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed below together with the first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) syntaxError(escape, "invalid surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const long low = end_ - p >= 2 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end_) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) syntaxError(escape, "invalid surrogate");
                    // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D
                    // << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
                if (buffer != nullptr) appendUtf8(*buffer, static_cast<std::uint32_t>(cp));
                copied = p;
                // p already stands after the escape, so the shared step below, which passes one
                // more character, must be skipped.
                continue;
            }
            default: syntaxError(escape, "invalid escape");
        }
        if (buffer != nullptr) buffer->push_back(plain);
        copied = ++p;
    }
    at_ = p + 1;
    // Without an escape the result is a view of the input. With a null buffer it comes here too,
    // and any escapes are still in their raw form.
    if (!unescaped) return {start, static_cast<std::size_t>(p - start)};
    buffer->append(copied, p);
    // This view points into the caller's buffer and lasts only until that buffer is next changed.
    return *buffer;
}

// Checks and passes one whole value without recursion, so deep nesting costs no call stack. The
// bitset remembers for each open level whether to continue it as an object or as an array.
void Cursor::skipValue() {
    const std::size_t base = depth_;
    std::bitset<maxDepth + 1> isObject;  // of each container opened below base
    for (;;) {
        bool complete = true;
        switch (peek()) {
            case Kind::Object:
                enter();
                isObject[depth_ - base] = true;
                // An empty container is closed by this very call, which has lowered the depth
                // again, so it counts as a finished value.
                complete = !member(nullptr, nullptr, true);
                break;
            case Kind::Array:
                enter();
                isObject[depth_ - base] = false;
                complete = !firstElement();
                break;
            case Kind::String: scanString(nullptr); break;
            case Kind::Number: at_ = scanNumber(at_); break;
            case Kind::Null: null(); break;
            case Kind::True:
            case Kind::False: boolean(); break;
        }
        if (!complete) continue;  // at the first value of the container just opened
        // One finished value may finish its parents too. In [[1],2] the 1 ends, the inner array
        // closes, and the outer array then finds a comma and goes back for the 2.
        for (;;) {
            if (depth_ == base) return;
            const bool more = isObject[depth_ - base] ? member(nullptr, nullptr, false) : nextElement();
            if (more) break;
        }
    }
}

// Consumes a scalar but leaves the cursor on an array or object, for which only the kind is
// reported.
Scalar Cursor::describeValue(std::string& buffer) {
    const Kind kind = peek();
    switch (kind) {
        case Kind::Number: return {kind, number()};
        case Kind::String: return {kind, string(buffer)};
        case Kind::Null: null(); break;
        case Kind::True:
        case Kind::False: boolean(); break;
        case Kind::Array:
        case Kind::Object: break;
    }
    return {kind, {}};
}

// Skips the value at the cursor by its brackets and strings alone, without
// checking it: the read that follows findType() checks every value. False,
// with the cursor unmoved, when the brackets do not pair up.
bool Cursor::skipLoosely() noexcept {
    static constexpr auto structural = [] {
        std::array<bool, 256> table{};
        for (unsigned char c : std::string_view("\"[]{}")) table[c] = true;
        return table;
    }();
    skipWhiteSpace();
    const char* p = at_;
    const auto skipString = [&] {  // p at the opening quote
        for (++p; p != end_; ++p) {
            if (*p == '\\') {
                // Skips the character after a backslash, so an escaped quote does not end the
                // string.
                if (++p == end_) return false;
            } else if (*p == '"') {
                ++p;
                return true;
            }
        }
        return false;
    };
    if (p == end_) return false;
    if (*p == '"') {
        if (!skipString()) return false;
        at_ = p;
        return true;
    }
    if (*p != '[' && *p != '{') {  // a number or a literal
        while (p != end_ && *p != ',' && *p != '}' && *p != ']') ++p;
        at_ = p;
        return true;
    }
    std::bitset<maxDepth + 1> isObject;
    std::size_t depth = 0;
    while (p != end_) {
        while (p != end_ && !structural[static_cast<unsigned char>(*p)]) ++p;
        if (p == end_) return false;
        switch (*p) {
            case '"':
                if (!skipString()) return false;
                break;
            case '[':
            case '{':
                // Refusing here keeps the index within the bitset. The count starts at this value
                // and takes no account of the containers already open around it.
                if (depth == maxDepth) return false;
                isObject[++depth] = *p++ == '{';
                break;
            default:  // ']' or '}'
                // The two sides agree only when '}' closes '{' or ']' closes '['. The depth is at
                // least 1 here, because the loop starts on an opening bracket and returns as soon
                // as the depth is back to zero.
                if (isObject[depth] != (*p++ == '}')) return false;
                if (--depth == 0) {
                    at_ = p;
                    return true;
                }
        }
    }
    return false;
}

// Looks ahead through the whole object for its "type" and then puts the cursor back on the object,
// so the caller can read it from the start. The text in type may point into buffer, which must
// stay unchanged while it is used.
bool Cursor::findType(std::string& buffer, Scalar& type) {
    const char* const start = at_;
    const std::size_t depth = depth_;
    // An empty optional means the brackets did not pair up; otherwise the value tells whether a
    // "type" was present.
    const auto scan = [&](bool loosely) {
        enterObject();
        // Keys get their own buffer, as a later key with escapes would otherwise overwrite the
        // text that type refers to.
        std::string keyBuffer;
        std::string_view key;
        bool found = false;
        for (bool more = firstMember(keyBuffer, key); more; more = nextMember(keyBuffer, key)) {
            if (key != "type") {
                if (!loosely) {
                    skipValue();
                } else if (!skipLoosely()) {
                    return std::optional<bool>();
                }
                continue;
            }
            // The loop does not stop at a match, so with duplicate keys the last "type" counts.
            found = true;
            const Kind kind = peek();
            if (kind == Kind::Array || kind == Kind::Object) {
                type = {kind, {}};
                skipValue();
            } else {
                type = describeValue(buffer);
            }
        }
        return std::optional<bool>(found);
    };
    // Values other than "type" are only stepped over (large sample arrays cost
    // a bracket scan); where that goes wrong, the checking scan says why.
    std::optional<bool> found = scan(true);
    // Both must be restored: a scan that gave up early leaves depth_ raised as well as at_ moved.
    at_ = start;
    depth_ = depth;
    if (!found) {
        // This scan has no path to an empty result: it either throws at the fault or answers, so
        // the dereference below always finds a value.
        found = scan(false);
        at_ = start;
        depth_ = depth;
    }
    return *found;
}

// Estimates the elements of the array whose opening bracket was just passed, for reserving space
// only. For 1,2,3] two commas suggest 3, and 6 characters allow 6 / 2 + 1 = 4, so the answer is 3.
// The second figure stops a long run of bare commas from reserving more than the text could fill.
// An empty array still gives 1.
std::size_t Cursor::countElements(bool nested) const {
    const char* p = at_;
    std::size_t commas = 0;
    std::size_t level = 0;  // containers open inside the array
    for (;;) {
        // Commas count only at level 0, because those inside nested containers separate other
        // elements.
        p = nextStructural(p, end_, commas, level == 0);
        if (p == end_) break;
        const char c = *p++;
        if (c == '"') {
            while (p != end_) {
                const char d = *p++;
                if (d == '\\') {
                    if (p != end_) ++p;
                } else if (d == '"') {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            // Without nesting the estimate covers only what stands before the first inner
            // container.
            if (!nested) break;
            ++level;
        } else {
            if (level == 0) break;
            --level;
        }
    }
    // An element takes at least one character and a comma.
    return std::min(commas + 1, static_cast<std::size_t>(p - at_) / 2 + 1);
}

template <class F>
F Cursor::realHere() {
    skipWhiteSpace();
    if (at_ != end_ && (isDigit(*at_) || *at_ == '-')) {
        F value{};
        // Tried first for speed; a null result leaves value to be overwritten and the cursor where
        // it was.
        if (const char* const last = readPlainNumber(at_, end_, value)) {
            at_ = last;
            return value;
        }
        const char* const start = at_;
        // Throws if the grammar is broken, so what follows deals only with well-formed numbers.
        at_ = scanNumber(start);
        if (readRealText(start, at_, value) == RealText::Read) return value;  // a JSON number is finite when read
        // Only an overflow gets this far; converting again lets parseReal word the error.
        return parseReal<F>(Scalar{Kind::Number, {start, static_cast<std::size_t>(at_ - start)}});
    }
    std::string buffer;
    return parseReal<F>(numeric(*this, buffer, std::string("a ") + realName<F> + " number"));
}

template <class F>
void Cursor::readReals(std::vector<F>& out) {
    // The array must be entered before counting, since countElements starts after the bracket.
    enterArray();
    out.clear();
    out.reserve(countElements(false));
    std::size_t k = 0;
    try {
        // k rises only after nextElement, so it is the index of the element being read when one
        // fails. In [1,2,"x"] the failure is given the path [2].
        for (bool more = firstElement(); more; more = nextElement(), ++k) out.push_back(realHere<F>());
    } catch (Failure& failure) {
        prependIndex(failure, k);
        throw;
    }
}

void Cursor::readFloats(std::vector<float>& out) { readReals(out); }

void Cursor::readDoubles(std::vector<double>& out) { readReals(out); }

// Tells whether the container at the cursor ends within limit bytes, its closing bracket included.
// It looks at brackets and strings alone and does not check that the brackets match in kind.
bool Cursor::closesWithin(std::size_t limit) const {
    // When no more than limit bytes remain, the value cannot be longer, so no scan is needed. It
    // also guarantees that at_ + limit below stays inside the input.
    if (static_cast<std::size_t>(end_ - at_) <= limit) return true;
    const char* const end = at_ + limit;
    const char* p = at_;
    std::size_t commas = 0;
    std::size_t level = 0;
    for (;;) {
        p = nextStructural(p, end, commas, false);
        if (p == end) return false;
        const char c = *p++;
        if (c == '"') {
            for (; p != end && *p != '"'; ++p)
                if (*p == '\\' && ++p == end) return false;
            // Steps over the closing quote, or gives up if the limit falls inside the string.
            if (p++ == end) return false;
        } else if (c == '[' || c == '{') {
            ++level;
        } else if (--level == 0) {
            return true;
        }
    }
}

void Cursor::enterTreeNode() {
    // Depth zero marks the root of a new tree: its node count restarts, and its size is checked
    // once, before any node is counted. This relies on treeDepth_ being back at zero after the
    // previous tree, which is not done here.
    if (treeDepth_ == 0) {
        treeNodes_ = 0;
        if (!closesWithin(bounds_.bytes)) throw TreeTooLarge(TreeTooLarge::Bound::Bytes, bounds_.bytes);
    }
    // The bounds are inclusive: with 3 nodes allowed, the fourth throws.
    if (++treeNodes_ > bounds_.nodes) throw TreeTooLarge(TreeTooLarge::Bound::Nodes, bounds_.nodes);
    if (++treeDepth_ > bounds_.depth) throw TreeTooLarge(TreeTooLarge::Bound::Depth, bounds_.depth);
}

// Call it after the top-level value; without it, text following a complete value would go
// unnoticed.
void Cursor::finish() {
    skipWhiteSpace();
    if (at_ != end_) syntaxError(at_, "unexpected text after the value");
}

// ---- failures and scalars -------------------------------------------------------

void fail(std::string message) { throw Failure{std::move(message), {}}; }

void failExpected(std::string_view expected, const Scalar& found) {
    fail("Expected " + std::string(expected) + " but found " + describe(found));
}

// Reads the value in order to name it in the message, so a malformed scalar throws its syntax
// error instead.
void failExpectedHere(std::string_view expected, Cursor& in) {
    std::string buffer;
    const Scalar found = in.describeValue(buffer);
    failExpected(expected, found);
}

void failMissingFields(std::string_view serialName, const std::vector<std::string_view>& keys) {
    fail("Fields " + joined(keys) + " are required for type with serial name '" + std::string(serialName) +
         "', but they were missing");
}

// A null type means the key was absent. A "type" of another kind is reported separately from an
// unknown name.
void failDiscriminator(std::string_view family, const Scalar* type) {
    if (type == nullptr) fail("Missing \"type\" for " + std::string(family));
    if (type->kind != Kind::String)
        fail("Expected a type name for " + std::string(family) + " but found " + describe(*type));
    fail("Unknown type '" + shortened(type->text) + "' for " + std::string(family));
}

void failEnumName(std::string_view name, const std::vector<std::string_view>& names) {
    fail("'" + shortened(name) + "' is not one of " + joined(names));
}

// The leading $ stands for the root, so a failure at the top level still shows a path.
void throwDecodeError(Failure& failure) { throw DecodeError(failure.message + " at path: $" + failure.path); }

void throwEncodeError(Failure& failure) {
    // Unlike decoding, an empty path is left out altogether.
    throw EncodeError(failure.message + (failure.path.empty() ? "" : " at path: $" + failure.path));
}

// Built by appending: GCC 12 at -O3 warns (-Wrestrict) inside libstdc++ on
// `"." + std::string(...)`, a false alarm that would fail a Release build.
static void prependPath(Failure& failure, std::string_view opening, std::string_view name, std::string_view closing) {
    std::string path;
    path.reserve(opening.size() + name.size() + closing.size() + failure.path.size());
    path.append(opening).append(name).append(closing).append(failure.path);
    failure.path = std::move(path);
}

// Callers add their part while the failure travels outwards, so the innermost comes first: [2],
// then .a[2], shown in the end as $.a[2].
void prependKey(Failure& failure, std::string_view key) { prependPath(failure, ".", key, ""); }

void prependIndex(Failure& failure, std::size_t index) { prependPath(failure, "[", std::to_string(index), "]"); }

// Accepts the strings "true" and "false" as well, matched exactly, so "True" or "1" fails.
bool readBool(Cursor& in) {
    const Kind kind = in.peek();
    if (kind == Kind::True || kind == Kind::False) return in.boolean();
    if (kind != Kind::String) failExpectedHere("a boolean", in);
    std::string buffer;
    const std::string_view text = in.string(buffer);
    if (text == "true") return true;
    if (text == "false") return false;
    failExpected("a boolean", Scalar{kind, text});
}

float readFloat(Cursor& in) {
    // Declared here because the Scalar may point into it until parseReal has finished.
    std::string buffer;
    return parseReal<float>(numeric(in, buffer, "a float number"));
}

double readDouble(Cursor& in) {
    std::string buffer;
    return parseReal<double>(numeric(in, buffer, "a double number"));
}

std::int64_t readInteger(Cursor& in, std::int64_t min, std::int64_t max) {
    std::string buffer;
    const Scalar found = numeric(in, buffer, "an integer");
    const std::string_view text = found.text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is not a digit, so "1.0" and "1e3" are refused
    // even though they are whole. A number too large for 64 bits still has all its digits
    // consumed, so it passes this test and gets the range message below.
    if (ec == std::errc::invalid_argument || end != text.data() + text.size())
        fail("Expected an integer but found " + describe(found));
    if (ec == std::errc::result_out_of_range || value < min || value > max)
        fail("Number " + shortened(text) + " is out of range [" + std::to_string(min) + ", " + std::to_string(max) +
             "]");
    return value;
}

// Follows the same rules as readInteger, but the key is already plain text and one message covers
// every fault. An empty key fails too.
std::int64_t parseMapKey(std::string_view key, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || end != key.data() + key.size() || value < min || value > max)
        fail("Map key \"" + shortened(key) + "\" is not an integer in range");
    return value;
}

void readString(Cursor& in, std::string& out) {
    if (in.peek() != Kind::String) failExpectedHere("a string", in);
    const std::string_view text = in.string(out);
    // Without an escape, text views the input and out still holds its old contents, so it has to
    // be copied.
    if (text.data() != out.data()) out.assign(text);  // else unescaped into out already
}

void readFixedFloats(Cursor& in, float* out, std::size_t count) {
    if (in.peek() != Kind::Array) failExpectedHere("an array", in);
    // Reading into a temporary leaves out untouched if an element fails or the count is wrong. The
    // caller must provide room for count floats.
    std::vector<float> values;
    in.readFloats(values);
    if (values.size() != count)
        fail("Expected an array of " + std::to_string(count) + " numbers but found " + std::to_string(values.size()));
    std::copy(values.begin(), values.end(), out);
}

// The name is a view into the input or into buffer, so it must be used before either changes.
std::string_view readName(Cursor& in, std::string& buffer) {
    if (in.peek() != Kind::String) failExpectedHere("an enumeration name", in);
    return in.string(buffer);
}

}  // namespace codec::json::detail

namespace codec::json {

// The base is built first, so bound and limit in the message are the parameters, which hide the
// members of the same name. Bound::Nodes with 3 reads "A tree may have at most 3 nodes".
TreeTooLarge::TreeTooLarge(Bound bound, std::size_t limit)
    : DecodeError(bound == Bound::Bytes ? "A tree's text may take at most " + std::to_string(limit) + " bytes"
                                        : "A tree may have at most " + std::to_string(limit) +
                                              (bound == Bound::Nodes ? " nodes" : " levels")),
      bound(bound),
      limit(limit) {}

}  // namespace codec::json
