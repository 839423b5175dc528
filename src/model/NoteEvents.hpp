/*
 * Holds one small value record whose field list ties each JSON key to a member for the record
 * codec.
 */
#pragma once
#include <cstdint>
#include <string_view>
#include <tuple>

#include "codec/Record.hpp"

namespace model {

// One note event on "/ws/midi".
struct ClientMidiBroadcast {
    bool on = false;
    int32_t note = 0;

    static constexpr std::string_view serialName = "api.ClientMidiBroadcast";
    // Both keys are declared without a default, unlike optional ones elsewhere.
    static constexpr auto fields() {
        return std::tuple{codec::json::field("on", &ClientMidiBroadcast::on),
                          codec::json::field("note", &ClientMidiBroadcast::note)};
    }
    bool operator==(const ClientMidiBroadcast&) const = default;
};

}  // namespace model
