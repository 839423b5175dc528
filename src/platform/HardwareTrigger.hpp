#pragma once
// Hardware triggers: what a key, button or MIDI control is known by in the
// control mapping. Written as a family under "type".
//
// Two triggers are equal only when they are of the same kind with the same
// number or code; keyboard codes compare as text, so "030" never matches the
// "30" the reader builds for that key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "codec/Json.hpp"

namespace platform {

// A MIDI control-change controller number.
struct MidiCCTrigger {
    std::int32_t number = 0;

    static constexpr std::string_view typeName = "MidiCC";
    static constexpr std::string_view serialName = "api.MidiCCTrigger";
    static constexpr auto fields() { return std::tuple{codec::json::field("number", &MidiCCTrigger::number)}; }
    bool operator==(const MidiCCTrigger&) const = default;
};

// A MIDI note number.
struct MidiNoteTrigger {
    std::int32_t number = 0;

    static constexpr std::string_view typeName = "MidiNote";
    static constexpr std::string_view serialName = "api.MidiNoteTrigger";
    static constexpr auto fields() { return std::tuple{codec::json::field("number", &MidiNoteTrigger::number)}; }
    bool operator==(const MidiNoteTrigger&) const = default;
};

// A computer keyboard key; the Linux key code in decimal text, such as "30".
struct KeyboardKeyTrigger {
    std::string code;

    static constexpr std::string_view typeName = "KeyboardKey";
    static constexpr std::string_view serialName = "api.KeyboardKeyTrigger";
    static constexpr auto fields() { return std::tuple{codec::json::field("code", &KeyboardKeyTrigger::code)}; }
    bool operator==(const KeyboardKeyTrigger&) const = default;
};

// A button of any input device; the Linux button code (256 and above).
struct HidButtonTrigger {
    std::int32_t code = 0;

    static constexpr std::string_view typeName = "HidButton";
    static constexpr std::string_view serialName = "api.HidButtonTrigger";
    static constexpr auto fields() { return std::tuple{codec::json::field("code", &HidButtonTrigger::code)}; }
    bool operator==(const HidButtonTrigger&) const = default;
};

// std::variant's == already compares the kind before the field.
using HardwareTrigger = std::variant<MidiCCTrigger, MidiNoteTrigger, KeyboardKeyTrigger, HidButtonTrigger>;

// For maps keyed by trigger (the press counters): the number or code itself
// for the integer kinds, the text hash of the code for keyboard keys.
struct HardwareTriggerHash {
    std::size_t operator()(const HardwareTrigger& trigger) const { return codec::json::hashOf(trigger); }
};

}  // namespace platform

// Compiled once, in platform/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<platform::MidiCCTrigger>;
extern template struct codec::json::RecordCodec<platform::MidiNoteTrigger>;
extern template struct codec::json::RecordCodec<platform::KeyboardKeyTrigger>;
extern template struct codec::json::RecordCodec<platform::HidButtonTrigger>;

template <>
inline constexpr std::string_view codec::json::familyName<platform::HardwareTrigger> = "api.HardwareTrigger";
