/*
 * Declares the records a client and the server exchange about stored sequences, one request type
 * paired with one response type per operation. A request names its answer through ResponseType and
 * lists its keys in fields(), a tuple that ties each key to a member pointer, from which the JSON
 * codec can read or write it without code of its own per record. Most answers are instances of
 * EmptyResponse that differ in their error enum and serial name; only creating a sequence returns
 * a value. All keys here are declared with field, not fieldWithDefault, so a body must carry each
 * of them.
 */
#pragma once
// Stored sequences on the wire and the operations on them: the sequence
// library (add, delete, create), recording and playback on voices, and step
// editing. Indexes decode as sent, negative ones included: refusing them is
// the operations' matter.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/OperationMessages.hpp"
#include "codec/Json.hpp"
#include "model/Sequence.hpp"

namespace api {

// ---- the sequence library --------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(AddSequenceError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(DeleteSequenceError, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(CreateSequenceError, IO_FAULT_CLIENT)

using AddSequenceResponse = EmptyResponse<AddSequenceError, "api.AddSequenceResponse">;
using DeleteSequenceResponse = EmptyResponse<DeleteSequenceError, "api.DeleteSequenceResponse">;

// Spelled out instead of using EmptyResponse because the answer has to carry the new id. A
// default-built value reads as a success with an empty id, so a failing operation has to set both
// isSuccessful and error.
struct CreateSequenceResponse {
    bool isSuccessful = true;
    // Declared with field, so the key is expected in a failed answer too, where it holds the empty
    // string unless something was put there.
    std::string sequenceId;
    std::optional<CreateSequenceError> error;

    static constexpr std::string_view serialName = "api.CreateSequenceResponse";
    static constexpr auto fields() {
        using R = CreateSequenceResponse;
        return std::tuple{codec::json::field("isSuccessful", &R::isSuccessful),
                          codec::json::field("sequenceId", &R::sequenceId), codec::json::field("error", &R::error)};
    }
    // Compares the flag, the id and the error in that order; two successes with different ids are
    // unequal.
    bool operator==(const CreateSequenceResponse&) const = default;
};

// Stored whole under its own id, replacing a record stored under that id.
struct AddSequenceRequest {
    using ResponseType = AddSequenceResponse;
    // The record brings its id along, so no separate id key stands beside it that could disagree
    // with it.
    model::InMemorySequence sequence;

    // Two names are kept apart: the bare typeName, which only requests have here, and the
    // serialName with its "api." prefix, which responses have as well. Renaming the struct changes
    // neither, so both strings need the same edit by hand.
    static constexpr std::string_view typeName = "AddSequenceRequest";
    static constexpr std::string_view serialName = "api.AddSequenceRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("sequence", &AddSequenceRequest::sequence)}; }
    bool operator==(const AddSequenceRequest&) const = default;
};

// DeleteSequenceError has no not-found entry, so an id that matches nothing cannot be told from
// the error code, unlike in the playback and step requests, which have SEQUENCE_NOT_FOUND.
struct DeleteSequenceRequest {
    using ResponseType = DeleteSequenceResponse;
    // The key is "id" here, while the playback and step requests call theirs "sequenceId"; the
    // strings in fields() are what clients send, so the two spellings are not interchangeable.
    std::string id;

    static constexpr std::string_view typeName = "DeleteSequenceRequest";
    static constexpr std::string_view serialName = "api.DeleteSequenceRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("id", &DeleteSequenceRequest::id)}; }
    bool operator==(const DeleteSequenceRequest&) const = default;
};

// Built by its route, which reads no body: no fields.
struct CreateSequenceRequest {
    using ResponseType = CreateSequenceResponse;

    static constexpr std::string_view typeName = "CreateSequenceRequest";
    static constexpr std::string_view serialName = "api.CreateSequenceRequest";
    // An empty tuple still has to be given, so that generic code can treat this type like the
    // other requests.
    static constexpr auto fields() { return std::tuple{}; }
    // With no members to compare, any two of these requests are equal.
    bool operator==(const CreateSequenceRequest&) const = default;
};

// ---- recording and playback ------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(RecordingControlError, RECORDING_ALREADY_IN_PROGRESS, NO_RECORDING_IN_PROGRESS, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(PlaySequenceError, SEQUENCE_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(StopPlaybackError, NO_PLAYBACK_IN_PROGRESS, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(PlaySequenceOnVoiceFromStepError, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, IO_FAULT_CLIENT)

using RecordingControlResponse = EmptyResponse<RecordingControlError, "api.RecordingControlResponse">;
using PlaySequenceResponse = EmptyResponse<PlaySequenceError, "api.PlaySequenceResponse">;
using StopPlaybackResponse = EmptyResponse<StopPlaybackError, "api.StopPlaybackResponse">;
using PlaySequenceOnVoiceFromStepResponse =
    EmptyResponse<PlaySequenceOnVoiceFromStepError, "api.PlaySequenceOnVoiceFromStepResponse">;

// "sequenceId" must be present, null included; it is read only on a stop:
// null stores the recording as a new sequence, an id into that sequence.
struct RecordingControlRequest {
    using ResponseType = RecordingControlResponse;
    // True begins a recording and false ends one. The initial false makes a default-built request
    // a stop on voice 0 whose null id asks for a new sequence, so code that builds a start has to
    // set this.
    bool start = false;
    std::int32_t voiceIndex = 0;
    // Null and "" differ: an empty string is a present value and therefore counts as an id, not as
    // the wish for a new sequence.
    std::optional<std::string> sequenceId;

