/*
 * Turns JSON text into a flat array of tokens, converts single tokens to C++ values, and writes
 * strings and numbers back as JSON text. The ParsedDocument constructor runs the Boost.JSON push
 * parser with TapeBuilder as its handler; the read functions then take tokens from that array,
 * whose texts point into the input or the document's arena. Errors start as a Failure with an
 * empty path, gain a key or index for each enclosing level, and finally become a DecodeError or
 * EncodeError. One token array per thread is reused between documents, so a document must be
 * destroyed on the thread that made it.
 */
#include "api/SharedModels/Json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <forward_list>

namespace api::json::detail {

// Tokens hold bare pointers to their text, so both the input passed to the constructor and this
// arena must outlive every use of a token.
struct ParsedDocument::Storage {
    std::vector<Token> tokens;
    // A forward_list never moves its elements, so views into earlier texts stay valid as more are
    // added. In a vector, growth would move short strings, whose characters live inside the string
    // object.
    std::forward_list<std::string> arena;  // texts that are not a slice of the input
};

namespace {

constexpr std::size_t maxDepth = 512;
constexpr std::size_t maxTokens = std::size_t{1} << 29;  // the end index has 29 bits
// A thread keeps its token storage between decodes unless it grew past this.
constexpr std::size_t keptTokens = std::size_t{1} << 18;

// Serves one live document per thread at a time; the flag below marks it as taken, and a second
// document made meanwhile gets its own storage.
thread_local ParsedDocument::Storage threadStorage;
thread_local bool threadStorageBusy = false;

// Builds the token tape. Texts are kept as slices of the input where possible;
// strings with escapes (unescaped by the parser into its own buffer) and
// anything handed over in parts are copied into the document's arena.
class TapeBuilder {
public:
    // Counts and lengths are kept in 32 bits; the whole input is smaller than that.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

    TapeBuilder(ParsedDocument::Storage& document, std::string_view input) : document_(document), input_(input) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_array_begin(boost::json::error_code& ec) { return open(Kind::Array, ec); }
    bool on_array_end(std::size_t n, boost::json::error_code&) { return close(n); }
    bool on_object_begin(boost::json::error_code& ec) { return open(Kind::Object, ec); }
    bool on_object_end(std::size_t n, boost::json::error_code&) { return close(n); }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        return scalar(Kind::String, s, ec);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) { return scalar(Kind::Key, s, ec); }

    // The number's own text is kept; the codec converts it at the field's precision.
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) {
        return scalar(Kind::Number, s, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
        return scalar(Kind::Number, s, ec);
    }
    bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
        return scalar(Kind::Number, s, ec);
    }

    bool on_bool(bool b, boost::json::error_code& ec) { return scalar(b ? Kind::True : Kind::False, {}, ec); }
    bool on_null(boost::json::error_code& ec) { return scalar(Kind::Null, {}, ec); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // The size and end of a container are unknown until it closes, so the token is pushed with
    // zeros there and its index is remembered. An index survives the reallocation of the token
    // vector, where a pointer would not. Returning false with ec set stops the parser.
    bool open(Kind kind, boost::json::error_code& ec) {
        if (!room(ec)) return false;
        open_.push_back(static_cast<std::uint32_t>(document_.tokens.size()));
        document_.tokens.push_back(Token{nullptr, 0, static_cast<std::uint32_t>(kind), });
        return true;
    }

    // Completes the innermost open container. The end index is one past its last token, so a
    // reader can jump over the whole container: for [1,2] at index 0 the tokens are 0, 1 and 2,
    // giving size 2 and end 3. The low three bits of endKind already hold the kind, hence the
    // shift and the OR.
    bool close(std::size_t n) {
        Token& container = document_.tokens[open_.back()];
        open_.pop_back();
        container.size = static_cast<std::uint32_t>(n);
        container.endKind |= static_cast<std::uint32_t>(document_.tokens.size()) << 3;
        return true;
    }

    // Must succeed before a token is pushed. It keeps the index after the new token below 2^29, so
    // shifting it left by three loses no bits.
    bool room(boost::json::error_code& ec) {
        if (document_.tokens.size() + 1 < maxTokens) return true;
        ec = boost::json::error::array_too_large;
        return false;
    }

    bool part(boost::json::string_view s) {
        partial_.append(s.data(), s.size());
        return true;
    }

    // A scalar's end index is simply its own index plus one, so stepping to the next sibling works
    // the same way as for a container.
    [[gnu::always_inline]] bool scalar(Kind kind, boost::json::string_view s, boost::json::error_code& ec) {
        if (!room(ec)) return false;
        const std::string_view text = keep(s);
        const auto next = static_cast<std::uint32_t>(document_.tokens.size() + 1);
        document_.tokens.push_back(Token{text.data(), static_cast<std::uint32_t>(text.size()),
                                         next << 3 | static_cast<std::uint32_t>(kind)});
        return true;
    }

    // Gives the text a lifetime beyond the parser's callback. Without earlier parts and with s
    // lying inside the input, the slice itself is used; otherwise the parts and s are joined and
    // moved into the arena.
    std::string_view keep(boost::json::string_view s) {
        // The addresses are compared as integers because ordering pointers into unrelated buffers
        // has no specified result.
        const auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
        const auto at = reinterpret_cast<std::uintptr_t>(s.data());
        if (partial_.empty() && at >= begin && at + s.size() <= begin + input_.size()) return {s.data(), s.size()};
        partial_.append(s.data(), s.size());
        const std::string& kept = document_.arena.emplace_front(std::move(partial_));
        // A moved-from string has unspecified content, and leftovers here would be glued to the
        // front of the next text.
        partial_.clear();
        return kept;
    }

    ParsedDocument::Storage& document_;
    std::string_view input_;
    // Token indices of the containers still open, innermost last.
    std::vector<std::uint32_t> open_;
    std::string partial_;
};

// Keeps error messages bounded when they quote the input; the limit counts bytes, not characters.
std::string shortened(std::string_view text) {
    constexpr std::size_t limit = 40;
    return text.size() <= limit ? std::string(text) : std::string(text.substr(0, limit)) + "...";
}

std::string describe(const Token& t) {
    switch (t.kind()) {
    case Kind::Null: return "null";
    case Kind::False: return "false";
    case Kind::True: return "true";
    case Kind::Number: return "number " + shortened(t.view());
    case Kind::String:
    case Kind::Key: return "string \"" + shortened(t.view()) + "\"";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
    }
    return "a value";
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ", ";
        out += names[k];
    }
    return out + "]";
}

