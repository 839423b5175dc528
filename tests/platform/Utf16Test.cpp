/*
 * Pins down the conversions between UTF-8 and UTF-16: valid text converts exactly both ways, and
 * malformed input yields U+FFFD instead of an error.
 */
#include "platform/Utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Utf16, ConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The explicit lengths keep the text after the embedded NUL. U+1F600 is four bytes in UTF-8
    // and a surrogate pair in UTF-16.
    const std::vector<Case> cases = {
        {"", u""},
        {"plain", u"plain"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // In the last row E2 lacks its continuation byte, 28 is kept as "(", and A1 stands alone,
    // giving two replacements.
    const std::vector<Case> cases = {
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},                              // cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);

    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xDC00), u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace platform
