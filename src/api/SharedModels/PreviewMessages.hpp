#pragma once
// Previews on the mixer's preview voice: a diagram being designed rendered
// for display (and put on the preview voice), one note through its whole
// life, and a cached instrument auditioned until a stop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/Descriptions.hpp"
#include "model/InstrumentType.hpp"

namespace api {

// The frames of a rendered instrument in play order (onset, hold, exit), with
// the sizes of the first two regions; the rest are exit frames. The record
// checks nothing: a reader takes any counts and frames of any length.
struct DisplayWaveTable {
    std::vector<std::vector<float>> waveTable;
    std::int32_t onset = 0;
    std::int32_t hold = 0;

    static constexpr std::string_view serialName = "api.DisplayWaveTable";
    static constexpr auto fields() {
        using R = DisplayWaveTable;
        return std::tuple{codec::json::field("waveTable", &R::waveTable), codec::json::field("onset", &R::onset),
                          codec::json::field("hold", &R::hold)};
    }
    bool operator==(const DisplayWaveTable&) const = default;
};

// ---- MakeWaveTable ------------------------------------------------------------

// Declared for clients; the server never answers either.
BOOST_DEFINE_ENUM_CLASS(MakeWaveTableError, PROBLEM, IO_FAULT_CLIENT)

// Every key is required, "waveTable" and "error" also when null.
struct MakeWaveTableResponse {
    bool isSuccessful = true;
    std::optional<DisplayWaveTable> waveTable;
    std::optional<MakeWaveTableError> error;

    static constexpr std::string_view serialName = "api.MakeWaveTableResponse";
    static constexpr auto fields() {
        using R = MakeWaveTableResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::field("waveTable", &R::waveTable), codec::json::field("error", &R::error)};
    }
    bool operator==(const MakeWaveTableResponse&) const = default;
};

struct MakeWaveTableRequest {
    using ResponseType = MakeWaveTableResponse;
    model::NodeDescription nodeDescription;

    static constexpr std::string_view typeName = "MakeWaveTableRequest";
    static constexpr std::string_view serialName = "api.MakeWaveTableRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("nodeDescription", &MakeWaveTableRequest::nodeDescription)};
    }
    bool operator==(const MakeWaveTableRequest&) const = default;
};

// ---- SingleNoteLife -----------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(SingleNoteLifeError, PROBLEM, IO_FAULT_CLIENT)
using SingleNoteLifeResponse = EmptyResponse<SingleNoteLifeError, "api.SingleNoteLifeResponse">;

// No diagram (a missing key or null): the preview voice's own instrument.
// Written with "nodeDescription" always present, as null when there is none.
struct SingleNoteLifeRequest {
    using ResponseType = SingleNoteLifeResponse;
    std::optional<model::NodeDescription> nodeDescription;

    static constexpr std::string_view typeName = "SingleNoteLifeRequest";
    static constexpr std::string_view serialName = "api.SingleNoteLifeRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::fieldWithDefault("nodeDescription", &SingleNoteLifeRequest::nodeDescription)};
    }
    bool operator==(const SingleNoteLifeRequest&) const = default;
};

// ---- PlayPreview --------------------------------------------------------------

// Never answered: an instrument that is not cached is previewed with success.
BOOST_DEFINE_ENUM_CLASS(PlayPreviewError, NOT_FOUND, IO_FAULT_CLIENT)
using PlayPreviewResponse = EmptyResponse<PlayPreviewError, "api.PlayPreviewResponse">;

struct PlayPreviewRequest {
    using ResponseType = PlayPreviewResponse;
    std::string cacheId;
    model::InstrumentType instrumentType = model::InstrumentType::STANDARD;
    std::int32_t midiNote = 60;  // for a one-shot, the note whose sample plays

    static constexpr std::string_view typeName = "PlayPreviewRequest";
    static constexpr std::string_view serialName = "api.PlayPreviewRequest";
    static constexpr auto fields() {
        using R = PlayPreviewRequest;
        return std::tuple{codec::json::field("cacheId", &R::cacheId),
                          codec::json::field("instrumentType", &R::instrumentType),
                          codec::json::fieldWithDefault("midiNote", &R::midiNote)};
    }
    bool operator==(const PlayPreviewRequest&) const = default;
};

// ---- StopPreview --------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(StopPreviewError, IO_FAULT_CLIENT)
using StopPreviewResponse = EmptyResponse<StopPreviewError, "api.StopPreviewResponse">;

// Any JSON object; its keys are skipped.
struct StopPreviewRequest {
    using ResponseType = StopPreviewResponse;

    static constexpr std::string_view typeName = "StopPreviewRequest";
    static constexpr std::string_view serialName = "api.StopPreviewRequest";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const StopPreviewRequest&) const = default;
};

}  // namespace api
