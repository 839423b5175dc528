/*
 * Turns hardware events into mapped actions and runs them on the voices, sequences, mixes and
 * microphone, or hands them to a peer. receiveHardwareEvent finds the action, dispatch chooses
 * between this instance and the cursored peer, and runLocally adds the action to a macro being
 * recorded and then carries it out. Cursors, banks and the armed state sit behind
 * mapping_.lockState(); the handlers read them under that lock, release it before calling the
 * stores, and notify once the change is made. The single armState decides whether a slot press
 * selects, stores or ends a recording.
 */
#include "api/ControlSurface.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "platform/PlatformSpecifics.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace api {

namespace {

// The stores and their records.
using reporters::CollectionMemberDescription;
namespace CollectionMemberDescriptionKind = reporters::CollectionMemberDescriptionKind;
using reporters::CollectionReporter;
using reporters::LastTenReporter;
using reporters::MixReporter;
using reporters::nameOf;
using reporters::SequencesReporter;
using reporters::VoiceOverseer;
using reporters::VoiceSnapshot;

using model::MappedAction;
using A = model::MappedAction;
using Idle = reporters::ControlMappingReporter::Idle;
using BankWrite = reporters::ControlMappingReporter::BankWrite;
using MacroRecord = reporters::ControlMappingReporter::MacroRecord;

// Remainder into 0..n-1 also for a negative value (a hand-edited macro step).
std::int32_t floorMod(std::int32_t value, std::int32_t n) {
    // n must be above 0, which callers ensure by returning early on an empty store. For -3 and n =
    // 8 the remainder is -3, which becomes 5.
    const std::int32_t r = value % n;
    return r < 0 ? r + n : r;
}

// The slot n of a run of eight actions starting at `first`, or nothing.
std::optional<std::int32_t> slotIn(MappedAction action, MappedAction first) {
    // Works on the enum's order: the slots of a run must stay consecutive, starting at `first`.
    // The action three after SelectVoice0 gives 3; one before the run gives a negative offset and
    // so nothing.
    const int offset = static_cast<int>(action) - static_cast<int>(first);
    if (offset < 0 || offset >= reporters::ControlMappingReporter::SLOT_COUNT) return std::nullopt;
    return offset;
}

bool isMacroSlot(MappedAction action) { return slotIn(action, A::SelectMacroFromBankSlot0).has_value(); }

// The banks are keyed by the slot number as decimal text, so slot 3 is "3". Reads and writes both
// go through here to agree on the key.
std::string slotKey(std::int32_t n) { return std::to_string(n); }

template <class Map>
auto nthKey(const Map& map, std::int32_t n) {
    // n must be below the map's size. The key is returned as a copy, so it outlives the map it
    // came from. Positions follow the map's iteration order, so adding or removing an entry can
    // change which key a given n selects.
    return std::next(map.begin(), n)->first;
}

// Keyboard-as-MIDI notes play on every voice, like MIDI input, but leave the
// mixer recording's start mark alone.
void playKeyNote(SideEffectCreator& operations, std::int32_t note, bool on) {
    engine::AmpInterface amp(operations.mixer);
    if (on)
        amp.midiNoteOn(note);
    else
        amp.midiNoteOff(note);
    // The hub hears of the note as well as the mixer, for key presses, key releases and the notes
    // ended when the mode is switched off.
    operations.hub.notifyMidi({on, note});
}

std::optional<std::int32_t> noteOfKey(std::string_view code) {
    const auto& table = platform::PlatformSpecifics::instance().keyCodeToMidiNote;
    const auto found = table.find(code);
    // A key outside the platform's table has no note; callers then play nothing.
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Cycle actions need a position to go to. A key or button carries none, so for these
// receiveHardwareEvent counts the presses of the trigger and passes the count.
const std::set<MappedAction> ControlSurface::cycleActions = {
    A::CycleCursoredVoiceByCCValue, A::CycleCursoredInstrumentByCCValue, A::CycleCursoredSequenceByCCValue,
    A::CycleCursoredPeerByCCValue, A::CycleCursoredMixByCCValue};

// For each hold action, the action dispatched on press and the one dispatched on release. The
// split happens before dispatch, so macros and peers see the start and stop actions, not the pair.
const std::map<MappedAction, ControlSurface::HoldPair> ControlSurface::holdActions = {
    {A::RecordOnCursoredVoiceWhileHolding, {A::StartRecordingOnCursoredVoice, A::StopRecordingOnCursoredVoice}},
    {A::RecordMixWhileHolding, {A::StartRecordingMix, A::StopRecordingMix}},
    {A::MicrophoneWhileHolding, {A::StartMicrophone, A::StopMic}},
    {A::CaptureSustainWhileHolding, {A::CaptureSampleSustainStart, A::CaptureSampleSustainEnd}}};

// Actions that go to the cursored peer instead of running here. None of them uses the value that
// comes with an action, so only the action is sent. Cursor moves, bank slots and arming are absent
// and stay with this instance.
const std::set<MappedAction> ControlSurface::peerForwardableActions = {
    A::ToggleMuteCursoredVoice,       A::ToggleGateLockCursoredVoice,
    A::StartRecordingOnCursoredVoice, A::StopRecordingOnCursoredVoice,
    A::StopPlaybackOnCursoredVoice,   A::AssignCursoredInstrumentToVoice,
    A::PlayCursoredSequenceOnVoice,   A::SendInstrumentAtVoiceToCollection,
    A::SendMixToMixerVoice,           A::PlayMixOnMixerVoice,
    A::StopPlayOnMixerVoice};

// Keeps references only: the stores and the operations must outlive this object. Forwarding to a
// peer also calls shared_from_this(), so the object has to be owned by a shared_ptr.
ControlSurface::ControlSurface(reporters::Stores& stores, SideEffectCreator& operations)
    : stores_(stores), mapping_(stores.controlMapping), operations_(operations) {}

// ---- the request operations --------------------------------------------------------

void ControlSurface::setConfig(const model::ControlMappingConfiguration& next) {
    // The mapping store reports which peers the new configuration adds, and only those are
    // subscribed to; an edit that leaves the peers alone starts no subscription.
    const std::vector<model::PeerConfig> newPeers = mapping_.setConfig(next);
    if (!newPeers.empty()) subscribeNewPeers(newPeers);
}

void ControlSurface::setKeyboardAsMidi(bool enabled) {
    {
        // The flag and the held keys change under one lock, the same one receiveHardwareEvent
        // holds while it plays a key. A press is therefore either in the held set and released
        // here, or it comes after the switch and is handled as a mapped trigger.
        auto state = mapping_.lockState();
        state->keyboardAsMidi = enabled;
        if (!enabled) {
            // A key held now would leave its note sounding for good: its
            // release no longer reaches the note road.
            for (const std::string& code : state->heldKeyboardNotes)
                if (const auto note = noteOfKey(code)) playKeyNote(operations_, *note, false);
            state->heldKeyboardNotes.clear();
            state->guidanceMessage.reset();
        }
    }
    if (!enabled) mapping_.notifyCursors();
    mapping_.notifyCursors();
}

// ---- events -----------------------------------------------------------------------

void ControlSurface::receiveHardwareEvent(const platform::HardwareTrigger& trigger, int, bool pressed) {
    // The integer argument is not used; the trigger and the pressed flag decide everything.
    receiveHardwareEvent(trigger, pressed);
}

// Offers the event to three takers in turn: the keyboard-as-MIDI mode, input learn, then the
// mapping. The first that takes it ends the handling, so a key played as a note is neither learned
// nor mapped.
void ControlSurface::receiveHardwareEvent(const platform::HardwareTrigger& trigger, bool pressed) {
    mapping_.ensureLoaded();
    bool learned = false;
    {
        auto state = mapping_.lockState();
        const auto* key = std::get_if<platform::KeyboardKeyTrigger>(&trigger);
        if (state->keyboardAsMidi && key) {
            const auto note = noteOfKey(key->code);
            // While the mode is on, a key without a note is swallowed here and does not fall
            // through to its mapped action.
            if (!note) return;
            // Under the lock, so switching the mode off cannot slip between a
            // key's note-on and its entry in the held set.
            if (pressed) {
                // insert reports false for a key already held, so the repeated presses of a key
                // kept down do not start the note again.
                if (state->heldKeyboardNotes.insert(key->code).second) playKeyNote(operations_, *note, true);
            } else {
                // The note-off is sent even if the key was not in the held set, as when the mode
                // was switched on while the key was down.
                state->heldKeyboardNotes.erase(key->code);
                playKeyNote(operations_, *note, false);
            }
            return;
        }
        if (pressed && state->inputLearn) {
            // Cleared under the lock that tested it, so one press is learned even when events
            // arrive together. Releases do not count and leave learning on.
            state->inputLearn = false;
            learned = true;
        }
    }
    if (learned) {
        // The learned press goes to the hub and stops there: it does not also run an action
        // already mapped to that trigger.
        operations_.hub.consumeLearnedTrigger(trigger);
        return;
    }

    const auto configuration = mapping_.configSnapshot();
    // The first mapping with an equal trigger wins; later ones for the same trigger have no
    // effect. The snapshot stays held because `mapping` points into it until the end of the
    // function.
    const auto mapping = std::find_if(configuration->mappings.begin(), configuration->mappings.end(),
                                      [&](const model::ControlMapping& m) { return m.trigger == trigger; });
    if (mapping == configuration->mappings.end()) return;
    const MappedAction action = mapping->action;

    if (std::holds_alternative<platform::MidiCCTrigger>(trigger)) {
        dispatch(action, 0);
    } else if (cycleActions.contains(action)) {
        // A cycle action moves on the press alone. Without this return the release would count too
        // and each push would move two places.
        if (!pressed) return;
        std::int32_t count = 0;
        {
            auto state = mapping_.lockState();
            // Counted per trigger, not per action, so two buttons mapped to the same action each
            // keep their own position. A new counter starts at 0 and the first press gives 1: over
            // three instruments, successive presses select positions 1, 2, 0, 1.
            std::int32_t& stored = state->pressCounters[trigger];
            // Adding as unsigned keeps the wrap defined: 2147483647 is followed by -2147483648,
            // where a signed addition would overflow. floorMod later brings the negative count
            // back into range.
            stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(stored) + 1u);
            count = stored;
        }
        dispatch(action, count);
    } else if (const auto hold = holdActions.find(action); hold != holdActions.end()) {
        // A hold action needs both edges; the release has to reach its stop action or what the
        // press started would go on.
        dispatch(pressed ? hold->second.first : hold->second.second, 0);
    } else if (pressed) {
        dispatch(action, 0);
    } else if (mapping->releaseAction) {
        // Reached only by a release of an action that is neither a cycle nor a hold; without a
        // releaseAction the release does nothing.
        dispatch(*mapping->releaseAction, 0);
    }
}

// Picks where an action runs. A forwarded action never enters runLocally, so it is not recorded
// into a macro.
void ControlSurface::dispatch(MappedAction action, std::int32_t value) {
    std::int32_t peerIndex = 0;
    {
        auto state = mapping_.lockState();
        peerIndex = state->cursoredPeerIndex;
    }
    if (peerIndex > 0 && peerForwardableActions.contains(action)) {
        const auto configuration = mapping_.configSnapshot();
        // Cursor 0 is this instance and cursor k is peers[k - 1]. The cursor can point past the
        // list, after peers were removed or a slot without a peer was selected; the action then
        // runs here.
        if (static_cast<std::size_t>(peerIndex) <= configuration->peers.size()) {
            const std::string address = configuration->peers[static_cast<std::size_t>(peerIndex) - 1].address;
            // The task owns a copy of the address and a shared pointer to this object, so neither
            // a new configuration nor the release of the last outside owner can pull them away
            // while it runs. The calling thread does not wait for the peer.
            mapping_.scope.launch(
                [self = shared_from_this(), address, action] { self->dispatchToPeer(address, action); });
            return;
        }
    }
    dispatchLocally(action, value);
}

// ---- local actions ------------------------------------------------------------------

void ControlSurface::dispatchLocally(MappedAction action, std::int32_t value) { runLocally(action, value, false); }

// Records the action if a macro is being recorded, then runs it. `replaying` is true for the steps
// of a stored macro: they are not recorded again and, as they skip dispatch, they run here even
// when a peer is cursored.
void ControlSurface::runLocally(MappedAction action, std::int32_t value, bool replaying) {
    if (!replaying) {
        auto state = mapping_.lockState();
        // The step is added before the action runs, whether or not the action then finds anything
        // to do. Arming and macro slots are left out because they end a recording: kept as steps,
        // they would act on the armed state during replay.
        if (auto* recording = std::get_if<MacroRecord>(&state->armState);
            recording && action != A::ArmMacroRecord && !isMacroSlot(action)) {
            MacroRecord next{recording->steps};
            next.steps.push_back(model::MacroStep{action, value});
            state->armState = std::move(next);
        }
    }

    // The runs of slots are tried one after another, and the first that holds the action handles
    // it. Whatever matches no run goes on to the switch below.
    if (const auto n = slotIn(action, A::SelectVoice0)) return handleVoiceSlot(*n);
    if (const auto n = slotIn(action, A::SelectInstrumentFromBankSlot0)) return handleInstrumentSlot(*n);
    if (const auto n = slotIn(action, A::SelectSequenceFromBankSlot0)) return handleSequenceSlot(*n);
    if (const auto n = slotIn(action, A::SelectPeerFromBankSlot0)) return handlePeerSlot(*n);
    if (const auto n = slotIn(action, A::SelectMixVoice0)) return handleMixVoiceSlot(*n);
    if (const auto n = slotIn(action, A::SelectMixFromBankSlot0)) return handleMixSlot(*n);
    if (const auto n = slotIn(action, A::SelectMacroFromBankSlot0)) {
        // A stored macro that selects a macro slot would replay itself without end.
        if (replaying) return;
        return handleMacroSlot(*n);
    }

    switch (action) {
        case A::CycleCursoredVoiceByCCValue:
        case A::CycleCursoredInstrumentByCCValue:
        case A::CycleCursoredSequenceByCCValue:
        case A::CycleCursoredPeerByCCValue:
        case A::CycleCursoredMixByCCValue:
        case A::CycleCursoredMixVoiceByCCValue: return cycleCursor(action, value);
        case A::ArmBankWrite: {
            {
                // armState holds one state at a time, so arming a bank write replaces a macro
                // recording in progress along with its steps. The inner scope ends the lock before
                // the cursors are notified.
                auto state = mapping_.lockState();
                state->armState = BankWrite{};
            }
            return mapping_.notifyCursors();
        }
        case A::ArmMacroRecord: {
            {
                auto state = mapping_.lockState();
                // A toggle: arming again while recording discards the steps. To keep them, a macro
                // slot has to be pressed instead.
                if (std::holds_alternative<MacroRecord>(state->armState))
                    state->armState = Idle{};
                else
                    state->armState = MacroRecord{};
            }
            return mapping_.notifyCursors();
        }
        case A::StartRecordingMix: return operations_.mixer.tap().startRecording();
        case A::StopRecordingMix: return operations_.mixer.tap().stopRecording();
        case A::SendMixToMixerVoice:
        case A::PlayMixOnMixerVoice:
        case A::StopPlayOnMixerVoice: {
            std::int32_t slot = 0;
            std::optional<std::string> mixId;
            {
                // Slot and mix are read under one lock so that they belong together, and the mix
                // store is called after it is released.
                auto state = mapping_.lockState();
                slot = state->cursoredMixVoiceIndex;
                mixId = state->mixBank.cursorId;
            }
            auto& mixes = stores_.mixes;
            if (action == A::SendMixToMixerVoice) {
                // With no mix cursored there is nothing to send, and the slot keeps what it has.
                if (mixId) mixes.assignMixAsVoice(slot, *mixId);
            } else {
                mixes.controlPlay(slot, action == A::PlayMixOnMixerVoice);
            }
            return;
        }
        case A::StartMicrophone: operations_.causeStartSamplingFromMicSideEffect({}); return;
        case A::StopMic: operations_.causeStopSamplingFromMicSideEffect({}); return;
        case A::CaptureSampleSustainStart: operations_.causeCaptureSampleSustainStartSideEffect({}); return;
        case A::CaptureSampleSustainEnd: operations_.causeCaptureSampleSustainEndSideEffect({}); return;
        case A::FinalizeSamplerInstrumentFromMic: operations_.causeSendMicSampleToCollectionSideEffect({}); return;
        // Pairs act through their press and release actions.
        case A::RecordOnCursoredVoiceWhileHolding:
        case A::RecordMixWhileHolding:
        case A::MicrophoneWhileHolding:
        case A::CaptureSustainWhileHolding: return;
        // Everything left over is tried as a voice action; actOnVoice ignores an action it does
        // not know, so an unhandled one ends quietly there.
        default: return actOnVoice(action);
    }
}

// Moves a cursor to a position, not by a distance: the value is folded into the number of choices.
// With five instruments, 7 selects position 2 and -1 selects position 4. The id is looked up in
// the store first, and the state lock is taken only to write the cursor.
void ControlSurface::cycleCursor(MappedAction action, std::int32_t value) {
    std::optional<std::string> id;
    if (action == A::CycleCursoredInstrumentByCCValue) {
        const auto members = stores_.collection.ensureLoaded();
        // An empty collection leaves the cursor alone and sends no notification; it also keeps
        // floorMod from dividing by zero. Sequences and mixes do the same below.
        if (members->empty()) return;
        id = nthKey(*members, floorMod(value, static_cast<std::int32_t>(members->size())));
    } else if (action == A::CycleCursoredSequenceByCCValue) {
        const auto sequences = stores_.sequences.ensureLoaded();
        if (sequences->empty()) return;
        id = nthKey(*sequences, floorMod(value, static_cast<std::int32_t>(sequences->size())));
    } else if (action == A::CycleCursoredMixByCCValue) {
        const auto mixes = stores_.mixes.fetchDescriptions();
        if (mixes.empty()) return;
        id = nthKey(mixes, floorMod(value, static_cast<std::int32_t>(mixes.size())));
    }
    // This instance is position 0 of the peer cycle.
    const std::int32_t peerCycle =
        action == A::CycleCursoredPeerByCCValue
            ? static_cast<std::int32_t>(std::min<std::size_t>(mapping_.configSnapshot()->peers.size(), 1u << 30)) + 1
            : 1;
    {
        // The peer count above is capped at 1 << 30 before 1 is added, so the sum still fits a
        // 32-bit integer.
        auto state = mapping_.lockState();
        switch (action) {
            case A::CycleCursoredVoiceByCCValue:
                state->cursoredVoiceIndex = floorMod(value, VoiceOverseer::VOICE_COUNT);
                break;
            case A::CycleCursoredMixVoiceByCCValue:
                state->cursoredMixVoiceIndex = floorMod(value, MixReporter::SLOT_COUNT);
                break;
            // With two peers the cycle has three positions: the values 0, 1, 2, 3 give this
            // instance, the first peer, the second peer and this instance again.
            case A::CycleCursoredPeerByCCValue: state->cursoredPeerIndex = floorMod(value, peerCycle); break;
            case A::CycleCursoredInstrumentByCCValue: state->instrumentBank.cursorId = id; break;
            case A::CycleCursoredSequenceByCCValue: state->sequenceBank.cursorId = id; break;
            // Only the mix cycle gets here: runLocally passes the six cycle actions, and the other
            // five have their own case.
            default: state->mixBank.cursorId = id; break;
        }
    }
    mapping_.notifyCursors();
}

// Runs an action on the cursored voice. The voice and both ids are copied under one lock, so a
// cursor moved meanwhile affects the next action, not this one.
void ControlSurface::actOnVoice(MappedAction action) {
    std::int32_t voice = 0;
    std::optional<std::string> instrumentId;
    std::optional<std::string> sequenceId;
    {
        auto state = mapping_.lockState();
        voice = state->cursoredVoiceIndex;
        instrumentId = state->instrumentBank.cursorId;
        sequenceId = state->sequenceBank.cursorId;
    }
    auto& voices = stores_.voices;
    switch (action) {
        case A::ToggleMuteCursoredVoice: return voices.toggleMuteOnVoice(voice);
        case A::ToggleGateLockCursoredVoice: return voices.toggleGateLockOnVoice(voice);
        case A::StartRecordingOnCursoredVoice: return operations_.voiceSequences.startRecordingOnVoice(voice);
        case A::StopRecordingOnCursoredVoice:
            return operations_.voiceSequences.stopRecordingOnVoice(voice, std::nullopt);
        case A::StopPlaybackOnCursoredVoice: return operations_.voiceSequences.stopSequenceOnVoice(voice);
        case A::TogglePassDirectlyToHoldOnCursoredVoice: return voices.togglePassDirectlyToHold(voice);
        case A::PlayCursoredSequenceOnVoice:
            // Without a cursored sequence the voice carries on as it was.
            if (sequenceId) operations_.voiceSequences.startSequenceOnVoice(voice, *sequenceId);
            return;
        case A::AssignCursoredInstrumentToVoice: {
            if (!instrumentId) return;
            const auto members = stores_.collection.ensureLoaded();
            // The cursor is only an id and may name an instrument that has left the collection;
            // the voice then keeps its instrument. `member` points into `members`, which must stay
            // in scope until the visit is over.
            const CollectionMemberDescription* member = members->find(*instrumentId);
            if (!member) return;
            std::visit(
                [&](const auto& kind) {
                    using Kind = std::decay_t<decltype(kind)>;
                    // A standard instrument is assigned by its diagram, the other two by their
                    // cache id. The last branch takes every kind not named before it, so a new
                    // kind needs a branch of its own or it is treated as a sampler.
                    if constexpr (std::is_same_v<Kind, CollectionMemberDescriptionKind::Standard>)
                        voices.assignStandardInstrumentToVoice(
                            voice, model::DiagramDescription{kind.id, kind.name, kind.diagram});
                    else if constexpr (std::is_same_v<Kind, CollectionMemberDescriptionKind::OneShot>)
                        voices.assignOneShotInstrumentToVoice(voice, kind.cacheId);
                    else
                        voices.assignSamplerInstrumentToVoice(voice, kind.cacheId);
                },
                *member);
            return;
        }
        case A::SendInstrumentAtVoiceToCollection: {
            const auto spec = voices.getInstrumentSpecForVoice(voice);
            if (!spec) return;
            // Only a standard instrument is added to the collection; for a one-shot or a sampler
            // the action does nothing.
            if (const auto* standard = std::get_if<model::StandardInstrumentSpec>(&*spec))
                stores_.collection.add(CollectionMemberDescriptionKind::Standard{
                    standard->diagram.id, standard->diagram.name, standard->diagram.node});
            return;
        }
        default: return;
    }
}

// ---- slots --------------------------------------------------------------------------

void ControlSurface::handleVoiceSlot(std::int32_t n) {
    // Selects voice n, or with a bank write armed copies an instrument onto it. The source cursor
    // is read under the same lock as the armed state, so both belong to the same moment.
    bool bankWrite = false;
    std::int32_t cursor = 0;
    {
        auto state = mapping_.lockState();
        bankWrite = std::holds_alternative<BankWrite>(state->armState);
        cursor = state->cursoredVoiceIndex;
        if (!bankWrite) state->cursoredVoiceIndex = n;
    }
    if (bankWrite) {
        // Copies the cursored voice's instrument onto voice n; the cursor stays.
        const auto spec = stores_.voices.getInstrumentSpecForVoice(cursor);
        // With no instrument to copy, the write stays armed and the next slot press can still use
        // it.
        if (!spec) return;
        auto& voices = stores_.voices;
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                // As in actOnVoice, the last branch takes whatever kind is left, here the
                // one-shot.
                if constexpr (std::is_same_v<Kind, model::StandardInstrumentSpec>)
                    voices.assignStandardInstrumentToVoice(n, kind.diagram);
                else if constexpr (std::is_same_v<Kind, model::SamplerInstrumentSpec>)
                    voices.assignSamplerInstrumentToVoice(n, kind);
                else
                    voices.assignOneShotInstrumentToVoice(n, kind);
            },
            *spec);
        // Disarmed only after the assignment, so one arming covers one copy.
        auto state = mapping_.lockState();
        state->armState = Idle{};
    }
    mapping_.notifyCursors();
}

