#pragma once

// Path-pattern matching, percent-decoding and query parsing for the HTTP server.
// Pure string work: no sockets, no Boost.
//
// Patterns are "/"-separated segments:
//   "name"      constant, compared with the decoded request segment
//   "{n}"       one non-empty segment
//   "{rest...}" last segment only: the remaining one or more segments, decoded and '/'-joined
// The tail needs at least one segment, which may be empty: "/{p...}" matches "/" with p = "",
// "/files/{p...}" matches "/files/" but not "/files". A trailing slash is a segment of its own,
// so "/grid/{n}/" and "/grid/{n}" are distinct patterns.
//
// Among patterns matching a path, the narrowest wins, compared segment by segment:
// constant over "{param}" over "{tail...}". Patterns of the same shape: first added wins.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// nullopt on a '%' not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace = false);

// One path segment as it may stand in a URL or a header: every byte but the unreserved
// ones (letters, digits, "-._~") written as %XX, so percentDecode gives the text back.
std::string percentEncode(std::string_view segment);

// Splits "/a/b%2Fc" into {"a", "b/c"}: split first, then decode each segment.
// nullopt when the path does not start with '/' or has a bad escape.
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath);

// "a=1&b=x+y&c" -> {{"a","1"},{"b","x y"},{"c",""}}; empty items are skipped.
std::optional<StringPairs> parseQuery(std::string_view rawQuery);

// An origin-form request target ("/path?query"), split and decoded.
struct ParsedTarget {
    std::string path;                   // whole path, decoded
    std::vector<std::string> segments;  // decoded per segment
    StringPairs query;
};
std::optional<ParsedTarget> parseTarget(std::string_view target);

class PathPattern {
public:
    enum class Kind : unsigned char { Constant, Param, Tail };

    // Throws std::invalid_argument on a malformed pattern.
    explicit PathPattern(std::string_view pattern);

    // On a match, replaces `params` with the captured values.
    bool match(const std::vector<std::string>& segments, StringPairs& params) const;

    // True when this pattern wins over `other` for a path both match.
    bool outranks(const PathPattern& other) const;

    const std::string& text() const { return text_; }

private:
    struct Segment {
        Kind kind;
        std::string value;  // constant text or parameter name
    };
    std::string text_;
    std::vector<Segment> segments_;
};

// Patterns with a value each; lookups return the winning match.
template <class T>
class RouteTable {
public:
    void add(std::string_view pattern, T value) {
        PathPattern parsed(pattern);
        // Keep entries ordered by rank so the first match is the best; equal ones keep their
        // insertion order.
        auto it = entries_.begin();
        while (it != entries_.end() && !parsed.outranks(it->first)) ++it;
        entries_.emplace(it, std::move(parsed), std::move(value));
    }

    const T* match(const std::vector<std::string>& segments, StringPairs& params) const {
        for (const auto& [pattern, value] : entries_)
            if (pattern.match(segments, params)) return &value;
        return nullptr;
    }

    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<PathPattern, T>> entries_;
};

}  // namespace platform::http
