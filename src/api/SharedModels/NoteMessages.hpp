/*
 * Defines the request and response pairs that switch one note on and off. Both requests carry just
 * a note number, so an off can be matched to its on by that number alone. The answers have the
 * shared envelope without payload, and differ in error type and serial name.
 */
#pragma once
// The live note road: the two note operations and the "/ws/midi" frame.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/NoteEvents.hpp"

namespace api {

BOOST_DEFINE_ENUM_CLASS(MidiNoteOnError, AUDIO_DEVICE_ERROR, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(MidiNoteOffError, AUDIO_DEVICE_ERROR, IO_FAULT_CLIENT)

using MidiNoteOnResponse = EmptyResponse<MidiNoteOnError, "api.MidiNoteOnResponse">;
using MidiNoteOffResponse = EmptyResponse<MidiNoteOffError, "api.MidiNoteOffResponse">;

struct MidiNoteOnRequest {
    using ResponseType = MidiNoteOnResponse;
    // Required in JSON; the 0 serves only requests built in code. The record checks no range, so a
    // negative number passes through it.
    int32_t note = 0;

    static constexpr std::string_view typeName = "MidiNoteOnRequest";
    static constexpr std::string_view serialName = "api.MidiNoteOnRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("note", &MidiNoteOnRequest::note)}; }
    bool operator==(const MidiNoteOnRequest&) const = default;
};

struct MidiNoteOffRequest {
    using ResponseType = MidiNoteOffResponse;
    // Must repeat the number sent with the on: after an on for 60, an off for 61 names another
    // note.
    int32_t note = 0;

    static constexpr std::string_view typeName = "MidiNoteOffRequest";
    static constexpr std::string_view serialName = "api.MidiNoteOffRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("note", &MidiNoteOffRequest::note)}; }
    bool operator==(const MidiNoteOffRequest&) const = default;
};

}  // namespace api
