#pragma once
// The request routes: one row per request type with its method, how the
// request is obtained and what carries it out. Routing serves them; the
// fuzzer of the codec reads the request types from here.
#include <string>
#include <tuple>
#include <type_traits>

#include "api/SharedModels/OperationMessages.hpp"
#include "api/SideEffectCreator.hpp"
#include "platform/VantroLog.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/RequestGuard.hpp"
#include "reporters/ControlMappingReporter.hpp"

namespace api {

using platform::http::BodySize;
using platform::http::Method;
using platform::http::Work;

enum class Obtain { JsonBody, Built };

// One row per request route: request type, method, how the request is
// obtained, what carries it out, how large a body it takes (Medium for the
// requests that carry a diagram or a macro's tree, Large only for those that
// carry samples or a mix: an instrument sent whole to a voice may be either),
// whether its work may take long (Long for those that render, run plugin code,
// work through samples or a mix, read or write a cache record or open an audio
// device: they run off the server's I/O threads) and, for a route not everyone
// may call, who is admitted. What carries it out is an operation of the
// executor or, for the one request the executor has none for, the route's own
// work: a function of the executor (for what it owns), the HTTP request and the
// decoded request.
template <class Req, auto Operation>
struct RequestRoute {
    using RequestType = Req;
    static constexpr auto operation = Operation;
    Method method;
    Obtain obtain;
    BodySize body = BodySize::Standard;
    Work work = Work::Quick;
    bool (*admits)(const platform::http::Request&) = nullptr;
};

inline std::string callerHost(const platform::http::Request& http) {
    return http.remoteHost.empty() ? "unknown" : http.remoteHost;
}

// Only callers on this machine or a private network may make themselves
// master, else any host could for good. Refused before the body is read.
inline bool admitsPeerHostCaller(const platform::http::Request& http) {
    const std::string host = callerHost(http);
    if (platform::http::isLoopbackOrPrivate(host)) return true;
    platform::vantroLog("PEER", "subscribeToPeerHost refused from " + host);
    return false;
}

// The caller becomes this instance's master.
SubscribeToPeerHostResponse subscribeToPeerHost(SideEffectCreator& operations, const platform::http::Request& http,
                                                const SubscribeToPeerHostRequest&);

// The request routes in registration order.
using SEC = SideEffectCreator;
inline constexpr auto requestRoutes = std::tuple{
    // The client's log and MIDI notes.
    RequestRoute<InsertLogRequest, &SEC::causeInsertLogSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<MidiNoteOnRequest, &SEC::causeMidiNoteOnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<MidiNoteOffRequest, &SEC::causeMidiNoteOffSideEffect>{Method::POST, Obtain::JsonBody},
    // Random instrument swapping.
    RequestRoute<SwapInstrumentRequest, &SEC::causeSwapInstrumentSideEffect>{Method::POST, Obtain::JsonBody,
                                                                             BodySize::Standard, Work::Long},
    RequestRoute<StopSwapRequest, &SEC::causeStopSwapSideEffect>{Method::POST, Obtain::JsonBody},
    // Sequences, the collection and instruments on voices.
    RequestRoute<RecordingControlRequest, &SEC::causeRecordingControlSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<PlaySequenceRequest, &SEC::causePlaySequenceSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddSequenceRequest, &SEC::causeAddSequenceSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddToCollectionRequest, &SEC::causeAddToCollectionSideEffect>{Method::POST, Obtain::JsonBody,
                                                                               BodySize::Medium, Work::Long},
    RequestRoute<SetAsInstrumentRequest, &SEC::causeSetAsInstrumentEffect>{Method::POST, Obtain::JsonBody,
                                                                           BodySize::Large, Work::Long},
    RequestRoute<PlaceCollectionItemRequest, &SEC::causePlaceCollectionItemEffect>{Method::POST, Obtain::JsonBody,
                                                                                   BodySize::Standard, Work::Long},
    RequestRoute<AddStepChildRequest, &SEC::causeAddStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ReplaceStepChildRequest, &SEC::causeReplaceStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<DeleteStepChildRequest, &SEC::causeDeleteStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddStepRequest, &SEC::causeAddStepSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetRestRequest, &SEC::causeSetRestSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<PlayStepOneShotRequest, &SEC::causePlayStepOneShotSideEffect>{Method::POST, Obtain::JsonBody},
    // Microphone sampling: no route reads a body, the start's POST included.
    RequestRoute<SendMicSampleToCollectionRequest, &SEC::causeSendMicSampleToCollectionSideEffect>{
        Method::GET, Obtain::Built, BodySize::Standard, Work::Long},
    RequestRoute<StartSamplingFromMicRequest, &SEC::causeStartSamplingFromMicSideEffect>{
        Method::POST, Obtain::Built, BodySize::Standard, Work::Long},
    RequestRoute<CaptureSampleSustainStartRequest, &SEC::causeCaptureSampleSustainStartSideEffect>{Method::GET,
                                                                                                   Obtain::Built},
    RequestRoute<CaptureSampleSustainEndRequest, &SEC::causeCaptureSampleSustainEndSideEffect>{Method::GET,
                                                                                               Obtain::Built},
    RequestRoute<StopSamplingFromMicRequest, &SEC::causeStopSamplingFromMicSideEffect>{Method::GET, Obtain::Built,
                                                                                       BodySize::Standard, Work::Long},
    // User primitives; a recording of 30 s is a large body.
    RequestRoute<MakePrimitiveFromMicRequest, &SEC::causeMakePrimitiveFromMicSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                         BodySize::Large, Work::Long},
    RequestRoute<MakePrimitiveFromAmplitudeGraphRequest, &SEC::causeMakePrimitiveFromAmplitudeGraphSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<MakePrimitiveFromSpectralEnvelopeRequest, &SEC::causeMakePrimitiveFromSpectralEnvelopeSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    // User plugins, previews of a diagram, playback stop, the generator
    // settings, the state tree and a new sequence.
    RequestRoute<SubmitPluginRequest, &SEC::causeSubmitPluginSideEffect>{Method::POST, Obtain::JsonBody,
                                                                         BodySize::Standard, Work::Long},
    RequestRoute<SubmitTransformationPluginRequest, &SEC::causeSubmitTransformationPluginSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<MakeWaveTableRequest, &SEC::causeGetWaveTableSideEffect>{Method::POST, Obtain::JsonBody,
                                                                          BodySize::Medium, Work::Long},
    RequestRoute<SingleNoteLifeRequest, &SEC::causeSingleNoteLifeSideEffect>{Method::POST, Obtain::JsonBody,
                                                                             BodySize::Medium, Work::Long},
    RequestRoute<StopPlaybackRequest, &SEC::causeStopPlaybackSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetGeneratorConfigRequest, &SEC::causeSetGeneratorConfigSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ServerTreeRequest, &SEC::causeServerTreeSideEffect>{Method::GET, Obtain::Built},
    RequestRoute<CreateSequenceRequest, &SEC::causeCreateSequenceSideEffect>{Method::GET, Obtain::Built},
    // The control surface and the peer subscription.
    RequestRoute<SetControlMappingRequest, &SEC::causeSetControlMappingSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SubscribeToPeerHostRequest, &subscribeToPeerHost>{Method::POST, Obtain::JsonBody, BodySize::Standard,
                                                                   Work::Quick, &admitsPeerHostCaller},
    RequestRoute<StartInputLearnRequest, &SEC::causeStartInputLearnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<StopInputLearnRequest, &SEC::causeStopInputLearnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetKeyboardAsMidiRequest, &SEC::causeSetKeyboardAsMidiSideEffect>{Method::POST, Obtain::JsonBody},
    // Samplers from samples, the mixer recording and the mixes.
    RequestRoute<AddSamplerFromSampleRequest, &SEC::causeAddSamplerFromSampleSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                         BodySize::Large, Work::Long},
    RequestRoute<MixerRecordingControlRequest, &SEC::causeMixerRecordingControlSideEffect>{Method::POST,
                                                                                           Obtain::JsonBody},
    RequestRoute<ConvertMixerRecordingToSampleRequest, &SEC::causeConvertMixerRecordingToSampleSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<FinalizeMixerRecordingAsMixRequest, &SEC::causeFinalizeMixerRecordingAsMixSideEffect>{
        Method::GET, Obtain::Built, BodySize::Standard, Work::Long},
    RequestRoute<SendMixToMixVoiceRequest, &SEC::causeSendMixToMixVoiceSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                   BodySize::Large, Work::Long},
    RequestRoute<ControlPlayOfMixRequest, &SEC::causeControlPlayOfMixSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<FinalizeMixerRecordingAsSampleRequest, &SEC::causeFinalizeMixerRecordingAsSampleSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<AddOneShotInstrumentFromMapRequest, &SEC::causeAddOneShotInstrumentFromMapSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Large, Work::Long},
    // Voices and the engine-wide switches.
    RequestRoute<FetchInstrumentAtVoiceRequest, &SEC::causeFetchInstrumentAtVoiceSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<ToggleMuteRequest, &SEC::causeToggleMuteSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ToggleGateLockRequest, &SEC::causeToggleGateLockSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<VoiceEffectRequest, &SEC::causeSetVoiceEffectSideEffect>{Method::POST, Obtain::JsonBody,
                                                                          BodySize::Standard, Work::Long},
    RequestRoute<VoicePanRequest, &SEC::causeSetVoicePanSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<VoiceGainRequest, &SEC::causeSetVoiceGainSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetAdjustDynamicallyRequest, &SEC::causeSetAdjustDynamicallySideEffect>{Method::POST,
                                                                                         Obtain::JsonBody},
    RequestRoute<SetSIMDOptimizationRequest, &SEC::causeSetSIMDOptimizationSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetPolyphonyCutoffRequest, &SEC::causeSetPolyphonyCutoffSideEffect>{Method::POST, Obtain::JsonBody},
    // A macro's tree has a diagram's bounds, so its body too. It is kept, not
    // rendered: it stays on the I/O threads, where renders holding every
    // render thread cannot keep it waiting, and the tree's bounds end its
    // decoding.
    RequestRoute<AddTreeBuilderMacroRequest, &SEC::causeAddTreeBuilderMacroSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                       BodySize::Medium},
    RequestRoute<PlaySequenceOnVoiceFromStepRequest, &SEC::causePlaySequenceOnVoiceFromStepSideEffect>{
        Method::POST, Obtain::JsonBody},
    // Input learn again, by GET and without a body.
    RequestRoute<StartInputLearnRequest, &SEC::causeStartInputLearnSideEffect>{Method::GET, Obtain::Built},
    RequestRoute<StopInputLearnRequest, &SEC::causeStopInputLearnSideEffect>{Method::GET, Obtain::Built},
    // Deletions, amplitude and position queries, trimming, previews and remapping.
    RequestRoute<DeleteCollectionItemRequest, &SEC::causeDeleteCollectionItemSideEffect>{Method::POST,
                                                                                         Obtain::JsonBody},
    RequestRoute<DeleteSequenceRequest, &SEC::causeDeleteSequenceSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<DeleteMixRequest, &SEC::causeDeleteMixSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<GetInstrumentAmplitudeRequest, &SEC::causeGetInstrumentAmplitudeSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Standard, Work::Long},
    RequestRoute<GetMixAmplitudesRequest, &SEC::causeGetMixAmplitudesSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<GetMixPlaybackPositionRequest, &SEC::causeGetMixPlaybackPositionSideEffect>{Method::POST,
                                                                                             Obtain::JsonBody},
    RequestRoute<TrimInstrumentRequest, &SEC::causeTrimInstrumentSideEffect>{Method::POST, Obtain::JsonBody,
                                                                             BodySize::Standard, Work::Long},
    RequestRoute<PlayPreviewRequest, &SEC::causePlayPreviewSideEffect>{Method::POST, Obtain::JsonBody,
                                                                       BodySize::Standard, Work::Long},
    RequestRoute<StopPreviewRequest, &SEC::causeStopPreviewSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<RemapOneShotNoteRequest, &SEC::causeRemapOneShotNoteSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                 BodySize::Standard, Work::Long},
};