// Selects the instrument stored in slot n, or with a bank write armed stores the cursored voice's
// instrument there. The early returns of the write leave it armed, because armState goes back to
// Idle only once the slot is filled.
void ControlSurface::handleInstrumentSlot(std::int32_t n) {
    std::int32_t cursor = 0;
    {
        auto state = mapping_.lockState();
        if (!std::holds_alternative<BankWrite>(state->armState)) {
            // An empty slot clears the instrument cursor.
            const model::InstrumentDescription* stored = state->instrumentBank.slots.find(slotKey(n));
            state->instrumentBank.cursorId = stored ? std::optional(model::idOf(*stored)) : std::nullopt;
            // -1 marks a plain selection for the test after the lock; a voice index is never
            // negative, as cycling and voice slots set it to 0 or above.
            cursor = -1;
        } else {
            cursor = state->cursoredVoiceIndex;
        }
    }
    if (cursor < 0) return mapping_.notifyCursors();

    const auto snapshots = stores_.voices.fetch();
    // The cursor is checked against the snapshots before it is used as an index.
    if (static_cast<std::size_t>(cursor) >= snapshots.size()) return;
    const VoiceSnapshot& snapshot = snapshots[static_cast<std::size_t>(cursor)];
    const std::string& cacheId = snapshot.instrumentCacheId;
    std::optional<model::InstrumentDescription> description;
    switch (snapshot.instrumentType) {
        case model::InstrumentType::SAMPLER:
        case model::InstrumentType::ONE_SHOT: {
            const bool sampler = snapshot.instrumentType == model::InstrumentType::SAMPLER;
            const auto record = stores_.collection.getCachedInstrument(cacheId, snapshot.instrumentType);
            const std::optional<std::string> stored = record ? nameOf(*record) : std::nullopt;
            // A missing record or one without a name still gives a usable slot: it keeps the cache
            // id and is labelled "Sampler" or "OneShot".
            const std::string name = stored.value_or(sampler ? "Sampler" : "OneShot");
            if (sampler)
                description = model::InstrumentDescriptionKind::Sampler{cacheId, name};
            else
                description = model::InstrumentDescriptionKind::OneShot{cacheId, name};
            break;
        }
        default: {
            const auto members = stores_.collection.ensureLoaded();
            // For a standard instrument the snapshot's cache id is looked up as a collection id. A
            // member found there that is of another kind is treated like a missing one, and the
            // recents are tried.
            const CollectionMemberDescription* member = members->find(cacheId);
            if (const auto* standard =
                    member ? std::get_if<CollectionMemberDescriptionKind::Standard>(member) : nullptr) {
                description =
                    model::InstrumentDescriptionKind::Standard{standard->id, standard->name, standard->diagram};
                break;
            }
            // Only in the recents: it joins the collection first. Neither (the
            // built-in default): nothing to store, the write stays armed.
            const auto recents = stores_.recents.ensureLoaded();
            const model::DiagramDescription* recent = recents->find(cacheId);
            if (!recent) return;
            // Copied out of the recents, then used both for the collection entry and for the slot,
            // so the two describe the same diagram.
            const model::DiagramDescription diagram = *recent;
            stores_.collection.addStandard(diagram);
            description = model::InstrumentDescriptionKind::Standard{diagram.id, diagram.name, diagram.node};
            break;
        }
    }
    {
        auto state = mapping_.lockState();
        // The lock was free during the lookups, so they held up no other event. Filling the slot
        // and disarming happen together, and no one sees a filled slot with the write still armed.
        state->instrumentBank.slots.insertOrAssign(slotKey(n), std::move(*description));
        state->armState = Idle{};
    }
    mapping_.notifyAndDebounceBanks();
}

