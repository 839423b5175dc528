#pragma once
// Instruments as the cache keeps them: ready to play again without rendering,
// in memory and in the files "cache_<id>". A file holds one record written by
// its own kind, with no "type" key: the kind travels beside the cache id
// (InstrumentType). Records are immutable and share their frames and samples
// with the instruments made from them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "codec/Json.hpp"
#include "engine/Instrument/Frame.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "engine/SamplerEffects.hpp"
#include "model/InstrumentType.hpp"

namespace reporters {

// A rendered standard instrument: its onset, hold and exit images.
struct CachedStandard {
    std::string id;
    std::optional<std::string> name;
    engine::Instrument::SharedFrameImage onsetFrames;
    engine::Instrument::SharedFrameImage holdFrames;
    engine::Instrument::SharedFrameImage exitFrames;

    static constexpr std::string_view serialName = "reporters.CachedInstrument.CachedStandard";
    static constexpr auto fields() {
        using R = CachedStandard;
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("name", &R::name),
                          codec::json::field("onsetFrames", &R::onsetFrames),
                          codec::json::field("holdFrames", &R::holdFrames),
                          codec::json::field("exitFrames", &R::exitFrames)};
    }
    // By content, not by the arrays' identity.
    bool operator==(const CachedStandard& other) const;
};

// Notes mapped to samples at 48,000 Hz, in the map's own order.
struct CachedOneShot {
    std::string id;
    std::optional<std::string> name;
    engine::Instrument::SharedSampleMap sampleMap;

    static constexpr std::string_view serialName = "reporters.CachedInstrument.CachedOneShot";
    static constexpr auto fields() {
        using R = CachedOneShot;
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("name", &R::name),
                          codec::json::field("sampleMap", &R::sampleMap)};
    }
    bool operator==(const CachedOneShot& other) const;

    // A new record of the three values; edits make one instead of changing this.
    CachedOneShot copy(std::string newId, std::optional<std::string> newName,
                       engine::Instrument::SharedSampleMap newSampleMap) const;
};

// A sample at 48,000 Hz with its pitch, sustain region (sample indexes; no
// end: the table's end) and the sampler effects stored with it.
struct CachedSampler {
    std::string id;
    std::optional<std::string> name;
    engine::Instrument::SharedSampleTable table;
    float fundamentalHz = 0.0f;
    std::int32_t sustainStart = 0;
    std::optional<std::int32_t> sustainEnd;
    std::optional<engine::SamplerEffects> samplerEffects;

    static constexpr std::string_view serialName = "reporters.CachedInstrument.CachedSampler";
    static constexpr auto fields() {
        using R = CachedSampler;
        return std::tuple{codec::json::field("id", &R::id),
                          codec::json::field("name", &R::name),
                          codec::json::field("table", &R::table),
                          codec::json::field("fundamentalHz", &R::fundamentalHz),
                          codec::json::field("sustainStart", &R::sustainStart),
                          codec::json::field("sustainEnd", &R::sustainEnd),
                          codec::json::fieldWithDefault("samplerEffects", &R::samplerEffects)};
    }
    bool operator==(const CachedSampler& other) const;
};

using CachedInstrument = std::variant<CachedStandard, CachedOneShot, CachedSampler>;

model::InstrumentType instrumentTypeOf(const CachedInstrument& record) noexcept;
const std::string& idOf(const CachedInstrument& record) noexcept;
const std::optional<std::string>& nameOf(const CachedInstrument& record) noexcept;

// Why a record cannot be played (the audio thread would divide by zero or
// read past its arrays), or nothing when it can: a standard image without
// frames, a sampler whose pitch is not finite and above 0 or whose table is
// longer than the sampler can address.
std::optional<std::string> unplayableReason(const CachedInstrument& record);

// A new playing instrument sharing the record's arrays; id, name and sampler
// effects are not passed on. Throws what the instrument's constructor throws.
std::shared_ptr<engine::Instrument::Instrument> toInstrument(const CachedInstrument& record);

// The record of a standard, one-shot or sampler instrument, sharing its arrays
// (a sampler's effects are null). Any other kind: std::invalid_argument
// "Unsupported instrument type for caching: " and the class name.
CachedInstrument toCached(const engine::Instrument::Instrument& instrument, std::string id,
                          std::optional<std::string> name);

// The file form: the record of its own kind, no "type" key.
std::string encodeCacheRecord(const CachedInstrument& record);
// Reads a file's text as the given kind. Throws codec::json::DecodeError.
CachedInstrument decodeCacheRecord(std::string_view text, model::InstrumentType type);

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::CachedStandard>;
extern template struct codec::json::RecordCodec<reporters::CachedOneShot>;
extern template struct codec::json::RecordCodec<reporters::CachedSampler>;
