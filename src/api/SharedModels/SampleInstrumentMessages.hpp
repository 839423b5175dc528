#pragma once
// Sample-based instruments from the client: a recorded sample kept as a
// sampler, a map of samples kept as a one-shot, and the looking at, trimming
// and remapping of their samples in the instrument cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "model/InstrumentType.hpp"

namespace api {

// Entries no operation answers are declared all the same: clients know them.
BOOST_DEFINE_ENUM_CLASS(AddSamplerFromSampleError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(AddOneShotInstrumentFromMapError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(GetInstrumentAmplitudeError, NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(TrimInstrumentError, NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(RemapOneShotNoteError, NOT_FOUND, NOTE_NOT_FOUND, IO_FAULT_CLIENT)

using AddSamplerFromSampleResponse = EmptyResponse<AddSamplerFromSampleError, "api.AddSamplerFromSampleResponse">;
using AddOneShotInstrumentFromMapResponse =
    EmptyResponse<AddOneShotInstrumentFromMapError, "api.AddOneShotInstrumentFromMapResponse">;
using TrimInstrumentResponse = EmptyResponse<TrimInstrumentError, "api.TrimInstrumentResponse", true>;
using RemapOneShotNoteResponse = EmptyResponse<RemapOneShotNoteError, "api.RemapOneShotNoteResponse", true>;

// Every key is required, also those whose values are not used ("name": the
// member is named by the system). A "sampleRate" other than 48,000 has the
// samples resampled to 48,000 Hz; the sustain points are seconds, a null end
// runs the sustain to the end of the sample. The samples are decoded straight
// into a shared table, so one at 48,000 Hz is stored without a copy.
struct AddSamplerFromSampleRequest {
    using ResponseType = AddSamplerFromSampleResponse;
    engine::Instrument::SharedSampleTable samples = std::make_shared<const engine::Instrument::SampleTable>();
    std::string name;
    double sustainStartSec = 0.0;
    std::optional<double> sustainEndSec;
    std::int32_t sampleRate = 48'000;

    static constexpr std::string_view typeName = "AddSamplerFromSampleRequest";
    static constexpr std::string_view serialName = "api.AddSamplerFromSampleRequest";
    static constexpr auto fields() {
        using R = AddSamplerFromSampleRequest;
        return std::tuple{codec::json::field("samples", &R::samples), codec::json::field("name", &R::name),
                          codec::json::field("sustainStartSec", &R::sustainStartSec),
                          codec::json::field("sustainEndSec", &R::sustainEndSec),
                          codec::json::field("sampleRate", &R::sampleRate)};
    }
};

// Note numbers (decimal string keys) to samples at 48,000 Hz, kept as sent and
// in the order sent. "sampleRates" and "name" must be present; neither is used.
struct AddOneShotInstrumentFromMapRequest {
    using ResponseType = AddOneShotInstrumentFromMapResponse;
    engine::Instrument::SharedSampleMap sampleMap = std::make_shared<const engine::Instrument::SampleMap>();
    std::vector<std::int32_t> sampleRates;
    std::string name;

    static constexpr std::string_view typeName = "AddOneShotInstrumentFromMapRequest";
    static constexpr std::string_view serialName = "api.AddOneShotInstrumentFromMapRequest";
    static constexpr auto fields() {
        using R = AddOneShotInstrumentFromMapRequest;
        return std::tuple{codec::json::field("sampleMap", &R::sampleMap),
                          codec::json::field("sampleRates", &R::sampleRates), codec::json::field("name", &R::name)};
    }
};

// 512 peak magnitudes of the sample, bin 0 first, and its length in samples;
// an empty sample has no peaks.
struct GetInstrumentAmplitudeResponse {
    bool isSuccessful = true;
    std::vector<float> amplitudes;
    std::int32_t sampleCount = 0;
    std::optional<GetInstrumentAmplitudeError> error;

    static constexpr std::string_view serialName = "api.GetInstrumentAmplitudeResponse";
    static constexpr auto fields() {
        using R = GetInstrumentAmplitudeResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::fieldWithDefault("amplitudes", &R::amplitudes),
                          codec::json::fieldWithDefault("sampleCount", &R::sampleCount),
                          codec::json::fieldWithDefault("error", &R::error)};
    }
    bool operator==(const GetInstrumentAmplitudeResponse&) const = default;
};

// "midiNote" picks a one-shot's sample; a sampler's table needs none.
struct GetInstrumentAmplitudeRequest {
    using ResponseType = GetInstrumentAmplitudeResponse;
    std::string cacheId;
    model::InstrumentType instrumentType = model::InstrumentType::SAMPLER;
    std::optional<std::int32_t> midiNote;

    static constexpr std::string_view typeName = "GetInstrumentAmplitudeRequest";
    static constexpr std::string_view serialName = "api.GetInstrumentAmplitudeRequest";
    static constexpr auto fields() {
        using R = GetInstrumentAmplitudeRequest;
        return std::tuple{codec::json::field("cacheId", &R::cacheId),
                          codec::json::field("instrumentType", &R::instrumentType),
                          codec::json::fieldWithDefault("midiNote", &R::midiNote)};
    }
    bool operator==(const GetInstrumentAmplitudeRequest&) const = default;
};

// Keeps the samples trimStart up to trimEnd (exclusive) of one sample, both
// clamped so that at least one sample remains.
struct TrimInstrumentRequest {
    using ResponseType = TrimInstrumentResponse;
    std::string cacheId;
    model::InstrumentType instrumentType = model::InstrumentType::SAMPLER;
    std::int32_t trimStart = 0;
    std::int32_t trimEnd = 0;
    std::optional<std::int32_t> midiNote;

    static constexpr std::string_view typeName = "TrimInstrumentRequest";
    static constexpr std::string_view serialName = "api.TrimInstrumentRequest";
    static constexpr auto fields() {
        using R = TrimInstrumentRequest;
        return std::tuple{codec::json::field("cacheId", &R::cacheId),
                          codec::json::field("instrumentType", &R::instrumentType),
                          codec::json::field("trimStart", &R::trimStart), codec::json::field("trimEnd", &R::trimEnd),
                          codec::json::fieldWithDefault("midiNote", &R::midiNote)};
    }
    bool operator==(const TrimInstrumentRequest&) const = default;
};

// Any int is a note: no range applies.
struct RemapOneShotNoteRequest {
    using ResponseType = RemapOneShotNoteResponse;
    std::string cacheId;
    std::int32_t fromNote = 0;
    std::int32_t toNote = 0;

    static constexpr std::string_view typeName = "RemapOneShotNoteRequest";
    static constexpr std::string_view serialName = "api.RemapOneShotNoteRequest";
    static constexpr auto fields() {
        using R = RemapOneShotNoteRequest;
        return std::tuple{codec::json::field("cacheId", &R::cacheId), codec::json::field("fromNote", &R::fromNote),
                          codec::json::field("toNote", &R::toNote)};
    }
    bool operator==(const RemapOneShotNoteRequest&) const = default;
};

}  // namespace api
