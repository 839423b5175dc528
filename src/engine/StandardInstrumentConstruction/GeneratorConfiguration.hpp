#pragma once
// The limits of the random diagram generator, as clients set them. Stored and
// shown exactly as sent; the generator makes its own safe use of odd values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/Record.hpp"

namespace engine::StandardInstrumentConstruction {

// Names of transformations, primitives and effects (effect slideable keys or
// plugin keys), to leave out or to force.
struct DiagramElements {
    std::vector<std::string> transformations;
    std::vector<std::string> primitives;
    std::vector<std::string> effects;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.DiagramElements";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("transformations", &DiagramElements::transformations),
                          codec::json::field("primitives", &DiagramElements::primitives),
                          codec::json::field("effects", &DiagramElements::effects)};
    }
};

// Replaced as a whole, never changed in place. Times in ms, sustain as a
// level, chances as fractions.
struct GeneratorConfiguration {
    std::int32_t voiceIndex = 0;  // the voice the random instrument swap fills
    std::int32_t meanDepth = 4;   // of the drawn tree depth; deviation a quarter of it
    float wobble = 0.5f;          // chance per node of an LFO slide
    float womp = 0.5f;            // chance per node of an envelope slide
    float attackMin = 10.0f;
    float attackMax = 500.0f;
    float decayMin = 10.0f;
    float decayMax = 500.0f;
    float sustainMin = 0.0f;
    float sustainMax = 1.0f;
    float releaseMin = 10.0f;
    float releaseMax = 2000.0f;
    DiagramElements neverUse;
    DiagramElements alwaysUse;
    bool loadingRandom = false;  // shown to clients while the swap generates

    static GeneratorConfiguration makeDefault() { return {}; }

    // The voice to fill: voiceIndex clamped into the eight voices 0..7.
    std::size_t voiceSlot() const;

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.GeneratorConfiguration";
    static constexpr auto fields() {
        using C = GeneratorConfiguration;
        using codec::json::field;
        return std::tuple{field("voiceIndex", &C::voiceIndex),
                          field("meanDepth", &C::meanDepth),
                          field("wobble", &C::wobble),
                          field("womp", &C::womp),
                          field("attackMin", &C::attackMin),
                          field("attackMax", &C::attackMax),
                          field("decayMin", &C::decayMin),
                          field("decayMax", &C::decayMax),
                          field("sustainMin", &C::sustainMin),
                          field("sustainMax", &C::sustainMax),
                          field("releaseMin", &C::releaseMin),
                          field("releaseMax", &C::releaseMax),
                          field("neverUse", &C::neverUse),
                          field("alwaysUse", &C::alwaysUse),
                          codec::json::fieldWithDefault("loadingRandom", &C::loadingRandom)};
    }
};

}  // namespace engine::StandardInstrumentConstruction

// Compiled once, in engine/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::DiagramElements>;
extern template struct codec::json::RecordCodec<engine::StandardInstrumentConstruction::GeneratorConfiguration>;
