#pragma once
// The built-in catalogue enumerations: what the system offers without user
// plugins, with the labels, ranges and icon keys clients show for it. Entries
// are in declaration order, which is catalogue order; each entry's id is its
// ordinal. The tables are built on first use and never change.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Record.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"

namespace engine::StandardInstrumentConstruction {

struct InHousePrimitive {
    enum Id : std::uint8_t { SINE, SQUARE, SAW, TRIANGLE };
    Id id;
    std::string key;  // as Primitive::fromName accepts it
    std::string displayName;
    std::string iconKey;

    static std::span<const InHousePrimitive> entries();
    static const InHousePrimitive& of(Id id) { return entries()[id]; }
};

// The catalogue row shared by effects and transformation parameters; as sent
// to clients it is the unbound and bound parameter facade alike.
struct ParameterRow {
    std::string slideableKey;
    std::string displayName;
    std::int32_t length = 0;  // number of components
    std::vector<std::string> componentNames;
    std::vector<float> defaultValues;
    std::vector<float> minValues;
    std::vector<float> maxValues;
    std::string iconKey;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.ParameterRow";
    static constexpr auto fields() {
        using R = ParameterRow;
        return std::tuple{codec::json::field("slideableKey", &R::slideableKey),
                          codec::json::field("displayName", &R::displayName),
                          codec::json::field("length", &R::length),
                          codec::json::field("componentNames", &R::componentNames),
                          codec::json::field("defaultValues", &R::defaultValues),
                          codec::json::field("minValues", &R::minValues),
                          codec::json::field("maxValues", &R::maxValues),
                          codec::json::field("iconKey", &R::iconKey)};
    }
    bool operator==(const ParameterRow&) const = default;
};

// The built-in frame effects.
struct InHouseUnboundParameter : ParameterRow {
    enum Id : std::uint8_t { GAIN, FILTER, PHASE_DELAY, FORMANT, DOWN_SAMPLE, BIT_CRUSHER, SKEW, SLEW };
    Id id;

    static std::span<const InHouseUnboundParameter> entries();
    static const InHouseUnboundParameter& of(Id id) { return entries()[id]; }
    // The entry whose slideable key this is; nullptr for any other key.
    static const InHouseUnboundParameter* find(std::string_view slideableKey);
};

// The parameters of the built-in transformations; NONE stands for none.
struct InHouseBoundParameter : ParameterRow {
    enum Id : std::uint8_t { NONE, SUMMAND_WEIGHTS, MODULATION_DEPTH, RING_FACTOR_EXPONENTS, SHAPE_DEPTH, LOGIC_BIAS };
    Id id;

    static std::span<const InHouseBoundParameter> entries();
    static const InHouseBoundParameter& of(Id id) { return entries()[id]; }
};

// The built-in transformations. binary and flattenable only travel to clients.
struct InHouseTransformation {
    enum Id : std::uint8_t { SUM, FM, RING, SHAPE, HORTERPOLATE, VERTERPOLATE, COMPARATOR };
    Id id;
    std::string key;
    std::string displayName;
    bool binary = false;
    bool flattenable = false;
    InHouseBoundParameter::Id boundParameter;
    std::string iconKey;

    const InHouseBoundParameter& bound() const { return InHouseBoundParameter::of(boundParameter); }
    static std::span<const InHouseTransformation> entries();
    static const InHouseTransformation& of(Id id) { return entries()[id]; }
};

// The slide kinds; only the key is read by any operation.
struct InHouseSlides {
    enum Id : std::uint8_t { ENVELOPE, LFO };
    Id id;
    std::string key;
    std::string displayName;
    std::string iconKey;

    static std::span<const InHouseSlides> entries();
    static const InHouseSlides& of(Id id) { return entries()[id]; }
};

}  // namespace engine::StandardInstrumentConstruction

// Compiled once, in engine/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::ParameterRow>;
