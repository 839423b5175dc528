#pragma once
// How log lines name a failure: its dynamic type as written in code
// ("std::runtime_error"), not the compiler's mangled form, and its message.
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace platform {

inline std::string typeNameOf(const std::exception& failure) { return boost::core::demangle(typeid(failure).name()); }

// The class name alone, for lines that show the short name
// ("boost::system::system_error" -> "system_error"): no namespaces, enclosing
// classes, template arguments or ABI tags. Boost's throw wrapper
// (boost::wrapexcept<E>) is named by the failure it wraps.
inline std::string simpleTypeNameOf(const std::exception& failure) {
    const std::string full = typeNameOf(failure);
    std::string_view name = full;
    constexpr std::string_view wrapper = "boost::wrapexcept<";
    if (name.starts_with(wrapper) && name.ends_with('>'))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    std::string last;
    int depth = 0;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const char c = name[k];
        if (c == '<' || c == '[' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ']' || c == ')') {
            --depth;
        } else if (depth == 0) {
            if (c == ':' && k + 1 < name.size() && name[k + 1] == ':') {
                last.clear();
                ++k;
            } else {
                last += c;
            }
        }
    }
    return last.empty() ? full : last;
}

// The failure's own message: Boost's error codes end what() with where the
// error arose (" [system:107]", " [system:107 at file:line:column in function
// '...']"), which is left out; a prefix before the message stays. A failure
// without a message shows "null".
inline std::string messageOf(const std::exception& failure) {
    const char* what = failure.what();
    std::string_view text = what ? what : "";
    if (text.ends_with(']')) {
        const auto isCategory = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                   c == '-';
        };
        // " [category:value]" or " [category:value at ...]", the first that reads so.
        for (std::size_t at = text.find(" ["); at != std::string_view::npos; at = text.find(" [", at + 1)) {
            std::size_t k = at + 2;
            const std::size_t category = k;
            while (k < text.size() && isCategory(text[k])) ++k;
            if (k == category || k == text.size() || text[k] != ':') continue;
            if (++k < text.size() && text[k] == '-') ++k;
            const std::size_t value = k;
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
            if (k == value) continue;
            if (k + 1 == text.size() || text.substr(k).starts_with(" at ")) {
                text = text.substr(0, at);
                break;
            }
        }
    }
    return text.empty() ? "null" : std::string(text);
}

}  // namespace platform
