/*
 * Checks that a trigger of either kind encodes to one exact JSON text and that decoding this text
 * gives an equal trigger; the key's code is a string, the button's a number.
 */
#include "platform/HardwareTrigger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HardwareTrigger, IsWrittenUnderItsTypeAndReadBack) {
    struct Case {
        platform::HardwareTrigger trigger;
        std::string text;
    };
    const std::vector<Case> cases = {
        {platform::KeyboardKeyTrigger{"30"}, R"({"type":"KeyboardKey","code":"30"})"},
        {platform::HidButtonTrigger{272}, R"({"type":"HidButton","code":272})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec::json::encode(c.trigger), c.text);
        EXPECT_EQ(codec::json::decode<platform::HardwareTrigger>(c.text), c.trigger) << c.text;
    }
}

}  // namespace