    static constexpr std::string_view typeName = "RecordingControlRequest";
    static constexpr std::string_view serialName = "api.RecordingControlRequest";
    static constexpr auto fields() {
        using R = RecordingControlRequest;
        // A start has to send the unused key too: {"start":true,"voiceIndex":2,"sequenceId":null}
        // is complete, while the same body without "sequenceId" is not.
        return std::tuple{codec::json::field("start", &R::start), codec::json::field("voiceIndex", &R::voiceIndex),
                          codec::json::field("sequenceId", &R::sequenceId)};
    }
    bool operator==(const RecordingControlRequest&) const = default;
};

// Plays without a choice of step, which is why its error enum lacks the STEP_NOT_FOUND that
// PlaySequenceOnVoiceFromStepError has.
struct PlaySequenceRequest {
    using ResponseType = PlaySequenceResponse;
    std::string sequenceId;
    // PlaySequenceError has no entry of its own for a voice that does not exist.
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "PlaySequenceRequest";
    static constexpr std::string_view serialName = "api.PlaySequenceRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("sequenceId", &PlaySequenceRequest::sequenceId),
                          codec::json::field("voiceIndex", &PlaySequenceRequest::voiceIndex)};
    }
    bool operator==(const PlaySequenceRequest&) const = default;
};

// A plain request: compared by identity, so no equality here.
struct StopPlaybackRequest {
    using ResponseType = StopPlaybackResponse;
    // The voice alone identifies what to stop; no sequence id is sent, and a voice with nothing
    // playing has its own error entry, NO_PLAYBACK_IN_PROGRESS.
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "StopPlaybackRequest";
    static constexpr std::string_view serialName = "api.StopPlaybackRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("voiceIndex", &StopPlaybackRequest::voiceIndex)};
    }
};

// The step at stepIndex sounds at once, the later ones after their time
// differences from it.
struct PlaySequenceOnVoiceFromStepRequest {
    using ResponseType = PlaySequenceOnVoiceFromStepResponse;
    std::string sequenceId;
    std::int32_t voiceIndex = 0;
    // Starting at a step stamped 500 ms, a later step stamped 800 ms sounds 300 ms after the
    // start, not 800. Note the member order, voice before step, which PlayStepOneShotRequest
    // reverses.
    std::int32_t stepIndex = 0;

    static constexpr std::string_view typeName = "PlaySequenceOnVoiceFromStepRequest";
    static constexpr std::string_view serialName = "api.PlaySequenceOnVoiceFromStepRequest";
    static constexpr auto fields() {
        using R = PlaySequenceOnVoiceFromStepRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("voiceIndex", &R::voiceIndex),
                          codec::json::field("stepIndex", &R::stepIndex)};
    }
    bool operator==(const PlaySequenceOnVoiceFromStepRequest&) const = default;
};

// ---- step editing ----------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(AddStepChildError, SEQUENCE_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(ReplaceStepChildError, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, CHILD_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(DeleteStepChildError, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, CHILD_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(AddStepError, SEQUENCE_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(SetRestError, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, IO_FAULT_CLIENT)
BOOST_DEFINE_ENUM_CLASS(PlayStepOneShotError, SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, AUDIO_DEVICE_ERROR, IO_FAULT_CLIENT)

using AddStepChildResponse = EmptyResponse<AddStepChildError, "api.AddStepChildResponse">;
using ReplaceStepChildResponse = EmptyResponse<ReplaceStepChildError, "api.ReplaceStepChildResponse">;
using DeleteStepChildResponse = EmptyResponse<DeleteStepChildError, "api.DeleteStepChildResponse">;
using AddStepResponse = EmptyResponse<AddStepError, "api.AddStepResponse">;
using SetRestResponse = EmptyResponse<SetRestError, "api.SetRestResponse">;
using PlayStepOneShotResponse = EmptyResponse<PlayStepOneShotError, "api.PlayStepOneShotResponse">;

// Note numbers, durations and rests are stored as sent, without a range.
struct AddStepChildRequest {
    using ResponseType = AddStepChildResponse;
    std::string sequenceId;
    // AddStepChildError has no STEP_NOT_FOUND, though the replacing and deleting requests do, so a
    // client cannot count on a separate code for an index without a step.
    std::int32_t stepIndex = 0;
    std::int32_t note = 0;
    // Milliseconds; zero and negative values decode like any other.
    std::int32_t durationMs = 0;