// Selects or stores a sequence. The slot keeps a whole copy, not just the id, taken from the store
// when the write is made; later edits of the sequence do not change it.
void ControlSurface::handleSequenceSlot(std::int32_t n) {
    bool bankWrite = false;
    std::optional<std::string> cursor;
    {
        auto state = mapping_.lockState();
        bankWrite = std::holds_alternative<BankWrite>(state->armState);
        cursor = state->sequenceBank.cursorId;
        if (!bankWrite) {
            // An empty slot leaves the cursor where it is. A stored copy
            // selects its id even when the sequence has changed or gone since.
            const model::InMemorySequence* stored = state->sequenceBank.slots.find(slotKey(n));
            if (!stored) return;
            state->sequenceBank.cursorId = stored->id;
        }
    }
    // Past this point a bank write is armed. It needs a cursored sequence that still exists;
    // failing either, it stays armed and the slot keeps its content.
    if (!bankWrite) return mapping_.notifyCursors();
    if (!cursor) return;
    // Called for the loading alone, ahead of the lookup by id.
    stores_.sequences.ensureLoaded();
    std::optional<model::InMemorySequence> current = stores_.sequences.fetchById(*cursor);
    if (!current) return;
    {
        auto state = mapping_.lockState();
        state->sequenceBank.slots.insertOrAssign(slotKey(n), std::move(*current));
        state->armState = Idle{};
    }
    mapping_.notifyAndDebounceBanks();
}

