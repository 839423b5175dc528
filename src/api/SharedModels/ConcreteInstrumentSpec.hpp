#pragma once
// A complete instrument in transportable form: all a receiver needs to put it
// on a voice without looking anything up in its own stores. Sent with
// SetAsInstrument and answered by FetchInstrumentAtVoice, also between peers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/Descriptions.hpp"
#include "api/SharedModels/Json.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "reporters/InstrumentType.hpp"

namespace api {

// The receiver renders the diagram itself.
struct StandardInstrumentSpec {
    DiagramDescription diagram;

    static constexpr std::string_view typeName = "Standard";
    static constexpr std::string_view serialName = "api.StandardInstrumentSpec";
    static constexpr auto fields() { return std::tuple{json::field("diagram", &StandardInstrumentSpec::diagram)}; }
    bool operator==(const StandardInstrumentSpec&) const = default;
};

// Mono at 48,000 samples per second; the sustain points are sample indices.
struct SamplerInstrumentSpec {
    std::vector<float> table;
    float fundamentalHz = 0.0f;
    std::int32_t sustainStart = 0;
    std::optional<std::int32_t> sustainEnd;  // none: the end of the table

    static constexpr std::string_view typeName = "Sampler";
    static constexpr std::string_view serialName = "api.SamplerInstrumentSpec";
    static constexpr auto fields() {
        using R = SamplerInstrumentSpec;
        return std::tuple{json::field("table", &R::table), json::field("fundamentalHz", &R::fundamentalHz),
                          json::field("sustainStart", &R::sustainStart), json::field("sustainEnd", &R::sustainEnd)};
    }
    bool operator==(const SamplerInstrumentSpec&) const = default;
};

// MIDI note to the sample it plays, keyed by the decimal note number ("60").
struct OneShotInstrumentSpec {
    engine::Instrument::SampleMap sampleMap;

    static constexpr std::string_view typeName = "OneShot";
    static constexpr std::string_view serialName = "api.OneShotInstrumentSpec";
    static constexpr auto fields() { return std::tuple{json::field("sampleMap", &OneShotInstrumentSpec::sampleMap)}; }
    bool operator==(const OneShotInstrumentSpec&) const = default;
};

using ConcreteInstrumentSpec = std::variant<StandardInstrumentSpec, SamplerInstrumentSpec, OneShotInstrumentSpec>;

}  // namespace api

template <>
inline constexpr std::string_view api::json::familyName<api::ConcreteInstrumentSpec> = "api.ConcreteInstrumentSpec";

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
    reporters::InstrumentType instrumentType = reporters::InstrumentType::STANDARD;
    std::optional<ConcreteInstrumentSpec> concreteInstrumentSpec;
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "SetAsInstrumentRequest";
    static constexpr std::string_view serialName = "api.SetAsInstrumentRequest";
    static constexpr auto fields() {
        using R = SetAsInstrumentRequest;
        return std::tuple{json::field("id", &R::id), json::field("instrumentType", &R::instrumentType),
                          json::field("concreteInstrumentSpec", &R::concreteInstrumentSpec),
                          json::field("voiceIndex", &R::voiceIndex)};
    }
    bool operator==(const SetAsInstrumentRequest&) const = default;
};

}  // namespace api
