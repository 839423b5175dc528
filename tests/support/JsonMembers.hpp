#pragma once
// Looks at the outermost level of a JSON text exactly as written: the members
// of an object (key and value text, in order) or the elements of an array, so
// tests can compare key order, counts and single elements literally.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct JsonMember {
    std::string key;    // empty for array elements
    std::string value;  // the value's text as written
};

inline std::vector<JsonMember> jsonMembers(std::string_view text) {
    if (text.size() < 2 || (text.front() != '{' && text.front() != '['))
        throw std::invalid_argument("not a JSON object or array");
    const bool object = text.front() == '{';
    std::vector<JsonMember> members;
    std::size_t i = 1;
    const auto endOfString = [&](std::size_t open) {
        std::size_t end = open + 1;
        while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        return end;
    };
    while (i < text.size() - 1) {
        JsonMember member;
        if (object) {
            const std::size_t end = endOfString(i);
            member.key = std::string(text.substr(i + 1, end - i - 1));
            i = end + 2;  // past the closing quote and the colon
        }
        const std::size_t start = i;
        int depth = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = endOfString(i);
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        member.value = std::string(text.substr(start, i - start));
        members.push_back(std::move(member));
        ++i;  // past the comma (or the closing bracket)
    }
    return members;
}

inline std::vector<std::string> jsonKeys(std::string_view text) {
    std::vector<std::string> keys;
    for (auto& member : jsonMembers(text)) keys.push_back(std::move(member.key));
    return keys;
}

// An object of the given members, in their order.
inline std::string jsonObject(const std::vector<JsonMember>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    return out + "}";
}

}  // namespace testsupport
