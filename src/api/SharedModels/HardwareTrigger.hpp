#pragma once
// Hardware triggers: what a key or button of an input device is known by in
// the control mapping. Written as a family under "type".
//
// Only the two kinds the keyboard/HID reader builds live here so far; the
// control mapping adds its other kinds to the family.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "api/SharedModels/Json.hpp"

namespace api {

// A computer keyboard key; the Linux key code in decimal text, such as "30".
struct KeyboardKeyTrigger {
    std::string code;

    static constexpr std::string_view typeName = "KeyboardKey";
    static constexpr std::string_view serialName = "api.KeyboardKeyTrigger";
    static constexpr auto fields() { return std::tuple{json::field("code", &KeyboardKeyTrigger::code)}; }
    bool operator==(const KeyboardKeyTrigger&) const = default;
};

// A button of any input device; the Linux button code (256 and above).
struct HidButtonTrigger {
    std::int32_t code = 0;

    static constexpr std::string_view typeName = "HidButton";
    static constexpr std::string_view serialName = "api.HidButtonTrigger";
    static constexpr auto fields() { return std::tuple{json::field("code", &HidButtonTrigger::code)}; }
    bool operator==(const HidButtonTrigger&) const = default;
};

using HardwareTrigger = std::variant<KeyboardKeyTrigger, HidButtonTrigger>;

}  // namespace api

template <>
inline constexpr std::string_view api::json::familyName<api::HardwareTrigger> = "api.HardwareTrigger";
