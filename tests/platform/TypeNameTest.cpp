/*
 * Checks how a caught exception is turned into text: simpleTypeNameOf must give the bare class
 * name, and messageOf the message without the error code details that Boost adds. Each table row
 * pairs a lambda that throws with the text expected for it. The caught helper runs the lambda and
 * calls the function under test on a std::exception reference, so the answer has to come from the
 * object thrown and not from the static type.
 */
#include "platform/TypeName.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ios>
#include <stdexcept>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace {

// An exception nested in a class template, so its full name carries a scope and template
// arguments. With std::pair<int, int> as the argument, those arguments hold "::" and a comma of
// their own, and the expected name is still just "Inner".
template <class T>
struct Outer {
    struct Inner : std::runtime_error {
        Inner() : std::runtime_error("inner") {}
    };
};

// Sits in the unnamed namespace and has an empty what(), so it serves both tests: its name must
// come out as "Local" and its message as "null".
struct Local : std::logic_error {
    Local() : std::logic_error("") {}
};

// The name function is called inside the handler, while the exception object is still alive, and
// its result is returned by value.
std::string caught(const std::function<void()>& thrower, std::string (*name)(const std::exception&)) {
    try {
        thrower();
    } catch (const std::exception& e) {
        return name(e);
    }
    // A row whose lambda fails to throw ends up here, and this text matches no expected value, so
    // the row fails.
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

TEST(MessageOf, IsTheFailuresOwnMessageWithoutWhereTheErrorArose) {
    // An error_code keeps only a pointer to its location, so the location needs static storage to
    // outlive every copy of the code.
    static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
    const boost::system::error_code located(ENOTCONN, boost::system::system_category(), &here);
    // The "shutdown: " and "open: " prefixes belong to the message and have to survive; only a
    // trailing error code is cut. The rows ending in "[/no/such]" and "[1]" show that cutting at
    // the last bracket would take too much. An empty message becomes "null".
    const std::pair<std::function<void()>, const char*> cases[] = {
        // Boost appends " [system:107 at <file>:<line>:<column> in function '<signature>']".
        {[&] { throw boost::system::system_error(located); }, "Transport endpoint is not connected"},
        {[&] { throw boost::system::system_error(located, "shutdown"); },
         "shutdown: Transport endpoint is not connected"},
        {[&] { boost::throw_exception(boost::system::system_error(located), here); },
         "Transport endpoint is not connected"},
        // Without a location: " [system:32]".
        {[] { throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe)); }, "Broken pipe"},
        {[] { throw boost::system::system_error(boost::beast::websocket::error::closed); },
         "The WebSocket stream was gracefully closed at both endpoints"},
        {[] { throw std::system_error(ENOENT, std::generic_category(), "open"); }, "open: No such file or directory"},
        // Brackets that name no error code stay.
        {[] {
             throw std::filesystem::filesystem_error("open", "/no/such",
                                                     std::make_error_code(std::errc::no_such_file_or_directory));
         },
         "filesystem error: open: No such file or directory [/no/such]"},
        {[] { throw std::runtime_error("a plain message [1]"); }, "a plain message [1]"},
        {[] { throw std::runtime_error(""); }, "null"},
        {[] { throw Local(); }, "null"},
    };
    for (const auto& [thrower, message] : cases) EXPECT_EQ(caught(thrower, platform::messageOf), message);
}
