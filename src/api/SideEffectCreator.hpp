#pragma once
// Carries out the API: one operation per request type, each answering its
// response record. Routes, the MIDI reader and the control mapping all call in here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/SharedModels/CollectionMessages.hpp"
#include "api/SharedModels/ControlMessages.hpp"
#include "api/SharedModels/EngineSettingsMessages.hpp"
#include "api/SharedModels/GeneratorConfigMessages.hpp"
#include "api/SharedModels/MicMessages.hpp"
#include "api/SharedModels/MixMessages.hpp"
#include "api/SharedModels/NoteMessages.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/PluginMessages.hpp"
#include "api/SharedModels/PreviewMessages.hpp"
#include "api/SharedModels/PrimitiveMessages.hpp"
#include "api/SharedModels/SampleInstrumentMessages.hpp"
#include "api/SharedModels/SequenceMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "api/SharedModels/SetAsInstrumentMessages.hpp"
#include "api/SharedModels/TreeBuilderMacroMessages.hpp"
#include "api/SharedModels/VoiceInstrumentMessages.hpp"
#include "api/SharedModels/VoiceMessages.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/Tasks.hpp"

namespace engine {
class Mixer;
}
namespace reporters {
class PerformanceReporter;
class Stores;
}  // namespace reporters
namespace sequences {
class SequenceManager;
class SequencePlayer;
class VoiceSequences;
}  // namespace sequences

namespace api {

class ControlSurface;
class SocketManager;

class SideEffectCreator {
public:
    // Over the engine's parts; makes the control surface, which acts through
    // these operations. Every store is one of `stores`, every file under their root.
    // `launcherHome` is where a firmware upload announces its image (none: nowhere).
    SideEffectCreator(reporters::Stores& stores, engine::Mixer& mixer, SocketManager& hub,
                      reporters::PerformanceReporter& monitor, sequences::SequenceManager& sequenceManager,
                      sequences::SequencePlayer& player, sequences::VoiceSequences& voiceSequences,
                      std::optional<std::string> launcherHome = std::nullopt);
    SideEffectCreator(const SideEffectCreator&) = delete;
    SideEffectCreator& operator=(const SideEffectCreator&) = delete;

    reporters::Stores& stores;
    engine::Mixer& mixer;
    SocketManager& hub;
    reporters::PerformanceReporter& monitor;
    sequences::SequenceManager& sequenceManager;
    sequences::SequencePlayer& player;
    sequences::VoiceSequences& voiceSequences;
    const std::optional<std::string> launcherHome;
    // The keys' and buttons' handler; the control operations act on it.
    const std::shared_ptr<ControlSurface> controls;

    InsertLogResponse causeInsertLogSideEffect(const InsertLogRequest& request);
    // The live note road (routes, MIDI reader): every voice, then "/ws/midi".
    // Both always answer AUDIO_DEVICE_ERROR after doing their work: clients rely on it.
    MidiNoteOnResponse causeMidiNoteOnSideEffect(const MidiNoteOnRequest& request);
    MidiNoteOffResponse causeMidiNoteOffSideEffect(const MidiNoteOffRequest& request);
    // Stores the macro under a new id and pushes it; always succeeds.
    AddTreeBuilderMacroResponse causeAddTreeBuilderMacroSideEffect(const AddTreeBuilderMacroRequest& request);
    // Holds, pushes and (2,000 ms later) saves the configuration as sent; always succeeds.
    SetGeneratorConfigResponse causeSetGeneratorConfigSideEffect(const SetGeneratorConfigRequest& request);
    // The live state tree as it stands; pushes nothing.
    ServerTreeResponse causeServerTreeSideEffect(const ServerTreeRequest& request);