// Power of ten of the leading significant digit, for telling an underflow
// (reads as zero) from an overflow once from_chars reports out of range.
long leadingMagnitude(std::string_view text) {
    // Only the place of the first non-zero digit and the exponent matter. "123e40" gives 3 - 1 - 0
    // + 40 = 42, and "0.001e-50" gives 1 - 1 - 3 - 50 = -53. A leading minus sign is skipped.
    std::size_t k = text.empty() || text[0] != '-' ? 0 : 1;
    long integerDigits = 0;
    long position = 0;  // index among the digits of the first non-zero digit
    long digitIndex = 0;
    bool found = false;
    bool afterPoint = false;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '.') {
            afterPoint = true;
        } else if (c >= '0' && c <= '9') {
            if (!found && c != '0') {
                found = true;
                position = digitIndex;
            }
            ++digitIndex;
            if (!afterPoint) ++integerDigits;
        } else {
            break;
        }
    }
    long exponent = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        const bool negative = k < text.size() && text[k] == '-';
        if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
        // The cap is applied at each digit, so a very long exponent stays at a billion and still
        // has the right sign.
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
            exponent = std::min(exponent * 10 + (text[k] - '0'), 1'000'000'000L);
        if (negative) exponent = -exponent;
    }
    return integerDigits - 1 - position + exponent;
}

template <class F>
F parseReal(const Token& t, const char* typeName) {
    // Quoted numbers are accepted as well, so "1.5" in quotes reads like 1.5.
    if (t.kind() != Kind::Number && t.kind() != Kind::String) failExpected(std::string("a ") + typeName + " number", t);
    const std::string_view text = t.view();
    F value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so trailing text has to be
    // detected by comparing the end. This comes before the range check so that malformed text is
    // reported as such.
    if (ec == std::errc::invalid_argument || end != text.data() + text.size())
        fail("Expected a " + std::string(typeName) + " number but found " + describe(t));
    if (ec == std::errc::result_out_of_range) {
        // Too small a value becomes zero with its sign kept, too large a one is an error: as a
        // float, -1e-50 reads as -0 while 1e40 fails.
        if (leadingMagnitude(text) < 0) return text[0] == '-' ? -F(0) : F(0);
        fail("Number " + shortened(text) + " is out of range for a " + typeName);
    }
    // from_chars also understands "nan" and "inf", which can arrive here as quoted strings.
    if (!std::isfinite(value)) fail("Expected a finite " + std::string(typeName) + " but found " + describe(t));
    return value;
}

}  // namespace