// Selects or stores a mix. The slot holds only the mix's id, so no store has to be asked and both
// cases finish under one lock.
void ControlSurface::handleMixSlot(std::int32_t n) {
    bool stored = false;
    {
        auto state = mapping_.lockState();
        if (std::holds_alternative<BankWrite>(state->armState)) {
            // With no mix cursored the write stays armed and the slot is unchanged.
            if (!state->mixBank.cursorId) return;
            state->mixBank.slots.insertOrAssign(slotKey(n), *state->mixBank.cursorId);
            state->armState = Idle{};
            stored = true;
        } else {
            const std::string* held = state->mixBank.slots.find(slotKey(n));
            // An empty slot leaves the cursor where it is, unlike an empty instrument slot, which
            // clears it.
            if (!held) return;
            state->mixBank.cursorId = *held;
        }
    }
    // A changed slot takes the banks' notification, a moved cursor only the cursors' one.
    if (stored)
        mapping_.notifyAndDebounceBanks();
    else
        mapping_.notifyCursors();
}

// Moves the mix-voice cursor to n, or with a bank write armed assigns the cursored mix to that
// slot. A write without a cursored mix ends early, still armed and without a notification.
void ControlSurface::handleMixVoiceSlot(std::int32_t n) {
    bool bankWrite = false;
    std::optional<std::string> mixId;
    {
        auto state = mapping_.lockState();
        bankWrite = std::holds_alternative<BankWrite>(state->armState);
        mixId = state->mixBank.cursorId;
        if (!bankWrite) state->cursoredMixVoiceIndex = n;
    }
    if (bankWrite) {
        // Puts the cursored mix on slot n; the mix-voice cursor stays.
        if (!mixId) return;
        stores_.mixes.assignMixAsVoice(n, *mixId);
        // Taken again just to disarm: the assignment above runs without the state lock.
        auto state = mapping_.lockState();
        state->armState = Idle{};
    }
    mapping_.notifyCursors();
}

