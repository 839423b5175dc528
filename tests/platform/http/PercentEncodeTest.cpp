#include "platform/http/Routing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(PercentEncode, KeepsUnreservedAndDecodesBackToTheSameSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Az09-._~", "Az09-._~"},
        {"+3", "%2B3"},
        {"a/b", "a%2Fb"},
        {"a\r\nSet-Cookie: x=1", "a%0D%0ASet-Cookie%3A%20x%3D1"},
        {std::string("\0%\xFF", 3), "%00%25%FF"},
        {"caf\xC3\xA9", "caf%C3%A9"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percentEncode(text), encoded);
        EXPECT_EQ(percentDecode(encoded), text);
        // Splitting never cuts an encoded segment.
        EXPECT_EQ(splitPath("/" + encoded), std::vector<std::string>{text});
    }
}

}  // namespace
}  // namespace platform::http
