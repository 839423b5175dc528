/*
 * Supplies simple records for the control mapping, cursor and bank elements of the state tree and
 * publishes them under the names ControlMapping, CursorState and BankState in api::tree. Code that
 * uses those aliases need not name the standin namespace, so an alias can be pointed at another
 * record without touching its users. The member initialisers carry the default values, and
 * fields() fixes the keys they are written under.
 */
#pragma once
// Elements of the live state tree whose records come with later work. Each is
// declared once, here, and written exactly as the element's empty or default
// value is written, so that its record later replaces one declaration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/SharedModels/Json.hpp"

namespace api::standin {

// A value with no fields yet: written as {}.
struct Placeholder {
    // The empty key list is what yields {}; a field added here would change the shape of all the
    // lists and banks below that hold elements.
    static constexpr std::string_view serialName = "api.Placeholder";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const Placeholder&) const = default;
};

// api::ControlMappingConfiguration: {"mappings":[],"peers":[],"masterAddress":null}.
struct ControlMappingConfiguration {
    // An empty vector is written as [] whatever its element type; Placeholder merely gives the
    // codec a type to work with.
    std::vector<Placeholder> mappings;
    std::vector<Placeholder> peers;
    std::optional<std::string> masterAddress;

    // Says "api." and not "api.standin.", matching the record it stands for.
    static constexpr std::string_view serialName = "api.ControlMappingConfiguration";
    static constexpr auto fields() {
        using R = ControlMappingConfiguration;
        // The json prefix is found in the enclosing namespace, as api::json. With fieldWithDefault
        // a key may be missing on reading, yet an empty value is still written, as the JSON shown
        // above has it.
        return std::tuple{json::fieldWithDefault("mappings", &R::mappings), json::fieldWithDefault("peers", &R::peers),
                          json::fieldWithDefault("masterAddress", &R::masterAddress)};
    }
    bool operator==(const ControlMappingConfiguration&) const = default;
};

// api::CursorState with every field at its default.
struct CursorState {
    std::int32_t cursoredVoiceIndex = 0;
    // Unset is written as null, which differs from an empty string.
    std::optional<std::string> cursoredInstrumentId;
    std::optional<std::string> cursoredSequenceId;
    std::int32_t cursoredPeerIndex = 0;
    // A plain string, so the compiler does not check it against the enum's entries; a misspelt
    // value would be sent as it is.
    std::string armState = "IDLE";  // an api::ArmStateSnapshot entry
    std::int32_t cursoredMixVoiceIndex = 0;
    std::optional<std::string> cursoredMixId;
    bool keyboardAsMidi = false;
    std::optional<std::string> guidanceMessage;

    static constexpr std::string_view serialName = "api.CursorState";
    static constexpr auto fields() {
        using R = CursorState;
        using json::fieldWithDefault;
        // A missing key leaves the member's initial value: without "cursoredVoiceIndex" the index
        // is 0, and without "armState" it is "IDLE".
        return std::tuple{fieldWithDefault("cursoredVoiceIndex", &R::cursoredVoiceIndex),
                          fieldWithDefault("cursoredInstrumentId", &R::cursoredInstrumentId),
                          fieldWithDefault("cursoredSequenceId", &R::cursoredSequenceId),
                          fieldWithDefault("cursoredPeerIndex", &R::cursoredPeerIndex),
                          fieldWithDefault("armState", &R::armState),
                          fieldWithDefault("cursoredMixVoiceIndex", &R::cursoredMixVoiceIndex),
                          fieldWithDefault("cursoredMixId", &R::cursoredMixId),
                          fieldWithDefault("keyboardAsMidi", &R::keyboardAsMidi),
                          fieldWithDefault("guidanceMessage", &R::guidanceMessage)};
    }
    bool operator==(const CursorState&) const = default;
};

// api::BankState with its four banks empty.
struct BankState {
    // A map and not a vector, because an empty bank has to come out as {} and not as [].
    json::OrderedMap<std::string, Placeholder> instrumentBank;
    json::OrderedMap<std::string, Placeholder> sequenceBank;
    json::OrderedMap<std::string, Placeholder> mixBank;
    json::OrderedMap<std::string, Placeholder> macroBank;

    static constexpr std::string_view serialName = "api.BankState";
    static constexpr auto fields() {
        using R = BankState;
        using json::fieldWithDefault;
        return std::tuple{fieldWithDefault("instrumentBank", &R::instrumentBank),
                          fieldWithDefault("sequenceBank", &R::sequenceBank),
                          fieldWithDefault("mixBank", &R::mixBank), fieldWithDefault("macroBank", &R::macroBank)};
    }
    bool operator==(const BankState&) const = default;
};

}  // namespace api::standin

namespace api::tree {

using ControlMapping = standin::ControlMappingConfiguration;
using CursorState = standin::CursorState;
using BankState = standin::BankState;

}  // namespace api::tree