// Ends a recording by storing it in slot n, or replays what the slot holds. `replay` stays unset
// when a recording was stored; otherwise it holds the steps to run, possibly none.
void ControlSurface::handleMacroSlot(std::int32_t n) {
    std::optional<std::vector<model::MacroStep>> replay;
    {
        auto state = mapping_.lockState();
        if (auto* recording = std::get_if<MacroRecord>(&state->armState)) {
            // Replaces the slot's earlier macro, even when nothing was recorded. The steps can be
            // moved out because armState is overwritten before the lock ends.
            state->macroBank.insertOrAssign(slotKey(n), std::move(recording->steps));
        } else if (const auto* stored = state->macroBank.find(slotKey(n))) {
            // A copy, since the steps run after the lock is released: runLocally takes that lock
            // itself, and a step may change the state.
            replay = *stored;
        } else {
            // An empty slot gives an empty list, not an unset one, so it is not mistaken for a
            // recording just stored: the loop below runs nothing and the banks are not notified.
            replay.emplace();
        }
        // A pending bank write is dropped, without a push of its own.
        state->armState = Idle{};
    }
    if (!replay) return mapping_.notifyAndDebounceBanks();
    // Steps hold actions and values, not the items they once acted on: a step that toggles mute
    // acts on the voice cursored at replay, unless an earlier step selects another.
    for (const model::MacroStep& step : *replay) runLocally(step.action, step.ccValue, true);
}

void ControlSurface::handlePeerSlot(std::int32_t n) {
    {
        auto state = mapping_.lockState();
        // Selecting a peer drops whatever was armed, a macro recording with its steps included.
        state->armState = Idle{};
        // Shifted by one because 0 stands for this instance: slot 0 gives cursor 1, which dispatch
        // reads as peers[0]. The number of peers is not checked here but in dispatch, when an
        // action is sent.
        state->cursoredPeerIndex = n + 1;
    }
    mapping_.notifyCursors();
}

}  // namespace api