// The requests that evaluate a submitted plugin in the plugin host: one
// address has only its share of them in flight (pluginSubmissionShare).
template <class Req>
inline constexpr bool submitsPlugin =
    std::is_same_v<Req, SubmitPluginRequest> || std::is_same_v<Req, SubmitTransformationPluginRequest>;

// The requests whose names and ids are stored (and so end up in the live
// tree), and those of large bodies, which are large for their samples only:
// their texts are bounded (api/TextBounds.hpp) before they are carried out.
template <class Req>
inline constexpr bool storesTexts =
    std::is_same_v<Req, AddToCollectionRequest> || std::is_same_v<Req, SetAsInstrumentRequest> ||
    std::is_same_v<Req, AddSequenceRequest> || std::is_same_v<Req, AddStepRequest> ||
    std::is_same_v<Req, RecordingControlRequest> || std::is_same_v<Req, AddTreeBuilderMacroRequest> ||
    std::is_same_v<Req, MakePrimitiveFromMicRequest> || std::is_same_v<Req, MakePrimitiveFromAmplitudeGraphRequest> ||
    std::is_same_v<Req, MakePrimitiveFromSpectralEnvelopeRequest> || std::is_same_v<Req, SetControlMappingRequest> ||
    std::is_same_v<Req, SetGeneratorConfigRequest> || std::is_same_v<Req, AddSamplerFromSampleRequest> ||
    std::is_same_v<Req, AddOneShotInstrumentFromMapRequest> ||
    std::is_same_v<Req, FinalizeMixerRecordingAsSampleRequest> || std::is_same_v<Req, SendMixToMixVoiceRequest>;

}  // namespace api