    // Instruments and voices. A voice index outside 0..7 throws
    // std::out_of_range before anything changes (the server answers 500).
    //
    // The diagram as a standard member under a new UUID, rendered and cached;
    // voices showing a transient standard instrument of that name now name
    // the member. A diagram that does not render throws, nothing stored.
    AddToCollectionResponse causeAddToCollectionSideEffect(const AddToCollectionRequest& request);
    // By id and kind when an id is given, else the instrument sent (a diagram
    // goes into the recents first). PROBLEM when neither is given, and when
    // the id changes nothing: nothing of the kind asked for is under it and,
    // for a one-shot or sampler, a member already holds the id (else its
    // placeholder member is stored, which succeeds).
    SetAsInstrumentResponse causeSetAsInstrumentEffect(const SetAsInstrumentRequest& request);
    // The member on the voice; NOT_FOUND for an id that is no member.
    PlaceCollectionItemResponse causePlaceCollectionItemEffect(const PlaceCollectionItemRequest& request);
    // Drops the member, its cached instrument and cache file; the voices that
    // played it go back to their defaults. An id that names nothing changes
    // nothing; always succeeds.
    DeleteCollectionItemResponse causeDeleteCollectionItemSideEffect(const DeleteCollectionItemRequest& request);
    // What the voice plays, whole; VOICE_EMPTY when it cannot be told.
    FetchInstrumentAtVoiceResponse causeFetchInstrumentAtVoiceSideEffect(const FetchInstrumentAtVoiceRequest& request);
    // The voice's effect replaced whole; sampler effects sent for a voice on a
    // cached sampler are stored with it (memory and cache file) at once.
    VoiceEffectResponse causeSetVoiceEffectSideEffect(const VoiceEffectRequest& request);
    // The mixer voice's pan only: nothing pushed or saved.
    VoicePanResponse causeSetVoicePanSideEffect(const VoicePanRequest& request);
    VoiceGainResponse causeSetVoiceGainSideEffect(const VoiceGainRequest& request);

    // Voice modes and previews. Each always succeeds; a voice index outside
    // 0..7 and a diagram that does not render throw (the server answers 500),
    // the latter before anything changes.
    //
    // Renders the diagram, puts it on the preview voice, ACTIVE, without a
    // note, makes its onset and hold the direct preview's note length and
    // answers its frames. No preview task is cancelled or started.
    MakeWaveTableResponse causeGetWaveTableSideEffect(const MakeWaveTableRequest& request);
    // One note through its life: of the diagram, rendered, or of the preview
    // voice's instrument for the direct preview's note length.
    SingleNoteLifeResponse causeSingleNoteLifeSideEffect(const SingleNoteLifeRequest& request);
    // The cached instrument, when there is one, on the preview voice, then the
    // note, which sounds until a stop; a pending stop is cancelled.
    PlayPreviewResponse causePlayPreviewSideEffect(const PlayPreviewRequest& request);
    // Releases the preview notes; the preview voice is muted 500 ms later.
    StopPreviewResponse causeStopPreviewSideEffect(const StopPreviewRequest& request);
    ToggleMuteResponse causeToggleMuteSideEffect(const ToggleMuteRequest& request);
    ToggleGateLockResponse causeToggleGateLockSideEffect(const ToggleGateLockRequest& request);
    // Sample-based instruments. The two adds name the new member themselves
    // and always succeed; a table the sampler cannot play (over 16,777,216
    // samples, no usable pitch) throws before anything is stored.
    AddSamplerFromSampleResponse causeAddSamplerFromSampleSideEffect(const AddSamplerFromSampleRequest& request);
    AddOneShotInstrumentFromMapResponse causeAddOneShotInstrumentFromMapSideEffect(
        const AddOneShotInstrumentFromMapRequest& request);
    // The peak outline of a cached sampler's table or one-shot's note sample;
    // NOT_FOUND for anything else. Changes nothing.
    GetInstrumentAmplitudeResponse causeGetInstrumentAmplitudeSideEffect(const GetInstrumentAmplitudeRequest& request);
    // Keeps a range of one cached sample, in memory and file, pushing nothing.
    // An empty sample, or a sampler cut at or before its sustain start while
    // it has a sustain end, throws before anything is stored.
    TrimInstrumentResponse causeTrimInstrumentSideEffect(const TrimInstrumentRequest& request);
    // Moves a cached one-shot's sample to another note and gives the matching
    // member the new notes; NOTE_NOT_FOUND when there is nothing to move.
    RemapOneShotNoteResponse causeRemapOneShotNoteSideEffect(const RemapOneShotNoteRequest& request);