ParsedDocument::ParsedDocument(std::string_view text) {
    // Reusing the thread's storage spares the allocation (and, for big
    // documents, the page faults) of a fresh token array on every decode.
    if (threadStorageBusy) {
        // Another document is alive on this thread and its tokens must not be overwritten, so this
        // one allocates for itself.
        own_ = std::make_unique<Storage>();
        storage_ = own_.get();
    } else {
        threadStorageBusy = true;
        storage_ = &threadStorage;
    }
    // The destructor does not run for an object whose constructor throws, so the thread's storage
    // is given back here. Otherwise the busy flag would stay set and later documents on this
    // thread could not reuse the storage.
    try {
        if (text.size() >= std::numeric_limits<std::uint32_t>::max()) throw DecodeError("JSON document too large");
        // A starting guess of one token per eight bytes of input; denser documents make the vector
        // grow.
        storage_->tokens.reserve(text.size() / 8 + 8);
        boost::json::parse_options options;
        options.max_depth = maxDepth;
        boost::json::basic_parser<TapeBuilder> parser(options, *storage_, text);
        boost::json::error_code ec;
        // Passing false says that no more input follows, so a truncated document is an error
        // instead of a pause.
        const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        // The parser stops after the first complete value, so anything left over must be turned
        // into an error here.
        if (!ec && used != text.size()) ec = boost::json::error::extra_data;
        if (ec) {
            const std::string message =
                ec == boost::json::error::too_deep ? "nesting deeper than " + std::to_string(maxDepth) : ec.message();
            throw DecodeError("Invalid JSON at offset " + std::to_string(used) + ": " + message);
        }
    } catch (...) {
        release();
        throw;
    }
}

ParsedDocument::~ParsedDocument() { release(); }

// Does nothing for a document with its own storage, which own_ frees, and nothing on a second
// call, since storage_ is null by then. The arena and tokens are emptied before the flag is
// cleared, so the next document starts with an empty tape.
void ParsedDocument::release() noexcept {
    if (storage_ != &threadStorage) return;
    storage_->arena.clear();
    // clear() keeps the capacity, so one huge document would hold its memory for the life of the
    // thread; swapping with an empty vector frees it.
    if (storage_->tokens.capacity() > keptTokens) {
        std::vector<Token>().swap(storage_->tokens);
    } else {
        storage_->tokens.clear();
    }
    storage_ = nullptr;
    threadStorageBusy = false;
}

const Token* ParsedDocument::tokens() const noexcept { return storage_->tokens.data(); }

// The path starts empty because this level does not know where its token sits; the enclosing
// levels add that through prependKey and prependIndex.
void fail(std::string message) { throw Failure{std::move(message), {}}; }

void failExpected(std::string_view expected, const Token& found) {
    fail("Expected " + std::string(expected) + " but found " + describe(found));
}

void failMissingFields(std::string_view serialName, const std::vector<std::string_view>& keys) {
    fail("Fields " + joined(keys) + " are required for type with serial name '" + std::string(serialName) +
         "', but they were missing");
}

// A null type means the key was absent. Each fail throws, so the last line is reached only with a
// string that matched no type name.
void failDiscriminator(std::string_view family, const Token* type) {
    if (type == nullptr) fail("Missing \"type\" for " + std::string(family));
    if (type->kind() != Kind::String) fail("Expected a type name for " + std::string(family) + " but found " + describe(*type));
    fail("Unknown type '" + shortened(type->view()) + "' for " + std::string(family));
}

void failEnumName(std::string_view name, const std::vector<std::string_view>& names) {
    fail("'" + shortened(name) + "' is not one of " + joined(names));
}

void throwDecodeError(Failure& failure) {
    throw DecodeError(failure.message + " at path: $" + failure.path);
}

void throwEncodeError(Failure& failure) {
    throw EncodeError(failure.message + (failure.path.empty() ? "" : " at path: $" + failure.path));
}

// Levels are added from the innermost outwards, so each goes in front: index 3 gives "[3]", key
// "table" then gives ".table[3]", and the final message shows $.table[3].
void prependKey(Failure& failure, std::string_view key) {
    failure.path.insert(0, "." + std::string(key));
}

void prependIndex(Failure& failure, std::size_t index) {
    failure.path.insert(0, "[" + std::to_string(index) + "]");
}

bool readBool(const Token& t) {
    if (t.kind() == Kind::True) return true;
    if (t.kind() == Kind::False) return false;
    if (t.kind() == Kind::String) {
        if (t.view() == "true") return true;
        if (t.view() == "false") return false;
    }
    failExpected("a boolean", t);
}

float readFloat(const Token& t) { return parseReal<float>(t, "float"); }

double readDouble(const Token& t) { return parseReal<double>(t, "double"); }

// The text must be a plain integer, quoted or not: 1.0 and 1e3 are refused because from_chars
// stops at the point or the e. The caller passes the bounds of its own type, and values beyond 64
// bits fail with the same range message.
std::int64_t readInteger(const Token& t, std::int64_t min, std::int64_t max) {
    if (t.kind() != Kind::Number && t.kind() != Kind::String) failExpected("an integer", t);
    const std::string_view text = t.view();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::invalid_argument || end != text.data() + text.size())
        fail("Expected an integer but found " + describe(t));
    if (ec == std::errc::result_out_of_range || value < min || value > max)
        fail("Number " + shortened(text) + " is out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]");
    return value;
}

