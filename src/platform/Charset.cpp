/*
 * Decodes text into UTF-8 through iconv and finds the charset named in a Content-Type value.
 * toUtf8 checks the charset name, opens a Converter for the call and loops over the input, writing
 * U+FFFD where iconv stops on bytes it cannot decode. charsetOf only parses. Its result can go to
 * toUtf8, which refuses an empty name, so a caller has to pick a default first.
 */
#include "platform/Charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace platform {

namespace {

// Charset names are tokens such as "ISO-8859-1" or "windows-1252"; anything
// else (slashes, which iconv reads as options, spaces, very long names) is refused.
bool isCharsetName(std::string_view name) {
    // The parameter is unsigned char because std::isalnum is undefined for a negative char.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    });
}

class Converter {
public:
    explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (valid()) ::iconv_close(cd_);
    }
    // A copy would close the same descriptor twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open reports failure as -1 cast to iconv_t, not as null.
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isCharsetKey(std::string_view key) {
    constexpr std::string_view expected = "charset";
    // The four-iterator std::equal also compares lengths; only the key is folded, since expected
    // is already lower case.
    return std::equal(key.begin(), key.end(), expected.begin(), expected.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::optional<std::string> toUtf8(std::string_view bytes, std::string_view charset) {
    if (!isCharsetName(charset)) return std::nullopt;
    const Converter converter{std::string(charset)};
    if (!converter.valid()) return std::nullopt;

    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    // The 16 extra bytes keep the buffer non-empty for empty input, so the doubling below makes
    // progress.
    std::string out(bytes.size() + 16, '\0');
    std::size_t used = 0;
    const auto makeRoom = [&](std::size_t bytesNeeded) {
        if (out.size() - used < bytesNeeded) out.resize(std::max(out.size() * 2, used + bytesNeeded));
    };
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write the input
    std::size_t inLeft = bytes.size();
    for (;;) {
        char* to = out.data() + used;
        std::size_t toLeft = out.size() - used;
        // A last call without input ends a stateful encoding's shift sequence.
        const bool flushing = inLeft == 0;
        const std::size_t result = flushing ? ::iconv(converter.get(), nullptr, nullptr, &to, &toLeft)
                                            : ::iconv(converter.get(), &in, &inLeft, &to, &toLeft);
        const int error = errno;
        // Taken on failure too: iconv has already written what it converted before it stopped, and
        // has moved in and inLeft past it.
        used = out.size() - toLeft;
        if (result != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            continue;
        }
        if (error == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ: an invalid sequence, skipped byte by byte; EINVAL: the input ends inside one.
        makeRoom(replacement.size());
        out.replace(used, replacement.size(), replacement);
        used += replacement.size();
        if (error == EILSEQ) {
            // Example in UTF-8: for a, FF, b the a is written (used 1), FF gives U+FFFD (used 4),
            // and the next round goes on at b (used 5).
            ++in;
            --inLeft;
        } else {
            inLeft = 0;
        }
    }
    out.resize(used);
    return out;
}

std::string charsetOf(std::string_view contentType) {
    // Without a ';' find gives npos, min turns it into the size, and params is empty.
    std::string_view params = contentType.substr(std::min(contentType.find(';'), contentType.size()));
    while (!params.empty()) {
        params.remove_prefix(1);  // the ';'
        const std::size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        // The rest keeps its leading ';', which the next round removes.
        params = next == std::string_view::npos ? std::string_view() : params.substr(next);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !isCharsetKey(trim(param.substr(0, eq)))) continue;
        std::string_view value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

}  // namespace platform