    // The mixer recording and the mixes. A voice or slot index outside 0..7
    // throws std::out_of_range before anything changes (the server answers
    // 500). The conversions take what the tap holds below its write position
    // at that moment, write non-finite samples as 0.0 and change neither the
    // recording nor its flag.
    //
    // Starts over (from the next marked note-on), or stops a running
    // recording; NO_RECORDING_IN_PROGRESS when none runs.
    MixerRecordingControlResponse causeMixerRecordingControlSideEffect(const MixerRecordingControlRequest& request);
    // A sampler of the recording, pitched at its first note, on the voice as
    // "transient_<voice>"; NO_RECORDING_AVAILABLE while nothing is recorded.
    ConvertMixerRecordingToSampleResponse causeConvertMixerRecordingToSampleSideEffect(
        const ConvertMixerRecordingToSampleRequest& request);
    // The same sampler as a new collection member under a made-up name.
    FinalizeMixerRecordingAsSampleResponse causeFinalizeMixerRecordingAsSampleSideEffect(
        const FinalizeMixerRecordingAsSampleRequest& request);
    // Both channels as a new stored mix, in no slot; answers its id.
    FinalizeMixerRecordingAsMixResponse causeFinalizeMixerRecordingAsMixSideEffect();
    // Plays the carried mix (stored first as a new one) or the held one named
    // in the slot from its first frame; MIX_NOT_FOUND, changing nothing, when
    // neither names a mix.
    SendMixToMixVoiceResponse causeSendMixToMixVoiceSideEffect(const SendMixToMixVoiceRequest& request);
    // Starts or stops the slot where it stands.
    ControlPlayOfMixResponse causeControlPlayOfMixSideEffect(const ControlPlayOfMixRequest& request);
    // Drops the mix from the store and from every slot; always succeeds.
    DeleteMixResponse causeDeleteMixSideEffect(const DeleteMixRequest& request);
    // 512 peaks of the mix's mono mixdown; NOT_FOUND for an id no mix has.
    GetMixAmplitudesResponse causeGetMixAmplitudesSideEffect(const GetMixAmplitudesRequest& request);
    // Where the slot stands and whether it plays; false for a slot outside 0..7.
    GetMixPlaybackPositionResponse causeGetMixPlaybackPositionSideEffect(const GetMixPlaybackPositionRequest& request);

    // Sequences, their steps, and recording and playing them on voices. None
    // waits for what it starts. An answer that names a missing sequence, step
    // or note ("isSuccessful" false) has changed and pushed nothing. A voice
    // index outside 0..7, and a negative step or note index, throw
    // std::out_of_range before anything changes (the server answers 500).
    //
    // A new empty sequence with a generated name; answers its id.
    CreateSequenceResponse causeCreateSequenceSideEffect(const CreateSequenceRequest& request);
    // Stored as sent, under its own id (a stored one is replaced in its place).
    AddSequenceResponse causeAddSequenceSideEffect(const AddSequenceRequest& request);
    // Succeeds for an id that names nothing, and pushes and saves all the
    // same. A player of the sequence plays on.
    DeleteSequenceResponse causeDeleteSequenceSideEffect(const DeleteSequenceRequest& request);
    // The step as sent, after the last one: SEQUENCE_NOT_FOUND.
    AddStepResponse causeAddStepSideEffect(const AddStepRequest& request);
    // SEQUENCE_NOT_FOUND; a step that does not exist succeeds without a change.
    AddStepChildResponse causeAddStepChildSideEffect(const AddStepChildRequest& request);
    // SEQUENCE_NOT_FOUND, STEP_NOT_FOUND, CHILD_NOT_FOUND.
    ReplaceStepChildResponse causeReplaceStepChildSideEffect(const ReplaceStepChildRequest& request);
    DeleteStepChildResponse causeDeleteStepChildSideEffect(const DeleteStepChildRequest& request);
    // SEQUENCE_NOT_FOUND, STEP_NOT_FOUND.
    SetRestResponse causeSetRestSideEffect(const SetRestRequest& request);
    // Starts recording on the voice, or stops and stores the recording (into
    // the sequence under the id, else a new one); always succeeds.
    RecordingControlResponse causeRecordingControlSideEffect(const RecordingControlRequest& request);
    // SEQUENCE_NOT_FOUND (the voice untouched); else the voice plays it.
    PlaySequenceResponse causePlaySequenceSideEffect(const PlaySequenceRequest& request);
    // SEQUENCE_NOT_FOUND, STEP_NOT_FOUND (the voice untouched); else the voice
    // plays it from the step, which sounds at once.
    PlaySequenceOnVoiceFromStepResponse causePlaySequenceOnVoiceFromStepSideEffect(
        const PlaySequenceOnVoiceFromStepRequest& request);
    // SEQUENCE_NOT_FOUND, STEP_NOT_FOUND; else the step's notes sound once,
    // now, without touching the voice's state or playback; pushes nothing.
    PlayStepOneShotResponse causePlayStepOneShotSideEffect(const PlayStepOneShotRequest& request);
    // Succeeds also on a voice that plays nothing (which pushes nothing).
    StopPlaybackResponse causeStopPlaybackSideEffect(const StopPlaybackRequest& request);