// Leading zeros are accepted, so the keys "60" and "060" both give 60 and differing texts can
// yield the same number.
std::int64_t parseMapKey(std::string_view key, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || end != key.data() + key.size() || value < min || value > max)
        fail("Map key \"" + shortened(key) + "\" is not an integer in range");
    return value;
}

// Unlike the number readers this converts nothing: the number 5 is not accepted for "5". The view
// is valid only as long as the document and its input.
std::string_view readString(const Token& t) {
    if (t.kind() != Kind::String) failExpected("a string", t);
    return t.view();
}

namespace {

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    // Every continuation byte is checked against the bytes left, so a sequence cut off at the end
    // gives 0 without reading past it.
    const auto left = static_cast<std::size_t>(end - p);
    const auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < left && p[k] >= low && p[k] <= high;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    // The narrowed second byte does the exclusions: after E0 and F0 it rules out overlong forms,
    // after ED the surrogates, after F4 values past U+10FFFF. E0 80 80, for example, gives 0. Lead
    // bytes 80 to C1 and F5 upwards match no case.
    if (c == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    if (c == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return continuation(1) && continuation(2) ? 3 : 0;
    if (c == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    if (c == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    return 0;
}

}  // namespace

// Bytes that are not UTF-8 become U+FFFD, so that whatever is written can be
// read back (the parser rejects malformed UTF-8).
void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // run marks the first byte not yet copied. Bytes that need no change only advance p, and the
    // whole stretch is appended at once when an escape or the end is reached.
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
            // Only one byte is replaced before scanning resumes, so a three-byte sequence missing
            // its last byte gives two U+FFFD.
            if (c >= 0x80) {
                out += "\xEF\xBF\xBD";
            } else {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(end));
    out += '"';
}

void appendFiniteFloat(std::string& out, float v) {
    // The formatter would write NaN or Infinity, which are not JSON, so the value is refused
    // before anything is appended.
    if (!std::isfinite(v)) fail("Cannot encode the float " + formatFloat(v));
    appendFloat(out, v);
}

void appendFiniteDouble(std::string& out, double v) {
    if (!std::isfinite(v)) fail("Cannot encode the double " + formatDouble(v));
    appendDouble(out, v);
}

namespace {

// Writes straight into the string: grow once by the worst case (and the room
// writeFloat asks for), trim after.
template <class F, std::size_t MaxText>
void appendRealArray(std::string& out, const F* values, std::size_t count, char* (*format)(char*, F)) {
    const std::size_t start = out.size();
    // Each value needs its longest text plus a comma, and the brackets take two. The extra
    // maxNumberText is there because the formatter may hand to_chars that much room from its start
    // position, even for the last value. The string does not grow again inside the loop, so p
    // stays valid.
    out.resize(start + 2 + count * (MaxText + 1) + maxNumberText);
    char* p = out.data() + start;
    *p++ = '[';
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) {
            // Drops the partly written array, so the caller's string is as it was before the call
            // when the failure is thrown.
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
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
    // run out of room.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Computes h = 31 * h + unit over UTF-16 code units, modulo 2^32, which is how Java hashes a
// String. "Ab" gives 31 * 65 + 98 = 2113. The UTF-8 input is decoded on the way without
// validation.
std::uint32_t hashString(std::string_view utf8) {
    std::uint32_t h = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    while (p < end) {
        std::uint32_t cp = *p;
        int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two
        // or three continuation bytes.
        if (extra > 0) cp &= 0x3Fu >> extra;
        ++p;
        for (; extra > 0 && p < end; --extra, ++p) cp = (cp << 6) | (*p & 0x3Fu);
        // Code points past U+FFFF count as two units, a surrogate pair: U+1F600 is hashed as D83D
        // followed by DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            h = 31 * h + (0xD800 + (cp >> 10));
            h = 31 * h + (0xDC00 + (cp & 0x3FF));
        } else {
            h = 31 * h + cp;
        }
    }
    return h;
}

// All NaN bit patterns share one hash. Zero and negative zero hash differently, although == calls
// them equal.
std::uint32_t hashFloat(float v) {
    return std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v);
}

// Folds the upper half of the bits into the lower: 1.0 is 0x3FF0000000000000 and hashes to
// 0x3FF00000.
std::uint32_t hashDouble(double v) {
    const std::uint64_t bits = std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(v);
    return static_cast<std::uint32_t>(bits ^ (bits >> 32));
}

}  // namespace api::json::detail
