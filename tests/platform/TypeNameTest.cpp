#include "platform/TypeName.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace {

template <class T>
struct Outer {
    struct Inner : std::runtime_error {
        Inner() : std::runtime_error("inner") {}
    };
};

struct Local : std::logic_error {
    Local() : std::logic_error("") {}
};

std::string caught(const std::function<void()>& thrower, std::string (*name)(const std::exception&)) {
    try {
        thrower();
    } catch (const std::exception& e) {
        return name(e);
    }
    return "nothing thrown";
}

}  // namespace

TEST(SimpleTypeName, IsTheClassNameAloneWhereverItIsDeclared) {
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { throw std::runtime_error("x"); }, "runtime_error"},
        {[] { throw std::system_error(std::make_error_code(std::errc::broken_pipe)); }, "system_error"},
        {[] { throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe)); }, "system_error"},
        // Boost's throw wrapper names what it wraps.
        {[] { boost::throw_exception(boost::system::system_error(make_error_code(boost::system::errc::io_error))); },
         "system_error"},
        // An ABI tag and template arguments are not part of the name.
        {[] { throw std::ios_base::failure("x"); }, "failure"},
        {[] { throw Outer<std::pair<int, int>>::Inner(); }, "Inner"},
        {[] { throw Local(); }, "Local"},
    };
    for (const auto& [thrower, name] : cases) EXPECT_EQ(caught(thrower, platform::simpleTypeNameOf), name);
}
