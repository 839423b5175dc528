#pragma once
// The control surface's operations: replacing the mappings and peers, input
// learn, keyboard-as-MIDI, and asking an instance to follow the caller. None
// carries a payload or ever answers an error entry; failures happen after the
// answer, on background tasks. (Mute and gate-lock toggles live with the voice
// messages.)
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/ControlMapping.hpp"

namespace api {

// ---- SetControlMapping ---------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SetControlMappingError, IO_FAULT_CLIENT)
using SetControlMappingResponse = EmptyResponse<SetControlMappingError, "api.SetControlMappingResponse">;

// The mappings and peers replace the stored ones; the configuration's master
// address is not used (only a subscription sets it).
struct SetControlMappingRequest {
    using ResponseType = SetControlMappingResponse;
    model::ControlMappingConfiguration config;

    static constexpr std::string_view typeName = "SetControlMappingRequest";
    static constexpr std::string_view serialName = "api.SetControlMappingRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("config", &SetControlMappingRequest::config)};
    }
    bool operator==(const SetControlMappingRequest&) const = default;
};

// ---- StartInputLearn / StopInputLearn ----------------------------------------------
// Field-less: written as {}, read from any object.

BOOST_DEFINE_ENUM_CLASS(StartInputLearnError, IO_FAULT_CLIENT)
using StartInputLearnResponse = EmptyResponse<StartInputLearnError, "api.StartInputLearnResponse">;

struct StartInputLearnRequest {
    using ResponseType = StartInputLearnResponse;

    static constexpr std::string_view typeName = "StartInputLearnRequest";
    static constexpr std::string_view serialName = "api.StartInputLearnRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const StartInputLearnRequest&) const = default;
};

BOOST_DEFINE_ENUM_CLASS(StopInputLearnError, IO_FAULT_CLIENT)
using StopInputLearnResponse = EmptyResponse<StopInputLearnError, "api.StopInputLearnResponse">;

struct StopInputLearnRequest {
    using ResponseType = StopInputLearnResponse;

    static constexpr std::string_view typeName = "StopInputLearnRequest";
    static constexpr std::string_view serialName = "api.StopInputLearnRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const StopInputLearnRequest&) const = default;
};

// ---- SetKeyboardAsMidi -----------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SetKeyboardAsMidiError, IO_FAULT_CLIENT)
using SetKeyboardAsMidiResponse = EmptyResponse<SetKeyboardAsMidiError, "api.SetKeyboardAsMidiResponse">;

struct SetKeyboardAsMidiRequest {
    using ResponseType = SetKeyboardAsMidiResponse;
    bool enabled = false;

    static constexpr std::string_view typeName = "SetKeyboardAsMidiRequest";
    static constexpr std::string_view serialName = "api.SetKeyboardAsMidiRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("enabled", &SetKeyboardAsMidiRequest::enabled)};
    }
    bool operator==(const SetKeyboardAsMidiRequest&) const = default;
};

// ---- SubscribeToPeerHost ---------------------------------------------------------
// The sender asks to be followed; its address comes from the connection, not
// the body, so the request is field-less.

BOOST_DEFINE_ENUM_CLASS(SubscribeToPeerHostError, IO_FAULT_CLIENT)
using SubscribeToPeerHostResponse = EmptyResponse<SubscribeToPeerHostError, "api.SubscribeToPeerHostResponse">;

struct SubscribeToPeerHostRequest {
    using ResponseType = SubscribeToPeerHostResponse;

    static constexpr std::string_view typeName = "SubscribeToPeerHostRequest";
    static constexpr std::string_view serialName = "api.SubscribeToPeerHostRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const SubscribeToPeerHostRequest&) const = default;
};

}  // namespace api
