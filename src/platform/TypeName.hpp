#pragma once
// How log lines name a failure: its dynamic type as written in code
// ("std::runtime_error"), not the compiler's mangled form, and its message.
#include <exception>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace platform {

inline std::string typeNameOf(const std::exception& failure) {
    return boost::core::demangle(typeid(failure).name());
}

// A failure without a message shows "null".
inline std::string messageOf(const std::exception& failure) {
    const char* text = failure.what();
    return text && *text ? text : "null";
}

}  // namespace platform