    static constexpr std::string_view typeName = "AddStepChildRequest";
    static constexpr std::string_view serialName = "api.AddStepChildRequest";
    static constexpr auto fields() {
        using R = AddStepChildRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("stepIndex", &R::stepIndex), codec::json::field("note", &R::note),
                          codec::json::field("durationMs", &R::durationMs)};
    }
    bool operator==(const AddStepChildRequest&) const = default;
};

// Both values of the child are required, so there is no partial change: to alter only the note, a
// client has to send the current duration again. The three not-found errors follow the path to the
// child: sequence, then step, then child.
struct ReplaceStepChildRequest {
    using ResponseType = ReplaceStepChildResponse;
    std::string sequenceId;
    std::int32_t stepIndex = 0;
    // Counts within the step at stepIndex, not across the sequence.
    std::int32_t childIndex = 0;
    std::int32_t note = 0;
    std::int32_t durationMs = 0;

    static constexpr std::string_view typeName = "ReplaceStepChildRequest";
    static constexpr std::string_view serialName = "api.ReplaceStepChildRequest";
    static constexpr auto fields() {
        using R = ReplaceStepChildRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("stepIndex", &R::stepIndex),
                          codec::json::field("childIndex", &R::childIndex), codec::json::field("note", &R::note),
                          codec::json::field("durationMs", &R::durationMs)};
    }
    bool operator==(const ReplaceStepChildRequest&) const = default;
};

// The child is named by its position in the step, not by its note, so two children with the same
// note can still be told apart.
struct DeleteStepChildRequest {
    using ResponseType = DeleteStepChildResponse;
    std::string sequenceId;
    std::int32_t stepIndex = 0;
    std::int32_t childIndex = 0;

    static constexpr std::string_view typeName = "DeleteStepChildRequest";
    static constexpr std::string_view serialName = "api.DeleteStepChildRequest";
    static constexpr auto fields() {
        using R = DeleteStepChildRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("stepIndex", &R::stepIndex),
                          codec::json::field("childIndex", &R::childIndex)};
    }
    bool operator==(const DeleteStepChildRequest&) const = default;
};

// The one key spelled with a capital: "Step", appended as sent. Equal
// requests carry the very same step.
struct AddStepRequest {
    using ResponseType = AddStepResponse;
    std::string sequenceId;
    // Starts as a fresh step, not null. Copying the request copies only the pointer, and the step
    // is not const, so a change made through one copy shows in the other. The type needs its
    // model:: prefix, since the member itself takes the name Step in this struct.
    std::shared_ptr<model::Step> Step = std::make_shared<model::Step>();

    static constexpr std::string_view typeName = "AddStepRequest";
    static constexpr std::string_view serialName = "api.AddStepRequest";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("sequenceId", &AddStepRequest::sequenceId),
                          codec::json::field("Step", &AddStepRequest::Step)};
    }
    // Compares the pointer's address, not the step's contents. Two default-built requests are
    // therefore unequal, as each makes its own step, while a request and its copy are equal.
    bool operator==(const AddStepRequest&) const = default;
};

// Applies to a whole step, so there is no childIndex and no CHILD_NOT_FOUND among its errors.
struct SetRestRequest {
    using ResponseType = SetRestResponse;
    std::string sequenceId;
    std::int32_t stepIndex = 0;
    std::int32_t ms = 0;

    static constexpr std::string_view typeName = "SetRestRequest";
    static constexpr std::string_view serialName = "api.SetRestRequest";
    static constexpr auto fields() {
        using R = SetRestRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("stepIndex", &R::stepIndex), codec::json::field("ms", &R::ms)};
    }
    bool operator==(const SetRestRequest&) const = default;
};

// The one operation here whose error enum has AUDIO_DEVICE_ERROR beside the lookup failures.
struct PlayStepOneShotRequest {
    using ResponseType = PlayStepOneShotResponse;
    std::string sequenceId;
    std::int32_t stepIndex = 0;
    // Last here, but before stepIndex in PlaySequenceOnVoiceFromStepRequest. Both are plain ints,
    // so a positional initialiser compiles either way: {id, 2, 0} means step 2 on voice 0 here,
    // and voice 2 from step 0 there. JSON is not affected, since keys go by name.
    std::int32_t voiceIndex = 0;

    static constexpr std::string_view typeName = "PlayStepOneShotRequest";
    static constexpr std::string_view serialName = "api.PlayStepOneShotRequest";
    static constexpr auto fields() {
        using R = PlayStepOneShotRequest;
        return std::tuple{codec::json::field("sequenceId", &R::sequenceId),
                          codec::json::field("stepIndex", &R::stepIndex),
                          codec::json::field("voiceIndex", &R::voiceIndex)};
    }
    bool operator==(const PlayStepOneShotRequest&) const = default;
};

}  // namespace api
