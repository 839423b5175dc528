#pragma once
// Descriptions: the JSON form of diagrams and instruments wherever they are
// exchanged or stored. Every building block is named by a string key and its
// parameter values travel as lists of floats; nothing here checks the keys or
// the value counts (the conversions do). All are immutable value records.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"

namespace model {

// The waveform at a leaf: "Sine", "Square", "Saw", "Triangle" or a user primitive's key.
struct PrimitiveDescription {
    std::string key;

    static constexpr std::string_view serialName = "api.PrimitiveDescription";
    static constexpr auto fields() { return std::tuple{codec::json::field("key", &PrimitiveDescription::key)}; }
    bool operator==(const PrimitiveDescription&) const = default;
};

// A transformation's parameter; the empty key and no values for one without.
struct BoundParameterDescription {
    std::string slideableKey;
    std::vector<float> values;

    static constexpr std::string_view serialName = "api.BoundParameterDescription";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slideableKey", &BoundParameterDescription::slideableKey),
                          codec::json::field("values", &BoundParameterDescription::values)};
    }
    bool operator==(const BoundParameterDescription&) const = default;
};

struct TransformationDescription {
    std::string key;
    BoundParameterDescription boundParameter;  // never null, also without a parameter

    static constexpr std::string_view serialName = "api.TransformationDescription";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("key", &TransformationDescription::key),
                          codec::json::field("boundParameter", &TransformationDescription::boundParameter)};
    }
    bool operator==(const TransformationDescription&) const = default;
};

// A static effect (no slidesKey) or a slide: "Envelope" with an envelope,
// "LFO" with a period duration, moving towards targetValues.
struct EffectDescription {
    EffectDescription() = default;
    // A static effect: the optional fields stay null.
    EffectDescription(std::string key, std::vector<float> staticValues)
        : slideableKey(std::move(key)), values(std::move(staticValues)) {}

    std::string slideableKey;
    std::vector<float> values;
    std::optional<std::string> slidesKey;
    std::optional<std::vector<float>> targetValues;
    std::optional<engine::StandardInstrumentConstruction::Envelope> envelope;
    std::optional<engine::StandardInstrumentConstruction::PeriodDuration> periodDuration;

    static constexpr std::string_view serialName = "api.EffectDescription";
    static constexpr auto fields() {
        using R = EffectDescription;
        return std::tuple{codec::json::field("slideableKey", &R::slideableKey),
                          codec::json::field("values", &R::values),
                          codec::json::fieldWithDefault("slidesKey", &R::slidesKey),
                          codec::json::fieldWithDefault("targetValues", &R::targetValues),
                          codec::json::fieldWithDefault("envelope", &R::envelope),
                          codec::json::fieldWithDefault("periodDuration", &R::periodDuration)};
    }
    bool operator==(const EffectDescription&) const = default;
};

// Every key optional: "{}" is an empty node.
struct NodeDescription {
    std::vector<NodeDescription> children;
    std::optional<TransformationDescription> transformation;
    std::optional<PrimitiveDescription> primitive;
    std::vector<EffectDescription> effects;

    static constexpr bool treeNode = true;  // counted against the codec's TreeBounds
    static constexpr std::string_view serialName = "api.NodeDescription";
    static constexpr auto fields() {
        using R = NodeDescription;
        return std::tuple{codec::json::fieldWithDefault("children", &R::children),
                          codec::json::fieldWithDefault("transformation", &R::transformation),
                          codec::json::fieldWithDefault("primitive", &R::primitive),
                          codec::json::fieldWithDefault("effects", &R::effects)};
    }
    bool operator==(const NodeDescription&) const = default;
};

struct DiagramDescription {
    std::string id;
    std::string name;
    NodeDescription node;

    static constexpr std::string_view serialName = "api.DiagramDescription";
    static constexpr auto fields() {
        using R = DiagramDescription;
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("name", &R::name),
                          codec::json::field("node", &R::node)};
    }
    bool operator==(const DiagramDescription&) const = default;
};

// The kinds of an instrument description, written under "type".
namespace InstrumentDescriptionKind {

struct Standard {
    std::string id;
    std::string name;
    NodeDescription node;

    static constexpr std::string_view typeName = "Standard";
    static constexpr std::string_view serialName = "api.InstrumentDescription.Standard";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &Standard::id), codec::json::field("name", &Standard::name),
                          codec::json::field("node", &Standard::node)};
    }
    bool operator==(const Standard&) const = default;
};

// id is the id of the cache file.
struct OneShot {
    std::string id;
    std::string name;

    static constexpr std::string_view typeName = "OneShot";
    static constexpr std::string_view serialName = "api.InstrumentDescription.OneShot";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &OneShot::id), codec::json::field("name", &OneShot::name)};
    }
    bool operator==(const OneShot&) const = default;
};

// id is the id of the cache file.
struct Sampler {
    std::string id;
    std::string name;

    static constexpr std::string_view typeName = "Sampler";
    static constexpr std::string_view serialName = "api.InstrumentDescription.Sampler";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &Sampler::id), codec::json::field("name", &Sampler::name)};
    }
    bool operator==(const Sampler&) const = default;
};

}  // namespace InstrumentDescriptionKind

using InstrumentDescription = std::variant<InstrumentDescriptionKind::Standard, InstrumentDescriptionKind::OneShot,
                                           InstrumentDescriptionKind::Sampler>;

// The id every kind declares.
inline const std::string& idOf(const InstrumentDescription& description) {
    return std::visit([](const auto& kind) -> const std::string& { return kind.id; }, description);
}

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::PrimitiveDescription>;
extern template struct codec::json::RecordCodec<model::BoundParameterDescription>;
extern template struct codec::json::RecordCodec<model::TransformationDescription>;
extern template struct codec::json::RecordCodec<model::EffectDescription>;
extern template struct codec::json::RecordCodec<model::NodeDescription>;
extern template struct codec::json::RecordCodec<model::DiagramDescription>;
extern template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::Standard>;
extern template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::OneShot>;
extern template struct codec::json::RecordCodec<model::InstrumentDescriptionKind::Sampler>;

template <>
inline constexpr std::string_view codec::json::familyName<model::InstrumentDescription> = "api.InstrumentDescription";
