#pragma once
// Putting an instrument on a voice, by id or sent whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/SetAsInstrumentMessages.hpp"
#include "codec/Json.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "model/InstrumentType.hpp"

namespace api {

// ---- SetAsInstrument -------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SetAsInstrumentError, PROBLEM, IO_FAULT_CLIENT)
using SetAsInstrumentResponse = EmptyResponse<SetAsInstrumentError, "api.SetAsInstrumentResponse">;

// An instrument this instance holds, by id and kind, or one sent whole. All
// four keys are required, the nullable ones too. A non-null id decides and the
// instrument sent is ignored; without an id, the variant of the instrument
// sent decides, not instrumentType.
struct SetAsInstrumentRequest {
    using ResponseType = SetAsInstrumentResponse;
    std::optional<std::string> id;
    model::InstrumentType instrumentType = model::InstrumentType::STANDARD;
    std::optional<model::ConcreteInstrumentSpec> concreteInstrumentSpec;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "SetAsInstrumentRequest";
    static constexpr std::string_view serialName = "api.SetAsInstrumentRequest";
    static constexpr auto fields() {
        using R = SetAsInstrumentRequest;
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("instrumentType", &R::instrumentType),
                          codec::json::field("concreteInstrumentSpec", &R::concreteInstrumentSpec),
                          codec::json::field("voiceIndex", &R::voiceIndex)};
    }
    bool operator==(const SetAsInstrumentRequest&) const = default;
};

}  // namespace api
