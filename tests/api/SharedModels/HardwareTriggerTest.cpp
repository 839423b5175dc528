/*
 * Checks that a hardware trigger is written with a type key naming its kind, and that reading the
 * text gives back an equal trigger.
 */
#include "api/SharedModels/HardwareTrigger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HardwareTrigger, IsWrittenUnderItsTypeAndReadBack) {
    struct Case {
        api::HardwareTrigger trigger;
        std::string text;
    };
    // The key code is a string and the button code a number, so quotes matter here.
    const std::vector<Case> cases = {
        {api::KeyboardKeyTrigger{"30"}, R"({"type":"KeyboardKey","code":"30"})"},
        {api::HidButtonTrigger{272}, R"({"type":"HidButton","code":272})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api::json::encode(c.trigger), c.text);
        EXPECT_EQ(api::json::decode<api::HardwareTrigger>(c.text), c.trigger) << c.text;
    }
}

}  // namespace
