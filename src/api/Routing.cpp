#include "api/Routing.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <type_traits>

#include "api/SharedModels/Json.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/TreeBuilderMacro.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "api/Pages.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "api/Uploads.hpp"
#include "VantroLog.hpp"
#include "platform/Charset.hpp"
#include "platform/http/RequestGuard.hpp"
#include "reporters/ControlMappingReporter.hpp"

namespace api {
namespace {

using platform::http::BodySize;
using platform::http::HttpError;
using platform::http::Method;

enum class Obtain { JsonBody, Built };

// One row per request route: request type, method, how the request is
// obtained, what carries it out, how large a body it takes (Large only for
// requests that carry samples or a mix) and, for a route not everyone may
// call, who is admitted. What carries it out is an operation of the executor
// or, for the one request the executor has none for, the route's own work: a
// function of the HTTP request and the decoded request.
template <class Req, auto Operation>
struct RequestRoute {
    using RequestType = Req;
    static constexpr auto operation = Operation;
    Method method;
    Obtain obtain;
    BodySize body = BodySize::Standard;
    bool (*admits)(const platform::http::Request&) = nullptr;
};

std::string callerHost(const platform::http::Request& http) {
    return http.remoteHost.empty() ? "unknown" : http.remoteHost;
}

// Only callers on this machine or a private network may make themselves
// master, else any host could for good. Refused before the body is read.
bool admitsPeerHostCaller(const platform::http::Request& http) {
    const std::string host = callerHost(http);
    if (platform::http::isLoopbackOrPrivate(host)) return true;
    vantroLog("PEER", "subscribeToPeerHost refused from " + host);
    return false;
}

// The caller becomes this instance's master.
SubscribeToPeerHostResponse subscribeToPeerHost(const platform::http::Request& http,
                                                const SubscribeToPeerHostRequest&) {
    const std::string host = callerHost(http);
    // An IPv6 host is bracketed, so that the address stays a URL.
    const std::string hostText = host.find(':') == std::string::npos ? host : "[" + host + "]";
    const std::string master = "http://" + hostText + ":8080";
    vantroLog("PEER", "subscribeToPeerHost received, hostAddress=" + master);
    reporters::ControlMappingReporter::shared().startPeerHostSubscription(master);
    return SubscribeToPeerHostResponse{};
}

// The request routes in registration order.
using SEC = SideEffectCreator;
const auto requestRoutes = std::tuple{
    // The client's log and MIDI notes.
    RequestRoute<InsertLogRequest, &SEC::causeInsertLogSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<MidiNoteOnRequest, &SEC::causeMidiNoteOnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<MidiNoteOffRequest, &SEC::causeMidiNoteOffSideEffect>{Method::POST, Obtain::JsonBody},
    // Random instrument swapping.
    RequestRoute<SwapInstrumentRequest, &SEC::causeSwapInstrumentSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<StopSwapRequest, &SEC::causeStopSwapSideEffect>{Method::POST, Obtain::JsonBody},
    // Sequences, the collection and instruments on voices.
    RequestRoute<RecordingControlRequest, &SEC::causeRecordingControlSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<PlaySequenceRequest, &SEC::causePlaySequenceSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddSequenceRequest, &SEC::causeAddSequenceSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddToCollectionRequest, &SEC::causeAddToCollectionSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetAsInstrumentRequest, &SEC::causeSetAsInstrumentEffect>{Method::POST, Obtain::JsonBody,
                                                                           BodySize::Large},
    RequestRoute<PlaceCollectionItemRequest, &SEC::causePlaceCollectionItemEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddStepChildRequest, &SEC::causeAddStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ReplaceStepChildRequest, &SEC::causeReplaceStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<DeleteStepChildRequest, &SEC::causeDeleteStepChildSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddStepRequest, &SEC::causeAddStepSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetRestRequest, &SEC::causeSetRestSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<PlayStepOneShotRequest, &SEC::causePlayStepOneShotSideEffect>{Method::POST, Obtain::JsonBody},
    // Microphone sampling: no route reads a body, the start's POST included.
    RequestRoute<SendMicSampleToCollectionRequest, &SEC::causeSendMicSampleToCollectionSideEffect>{Method::GET,
                                                                                                   Obtain::Built},
    RequestRoute<StartSamplingFromMicRequest, &SEC::causeStartSamplingFromMicSideEffect>{Method::POST, Obtain::Built},
    RequestRoute<CaptureSampleSustainStartRequest, &SEC::causeCaptureSampleSustainStartSideEffect>{Method::GET,
                                                                                                   Obtain::Built},
    RequestRoute<CaptureSampleSustainEndRequest, &SEC::causeCaptureSampleSustainEndSideEffect>{Method::GET,
                                                                                               Obtain::Built},
    RequestRoute<StopSamplingFromMicRequest, &SEC::causeStopSamplingFromMicSideEffect>{Method::GET, Obtain::Built},
    // User primitives; a recording of 30 s is a large body.
    RequestRoute<MakePrimitiveFromMicRequest, &SEC::causeMakePrimitiveFromMicSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                         BodySize::Large},
    RequestRoute<MakePrimitiveFromAmplitudeGraphRequest, &SEC::causeMakePrimitiveFromAmplitudeGraphSideEffect>{
        Method::POST, Obtain::JsonBody},
    RequestRoute<MakePrimitiveFromSpectralEnvelopeRequest, &SEC::causeMakePrimitiveFromSpectralEnvelopeSideEffect>{
        Method::POST, Obtain::JsonBody},
    // User plugins, previews of a diagram, playback stop, the generator
    // settings, the state tree and a new sequence.
    RequestRoute<SubmitPluginRequest, &SEC::causeSubmitPluginSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SubmitTransformationPluginRequest, &SEC::causeSubmitTransformationPluginSideEffect>{
        Method::POST, Obtain::JsonBody},
    RequestRoute<MakeWaveTableRequest, &SEC::causeGetWaveTableSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SingleNoteLifeRequest, &SEC::causeSingleNoteLifeSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<StopPlaybackRequest, &SEC::causeStopPlaybackSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetGeneratorConfigRequest, &SEC::causeSetGeneratorConfigSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ServerTreeRequest, &SEC::causeServerTreeSideEffect>{Method::GET, Obtain::Built},
    RequestRoute<CreateSequenceRequest, &SEC::causeCreateSequenceSideEffect>{Method::GET, Obtain::Built},
    // The control surface and the peer subscription.
    RequestRoute<SetControlMappingRequest, &SEC::causeSetControlMappingSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SubscribeToPeerHostRequest, &subscribeToPeerHost>{Method::POST, Obtain::JsonBody, BodySize::Standard,
                                                                   &admitsPeerHostCaller},
    RequestRoute<StartInputLearnRequest, &SEC::causeStartInputLearnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<StopInputLearnRequest, &SEC::causeStopInputLearnSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetKeyboardAsMidiRequest, &SEC::causeSetKeyboardAsMidiSideEffect>{Method::POST, Obtain::JsonBody},
    // Samplers from samples, the mixer recording and the mixes.
    RequestRoute<AddSamplerFromSampleRequest, &SEC::causeAddSamplerFromSampleSideEffect>{Method::POST,
                                                                                         Obtain::JsonBody,
                                                                                         BodySize::Large},
    RequestRoute<MixerRecordingControlRequest, &SEC::causeMixerRecordingControlSideEffect>{Method::POST,
                                                                                           Obtain::JsonBody},
    RequestRoute<ConvertMixerRecordingToSampleRequest, &SEC::causeConvertMixerRecordingToSampleSideEffect>{
        Method::POST, Obtain::JsonBody},
    RequestRoute<FinalizeMixerRecordingAsMixRequest, &SEC::causeFinalizeMixerRecordingAsMixSideEffect>{Method::GET,
                                                                                                       Obtain::Built},
    RequestRoute<SendMixToMixVoiceRequest, &SEC::causeSendMixToMixVoiceSideEffect>{Method::POST, Obtain::JsonBody,
                                                                                   BodySize::Large},
    RequestRoute<ControlPlayOfMixRequest, &SEC::causeControlPlayOfMixSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<FinalizeMixerRecordingAsSampleRequest, &SEC::causeFinalizeMixerRecordingAsSampleSideEffect>{
        Method::POST, Obtain::JsonBody},
    RequestRoute<AddOneShotInstrumentFromMapRequest, &SEC::causeAddOneShotInstrumentFromMapSideEffect>{
        Method::POST, Obtain::JsonBody, BodySize::Large},
    // Voices and the engine-wide switches.
    RequestRoute<FetchInstrumentAtVoiceRequest, &SEC::causeFetchInstrumentAtVoiceSideEffect>{Method::POST,
                                                                                             Obtain::JsonBody},
    RequestRoute<ToggleMuteRequest, &SEC::causeToggleMuteSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<ToggleGateLockRequest, &SEC::causeToggleGateLockSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<VoiceEffectRequest, &SEC::causeSetVoiceEffectSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<VoicePanRequest, &SEC::causeSetVoicePanSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<VoiceGainRequest, &SEC::causeSetVoiceGainSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<SetAdjustDynamicallyRequest, &SEC::causeSetAdjustDynamicallySideEffect>{Method::POST,
                                                                                         Obtain::JsonBody},
    RequestRoute<SetSIMDOptimizationRequest, &SEC::causeSetSIMDOptimizationSideEffect>{Method::POST,
                                                                                       Obtain::JsonBody},
    RequestRoute<SetPolyphonyCutoffRequest, &SEC::causeSetPolyphonyCutoffSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<AddTreeBuilderMacroRequest, &SEC::causeAddTreeBuilderMacroSideEffect>{Method::POST, Obtain::JsonBody},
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
    RequestRoute<GetInstrumentAmplitudeRequest, &SEC::causeGetInstrumentAmplitudeSideEffect>{Method::POST,
                                                                                             Obtain::JsonBody},
    RequestRoute<GetMixAmplitudesRequest, &SEC::causeGetMixAmplitudesSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<GetMixPlaybackPositionRequest, &SEC::causeGetMixPlaybackPositionSideEffect>{Method::POST,
                                                                                             Obtain::JsonBody},
    RequestRoute<TrimInstrumentRequest, &SEC::causeTrimInstrumentSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<PlayPreviewRequest, &SEC::causePlayPreviewSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<StopPreviewRequest, &SEC::causeStopPreviewSideEffect>{Method::POST, Obtain::JsonBody},
    RequestRoute<RemapOneShotNoteRequest, &SEC::causeRemapOneShotNoteSideEffect>{Method::POST, Obtain::JsonBody},
};

template <class Req, class Tuple, std::size_t I = 0>
constexpr auto operationOf() {
    using Row = std::tuple_element_t<I, Tuple>;
    if constexpr (std::is_same_v<typename Row::RequestType, Req>)
        return Row::operation;
    else
        return operationOf<Req, Tuple, I + 1>();
}

// Runs the one operation that belongs to the request's type.
template <class Req>
typename Req::ResponseType dispatchRequest(const Req& request) {
    constexpr auto operation = operationOf<Req, std::remove_const_t<decltype(requestRoutes)>>();
    auto& creator = SideEffectCreator::instance();
    if constexpr (std::is_invocable_v<decltype(operation), SideEffectCreator&, const Req&>)
        return (creator.*operation)(request);
    else
        return (creator.*operation)();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Runs what carries out a row's request: its executor operation, or the
// route's own work.
template <class Row>
auto carryOut(const platform::http::Request& http, const typename Row::RequestType& request) {
    if constexpr (std::is_member_function_pointer_v<decltype(Row::operation)>)
        return dispatchRequest(request);
    else
        return Row::operation(http, request);
}

template <class Row>
void serveRequestRoute(Application& app, const Row& row) {
    using Req = typename Row::RequestType;
    const ContentConverters converters = app.converters;
    const Obtain obtain = row.obtain;
    const auto admits = row.admits;
    app.server.route(
        row.method, routePathOf(Req::typeName),
        [converters, obtain, admits](const platform::http::Request& http) {
            if (admits && !admits(http)) return platform::http::Response::empty(403);
            const Req request = obtain == Obtain::JsonBody ? decodeJsonBody<Req>(http, converters) : Req{};
            const typename Req::ResponseType response = carryOut<Row>(http, request);
            return platform::http::Response::text(json::encode(response));
        },
        row.body);
}

}  // namespace

std::string routePathOf(std::string_view typeName) {
    std::string name(typeName);
    for (std::size_t at; (at = name.find("Request")) != std::string::npos;) name.erase(at, 7);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "/" + name;
}

std::string_view jsonBodyText(const platform::http::Request& request, const ContentConverters& converters,
                              std::string& converted) {
    const auto header = request.header("Content-Type");
    if (!header) throw HttpError(500);
    std::string_view value = *header;
    const auto semicolon = value.find(';');
    const std::string_view mediaType = trim(value.substr(0, semicolon));
    const auto slash = mediaType.find('/');
    if (slash == std::string_view::npos || !isToken(mediaType.substr(0, slash)) || !isToken(mediaType.substr(slash + 1)))
        throw HttpError(400);
    if (lower(mediaType) != "application/json" || !converters.json) throw HttpError(500);

    std::string charset = "utf-8";
    for (std::string_view params = semicolon == std::string_view::npos ? "" : value.substr(semicolon + 1); !params.empty();) {
        const auto next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? "" : params.substr(next + 1);
        if (param.empty()) continue;
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) throw HttpError(400);
        if (lower(trim(param.substr(0, eq))) != "charset") continue;
        std::string_view name = trim(param.substr(eq + 1));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        charset = lower(name);
    }
    // The body is the one copy of a large request: it is handed on, never copied.
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return request.body;
    if (charset == "iso-8859-1" || charset == "latin1") {
        converted = *platform::toUtf8(request.body, "ISO-8859-1");
        return converted;
    }
    throw HttpError(400);  // a charset we cannot read
}

void configureSerialization(Application& app) {
    // application/json is the one negotiated content type; it decodes with api::json.
    app.converters.json = true;
}

void configureRouting(Application& app) {
    registerClientPages(app.server);
    makeSpecialRoutes(app.server);
    std::apply([&](const auto&... row) { (serveRequestRoute(app, row), ...); }, requestRoutes);
}

void configureWebSockets(Application& app) { registerSocketChannels(app.server); }

}  // namespace api