    // User plugins. Each prints "code: " and the code, evaluates and probes
    // it in the plugin host (not again for the code last probed of its kind)
    // and stores it under the key of the stored plugin of the same name, else
    // a new UUID; pushes the catalogue and saves the store 2,000 ms later. A
    // code that does not compile answers COMPILATION_ERROR; one that throws,
    // runs out of time or whose metadata functions throw, RUNTIME_ERROR:
    // nothing is then stored or pushed.
    SubmitPluginResponse causeSubmitPluginSideEffect(const SubmitPluginRequest& request);
    // The same for transformations, printing nothing; empty lists are stored as null.
    SubmitTransformationPluginResponse causeSubmitTransformationPluginSideEffect(
        const SubmitTransformationPluginRequest& request);
    // Sampling the server's microphone. All five always succeed, whatever
    // PortAudio reports and whatever order they come in.
    //
    // Resets the marks and the write position and records afresh from the
    // default input device (a take still running is stopped first); prints
    // the open's and the start's result lines.
    StartSamplingFromMicResponse causeStartSamplingFromMicSideEffect(const StartSamplingFromMicRequest& request);
    // The mark becomes the number of samples recorded so far, unchecked.
    CaptureSampleSustainStartResponse causeCaptureSampleSustainStartSideEffect(
        const CaptureSampleSustainStartRequest& request);
    CaptureSampleSustainEndResponse causeCaptureSampleSustainEndSideEffect(
        const CaptureSampleSustainEndRequest& request);
    // Closes the stream, keeping the take for a send.
    StopSamplingFromMicResponse causeStopSamplingFromMicSideEffect(const StopSamplingFromMicRequest& request);
    // The take so far as a new sampler member (an end mark of 0 is none);
    // nothing when nothing was recorded. Recording goes on.
    SendMicSampleToCollectionResponse causeSendMicSampleToCollectionSideEffect(
        const SendMicSampleToCollectionRequest& request);
    // User primitives: the drawing's frame stored under the name (replacing a
    // primitive of that name) and the catalogue pushed; always succeed.
    //
    // One period of the sample (its first 1,440,000 values), from its first
    // rising zero crossing, scaled to a peak of 1; silence when no period of
    // 20 samples or more is found.
    MakePrimitiveFromMicResponse causeMakePrimitiveFromMicSideEffect(const MakePrimitiveFromMicRequest& request);
    MakePrimitiveFromAmplitudeGraphResponse causeMakePrimitiveFromAmplitudeGraphSideEffect(
        const MakePrimitiveFromAmplitudeGraphRequest& request);
    MakePrimitiveFromSpectralEnvelopeResponse causeMakePrimitiveFromSpectralEnvelopeSideEffect(
        const MakePrimitiveFromSpectralEnvelopeRequest& request);

    // Engine switches, shown in the next performance report; none pushes the
    // tree and none is saved. Each always succeeds.
    //
    // Whether each report sets every voice's cutoff from the measured load.
    SetAdjustDynamicallyResponse causeSetAdjustDynamicallySideEffect(const SetAdjustDynamicallyRequest& request);
    // The one vector switch of mixing and voice rendering, which the report shows.
    SetSIMDOptimizationResponse causeSetSIMDOptimizationSideEffect(const SetSIMDOptimizationRequest& request);
    // Every mixer voice's cutoff, the value limited to 1..16.
    SetPolyphonyCutoffResponse causeSetPolyphonyCutoffSideEffect(const SetPolyphonyCutoffRequest& request);

