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

#include "codec/Json.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "model/Descriptions.hpp"

namespace model {

// The receiver renders the diagram itself.
struct StandardInstrumentSpec {
    DiagramDescription diagram;

    static constexpr std::string_view typeName = "Standard";
    static constexpr std::string_view serialName = "api.StandardInstrumentSpec";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("diagram", &StandardInstrumentSpec::diagram)};
    }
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
        return std::tuple{
            codec::json::field("table", &R::table), codec::json::field("fundamentalHz", &R::fundamentalHz),
            codec::json::field("sustainStart", &R::sustainStart), codec::json::field("sustainEnd", &R::sustainEnd)};
    }
    bool operator==(const SamplerInstrumentSpec&) const = default;
};

// MIDI note to the sample it plays, keyed by the decimal note number ("60").
struct OneShotInstrumentSpec {
    engine::Instrument::SampleMap sampleMap;

    static constexpr std::string_view typeName = "OneShot";
    static constexpr std::string_view serialName = "api.OneShotInstrumentSpec";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("sampleMap", &OneShotInstrumentSpec::sampleMap)};
    }
    bool operator==(const OneShotInstrumentSpec&) const = default;
};

using ConcreteInstrumentSpec = std::variant<StandardInstrumentSpec, SamplerInstrumentSpec, OneShotInstrumentSpec>;

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::StandardInstrumentSpec>;
extern template struct codec::json::RecordCodec<model::SamplerInstrumentSpec>;
extern template struct codec::json::RecordCodec<model::OneShotInstrumentSpec>;

template <>
inline constexpr std::string_view codec::json::familyName<model::ConcreteInstrumentSpec> = "api.ConcreteInstrumentSpec";
