#pragma once
// How log lines name a failure: its dynamic type as written in code
// ("std::runtime_error"), not the compiler's mangled form, and its message.
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace platform {

inline std::string typeNameOf(const std::exception& failure) {
    return boost::core::demangle(typeid(failure).name());
}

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

// A failure without a message shows "null".
inline std::string messageOf(const std::exception& failure) {
    const char* text = failure.what();
    return text && *text ? text : "null";
}

}  // namespace platform