    // Random instrument swapping: a random diagram within the generator
    // configuration, named, added to the recents and placed on the voice the
    // configuration names (clamped into 0..7), with four pushes in order:
    // loading true, the recents, the voice's snapshot, loading false. A swap
    // that fails still pushes loading false.
    //
    // 0 ends a running loop at its next check, makes one swap on the caller's
    // task (with the instrument made ahead for the current configuration when
    // there is one, else rendering it there) and prints a line of 56 "#"; a
    // failing one throws (the server answers 500). Any other interval becomes the pause (at least 1 s) and
    // starts the loop unless it runs. Always succeeds otherwise.
    SwapInstrumentResponse causeSwapInstrumentSideEffect(const SwapInstrumentRequest& request);
    // Ends the loop at its next check and drops the instrument prepared for
    // it; always succeeds, also when nothing swaps.
    StopSwapResponse causeStopSwapSideEffect(const StopSwapRequest& request);
    // Ends the loop and its pause and drops what is prepared, printing
    // nothing, then returns once no preparation and no round runs any more:
    // what they captured may go then. For the orderly exit and the end of a
    // test. Never call it from a preparation or a round, and first let go of
    // a preparation that waits on the caller.
    void stopSwapping();
    // One round of the loop started as `generation`: ends quietly when the
    // loop was stopped or replaced; else swaps, with the instrument prepared
    // ahead (waiting for it when its render is still running), starts
    // preparing the next one and pauses swapIntervalMs. A failure prints
    // "Swap side-effect error: " and its message and ends the loop.
    void swapLoop(std::uint64_t generation);

    // A random instrument: the diagram's node and its rendering.
    struct PreparedInstrument {
        model::NodeDescription node;
        std::shared_ptr<const engine::Instrument::StandardInstrument> instrument;
    };
    using InstrumentPreparation =
        std::function<PreparedInstrument(const engine::StandardInstrumentConstruction::GeneratorConfiguration&)>;
    // Test seams. Where the loop's rounds and pauses are timed (null: scope;
    // a running loop ends), and how a random instrument is made (empty:
    // generated and rendered). Preparations always run on scope, one at a time.
    void setSwapScheduler(platform::tasks::Scheduler* scheduler);
    void setInstrumentPreparation(InstrumentPreparation prepare);
    // Whether a finished preparation waits for the next swap.
    bool instrumentPrepared() const;

private:
    // The loop's generation, the prepared instrument and the seams; made
    // before scope, so that it outlives scope's jobs.
    struct SwapState;
    static std::shared_ptr<SwapState> makeSwapState(platform::tasks::TaskScope& renders, reporters::Stores& stores);
    std::shared_ptr<SwapState> swap_ = makeSwapState(scope, stores);

public:
    // The control surface. All four always succeed.
    //
    // Mappings and peers replace the stored ones (the master stays), pushed
    // at once, saved 2,000 ms after the last change.
    SetControlMappingResponse causeSetControlMappingSideEffect(const SetControlMappingRequest& request);
    // Off also releases the notes of keys still held.
    SetKeyboardAsMidiResponse causeSetKeyboardAsMidiSideEffect(const SetKeyboardAsMidiRequest& request);
    // The next press is published as the learned trigger instead of acting.
    StartInputLearnResponse causeStartInputLearnSideEffect(const StartInputLearnRequest& request);
    StopInputLearnResponse causeStopInputLearnSideEffect(const StopInputLearnRequest& request);

    platform::tasks::TaskScope scope;
    std::atomic<int64_t> swapIntervalMs{10000};
    std::atomic<bool> swapping{false};
    std::string stashedPluginCode;

    // Ends the swap loop before scope waits for its running jobs, so that a
    // render that finishes during the exit places nothing.
    ~SideEffectCreator();
};

// The MIDI reader's notes go through the same note operations as the routes.
std::shared_ptr<platform::MidiNoteHandler> noteOperationsForMidi(SideEffectCreator& operations);

}  // namespace api
