/*
 * Turns a raw request target into decoded path segments and query pairs, and matches such segments
 * against route patterns. parseTarget cuts the target at the first '?' and hands the halves to
 * splitPath and parseQuery. Both cut the raw text with forEachItem before percentDecode sees a
 * piece, so an escaped separator stays inside its piece, and one bad escape fails the whole input.
 * PathPattern parses its pattern once into a segment list, which match walks side by side with the
 * request's.
 */
#include "platform/http/Routing.hpp"

#include <algorithm>

namespace platform::http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls fn for each piece between separators, empty ones included: "a//b" gives "a", "", "b", and
// an empty text gives one empty piece. fn cannot stop the walk, so callers that fail set a flag
// and ignore the later pieces.
template <class Fn>
void forEachItem(std::string_view text, char separator, Fn&& fn) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fn(text.substr(start));
            return;
        }
        fn(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // For "%4", i is 0 and the size 2, so the escape is refused before in[i + 2] would be
            // read past the end.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hexValue(in[i + 1]);
            const int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        // Plain char may be signed; as an unsigned byte, 0xE9 shifts to index 14 and gives "%E9"
        // rather than a negative index.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> splitPath(std::string_view rawPath) {
    if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
    std::vector<std::string> segments;
    bool ok = true;
    // With the leading '/' dropped, "/" gives one empty segment and "/a/" gives {"a", ""}. A '+'
    // stays literal in a path.
    forEachItem(rawPath.substr(1), '/', [&](std::string_view item) {
        if (!ok) return;
        auto decoded = percentDecode(item);
        if (!decoded) {
            ok = false;
            return;
        }
        segments.push_back(std::move(*decoded));
    });
    if (!ok) return std::nullopt;
    return segments;
}

std::optional<StringPairs> parseQuery(std::string_view rawQuery) {
    StringPairs out;
    if (rawQuery.empty()) return out;
    bool ok = true;
    forEachItem(rawQuery, '&', [&](std::string_view item) {
        if (!ok || item.empty()) return;
        // The first '=' divides, so "a=b=c" is key "a" with value "b=c". Without one, eq is npos
        // and substr(0, eq) takes the whole item as key.
        const std::size_t eq = item.find('=');
        auto key = percentDecode(item.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                  : percentDecode(item.substr(eq + 1), true);
        if (!key || !value) {
            ok = false;
            return;
        }
        out.emplace_back(std::move(*key), std::move(*value));
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<ParsedTarget> parseTarget(std::string_view target) {
    const std::size_t q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    ParsedTarget out;
    auto segments = splitPath(rawPath);
    // Decoded apart from the segments, as the two can differ: "/a%2Fb" gives the path "/a/b" but
    // the single segment "a/b".
    auto path = percentDecode(rawPath);
    if (!segments || !path) return std::nullopt;
    out.segments = std::move(*segments);
    out.path = std::move(*path);
    if (q != std::string_view::npos) {
        auto query = parseQuery(target.substr(q + 1));
        if (!query) return std::nullopt;
        out.query = std::move(*query);
    }
    return out;
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must start with '/': " + text_);
    forEachItem(pattern.substr(1), '/', [&](std::string_view item) {
        // A Tail already stored makes any further item an error, even the empty one after a
        // trailing slash, as in "/{p...}/". match relies on this when it looks for a Tail in the
        // last segment alone.
        if (!segments_.empty() && segments_.back().kind == Kind::Tail)
            throw std::invalid_argument("'{name...}' must be the last segment: " + text_);
        const bool braced = item.size() >= 2 && item.front() == '{' && item.back() == '}';
        if (!braced) {
            if (item.find_first_of("{}") != std::string_view::npos)
                throw std::invalid_argument("bad parameter segment in route pattern: " + text_);
            segments_.push_back({Kind::Constant, std::string(item)});
            return;
        }
        std::string_view name = item.substr(1, item.size() - 2);
        Kind kind = Kind::Param;
        if (name.size() >= 3 && name.substr(name.size() - 3) == "...") {
            name.remove_suffix(3);
            kind = Kind::Tail;
        }
        if (name.empty() || name.find_first_of("{}") != std::string_view::npos)
            throw std::invalid_argument("bad parameter name in route pattern: " + text_);
        segments_.push_back({kind, std::string(name)});
    });
}

bool PathPattern::match(const std::vector<std::string>& segments, StringPairs& params) const {
    // The constructor leaves at least one segment, even for "/", so back() is valid.
    const bool hasTail = segments_.back().kind == Kind::Tail;
    if (hasTail ? segments.size() < segments_.size() : segments.size() != segments_.size()) return false;
    // Nothing is captured until the whole pattern has passed, so a failed match leaves params as
    // it was. The size test above keeps segments[i] in range.
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& s = segments_[i];
        if (s.kind == Kind::Constant && s.value != segments[i]) return false;
        if (s.kind == Kind::Param && segments[i].empty()) return false;
    }
    params.clear();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& s = segments_[i];
        if (s.kind == Kind::Param) {
            params.emplace_back(s.value, segments[i]);
        } else if (s.kind == Kind::Tail) {
            // "/files/{p...}" against {"files", "a", "b"} gives p = "a/b".
            std::string rest = segments[i];
            for (std::size_t j = i + 1; j < segments.size(); ++j) {
                rest += '/';
                rest += segments[j];
            }
            params.emplace_back(s.value, std::move(rest));
        }
    }
    return true;
}

// Names and constant texts are ignored: "/a/{n}" outranks "/a/{p...}", while "/a" and "/b" do not
// outrank each other, so RouteTable::add keeps their insertion order.
bool PathPattern::outranks(const PathPattern& other) const {
    // Kinds are ordered Constant < Param < Tail, so a lexicographically smaller shape wins.
    return std::lexicographical_compare(segments_.begin(), segments_.end(), other.segments_.begin(),
                                        other.segments_.end(),
                                        [](const Segment& a, const Segment& b) { return a.kind < b.kind; });
}

}  // namespace platform::http
