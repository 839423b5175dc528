#include "reporters/ControlMappingReporter.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "platform/VantroLog.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "platform/PlatformSpecifics.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace reporters {

namespace {

using model::MappedAction;
using A = model::MappedAction;

// Remainder into 0..n-1 also for a negative value (a hand-edited macro step).
std::int32_t floorMod(std::int32_t value, std::int32_t n) {
    const std::int32_t r = value % n;
    return r < 0 ? r + n : r;
}

// The slot n of a run of eight actions starting at `first`, or nothing.
std::optional<std::int32_t> slotIn(MappedAction action, MappedAction first) {
    const int offset = static_cast<int>(action) - static_cast<int>(first);
    if (offset < 0 || offset >= ControlMappingReporter::SLOT_COUNT) return std::nullopt;
    return offset;
}

bool isMacroSlot(MappedAction action) { return slotIn(action, A::SelectMacroFromBankSlot0).has_value(); }

std::string slotKey(std::int32_t n) { return std::to_string(n); }

template <class Map>
auto nthKey(const Map& map, std::int32_t n) {
    return std::next(map.begin(), n)->first;
}

api::ArmStateSnapshot snapshotOf(const ControlMappingReporter::ArmState& state) {
    if (std::holds_alternative<ControlMappingReporter::BankWrite>(state)) return api::ArmStateSnapshot::BANK_WRITE;
    if (std::holds_alternative<ControlMappingReporter::MacroRecord>(state)) return api::ArmStateSnapshot::MACRO_RECORD;
    return api::ArmStateSnapshot::IDLE;
}

// Keyboard-as-MIDI notes play on every voice, like MIDI input, but leave the
// mixer recording's start mark alone.
void playKeyNote(std::int32_t note, bool on) {
    engine::AmpInterface amp(engine::Mixer::shared());
    if (on)
        amp.midiNoteOn(note);
    else
        amp.midiNoteOff(note);
    api::SocketManager::instance().notifyMidi({on, note});
}

std::optional<std::int32_t> noteOfKey(std::string_view code) {
    const auto& table = platform::PlatformSpecifics::instance().keyCodeToMidiNote;
    const auto found = table.find(code);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace

const std::set<MappedAction> ControlMappingReporter::cycleActions = {
    A::CycleCursoredVoiceByCCValue, A::CycleCursoredInstrumentByCCValue, A::CycleCursoredSequenceByCCValue,
    A::CycleCursoredPeerByCCValue, A::CycleCursoredMixByCCValue};

const std::map<MappedAction, ControlMappingReporter::HoldPair> ControlMappingReporter::holdActions = {
    {A::RecordOnCursoredVoiceWhileHolding, {A::StartRecordingOnCursoredVoice, A::StopRecordingOnCursoredVoice}},
    {A::RecordMixWhileHolding, {A::StartRecordingMix, A::StopRecordingMix}},
    {A::MicrophoneWhileHolding, {A::StartMicrophone, A::StopMic}},
    {A::CaptureSustainWhileHolding, {A::CaptureSampleSustainStart, A::CaptureSampleSustainEnd}}};

const std::set<MappedAction> ControlMappingReporter::peerForwardableActions = {
    A::ToggleMuteCursoredVoice,         A::ToggleGateLockCursoredVoice,     A::StartRecordingOnCursoredVoice,
    A::StopRecordingOnCursoredVoice,    A::StopPlaybackOnCursoredVoice,     A::AssignCursoredInstrumentToVoice,
    A::PlayCursoredSequenceOnVoice,     A::SendInstrumentAtVoiceToCollection, A::SendMixToMixerVoice,
    A::PlayMixOnMixerVoice,             A::StopPlayOnMixerVoice};

ControlMappingReporter::ControlMappingReporter(std::chrono::milliseconds saveDelay, platform::tasks::Scheduler* saves)
    : saveDelay_(saveDelay), followerClock_(saves) {
    makeStores(saves);
}

ControlMappingReporter::~ControlMappingReporter() { stopFollower(); }

ControlMappingReporter& ControlMappingReporter::shared() { return *sharedHandler(); }

std::shared_ptr<ControlMappingReporter> ControlMappingReporter::sharedHandler() {
    static const std::shared_ptr<ControlMappingReporter> reporter = std::make_shared<ControlMappingReporter>();
    return reporter;
}

void ControlMappingReporter::makeStores(platform::tasks::Scheduler* saves) {
    auto config = std::make_shared<ConfigStore>(std::string(CONFIG_FILE_NAME),
                                                [] { return model::ControlMappingConfiguration{}; }, saveDelay_, saves);
    config->setPublisher([](std::shared_ptr<const model::ControlMappingConfiguration> next) {
        auto& hub = api::SocketManager::instance();
        hub.controlMapping.set(std::move(next));
        hub.notify();
    });
    auto banks = std::make_shared<BanksStore>(std::string(BANKS_FILE_NAME), [] { return model::BankState{}; },
                                              saveDelay_, saves);
    banks->setPublisher([](std::shared_ptr<const model::BankState> next) {
        auto& hub = api::SocketManager::instance();
        hub.bankState.set(std::move(next));
        hub.notify();
    });
    std::lock_guard lock(mutex_);
    configStore_ = std::move(config);
    banksStore_ = std::move(banks);
}

std::shared_ptr<ControlMappingReporter::ConfigStore> ControlMappingReporter::configStore() {
    std::lock_guard lock(mutex_);
    return configStore_;
}

std::shared_ptr<ControlMappingReporter::BanksStore> ControlMappingReporter::banksStore() {
    std::lock_guard lock(mutex_);
    return banksStore_;
}

// ---- loading and the request operations ----------------------------------------

void ControlMappingReporter::ensureLoaded() {
    if (loaded_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard loading(loadMutex_);
        if (loaded_.load(std::memory_order_acquire)) return;
        const auto config = configStore()->ensureLoaded();
        const auto banks = banksStore()->ensureLoaded();
        {
            // Stored slots are taken as they are; the cursors stay unset.
            std::lock_guard lock(mutex_);
            state_.instrumentBank.slots = banks->instrumentBank;
            state_.sequenceBank.slots = banks->sequenceBank;
            state_.mixBank.slots = banks->mixBank;
            state_.macroBank = banks->macroBank;
        }
        // A stored master is followed again before anyone sees the state
        // loaded, so a subscription arriving meanwhile comes after it and wins.
        if (config->masterAddress) followMaster(*config->masterAddress);
        loaded_.store(true, std::memory_order_release);
    }
}

std::shared_ptr<const model::ControlMappingConfiguration> ControlMappingReporter::config() {
    ensureLoaded();
    return configStore()->snapshot();
}

void ControlMappingReporter::setConfig(const model::ControlMappingConfiguration& next) {
    ensureLoaded();
    std::vector<model::PeerConfig> newPeers;
    // Peers are new against the configuration this change replaces, read in
    // the same step; the master is only ever set by a subscription.
    configStore()->update([&](const model::ControlMappingConfiguration& current) {
        newPeers.clear();
        for (const model::PeerConfig& peer : next.peers) {
            const bool known = std::any_of(current.peers.begin(), current.peers.end(),
                                           [&](const model::PeerConfig& old) { return old.address == peer.address; });
            if (!known) newPeers.push_back(peer);
        }
        return model::ControlMappingConfiguration{next.mappings, next.peers, current.masterAddress};
    });
    if (!newPeers.empty()) subscribeNewPeers(newPeers);
}

void ControlMappingReporter::setKeyboardAsMidi(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        state_.keyboardAsMidi = enabled;
        if (!enabled) {
            // A key held now would leave its note sounding for good: its
            // release no longer reaches the note road.
            for (const std::string& code : state_.heldKeyboardNotes)
                if (const auto note = noteOfKey(code)) playKeyNote(*note, false);
            state_.heldKeyboardNotes.clear();
            state_.guidanceMessage.reset();
        }
    }
    if (!enabled) notifyCursors();
    notifyCursors();
}

void ControlMappingReporter::startInputLearn() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    state_.inputLearn = true;
}

void ControlMappingReporter::stopInputLearn() {
    std::lock_guard lock(mutex_);
    state_.inputLearn = false;
}

// ---- publishing -------------------------------------------------------------------

model::CursorState ControlMappingReporter::cursorState() {
    std::lock_guard lock(mutex_);
    return model::CursorState{state_.cursoredVoiceIndex,    state_.instrumentBank.cursorId,
                            state_.sequenceBank.cursorId, state_.cursoredPeerIndex,
                            snapshotOf(state_.armState),  state_.cursoredMixVoiceIndex,
                            state_.mixBank.cursorId,      state_.keyboardAsMidi,
                            state_.guidanceMessage};
}

model::BankState ControlMappingReporter::bankSnapshot() {
    std::lock_guard lock(mutex_);
    return model::BankState{state_.instrumentBank.slots, state_.sequenceBank.slots, state_.mixBank.slots,
                          state_.macroBank};
}

void ControlMappingReporter::notifyCursors() {
    std::lock_guard publishing(publishMutex_);
    auto& hub = api::SocketManager::instance();
    hub.cursorState.set(cursorState());
    hub.notify();
}

void ControlMappingReporter::notifyAndDebounceBanks() {
    notifyCursors();
    // The snapshot is taken inside the store's change, so the published and
    // saved banks keep the order of the changes.
    banksStore()->update([this](const model::BankState&) { return bankSnapshot(); });
}

// ---- events -----------------------------------------------------------------------

void ControlMappingReporter::receiveHardwareEvent(const platform::HardwareTrigger& trigger, int, bool pressed) {
    receiveHardwareEvent(trigger, pressed);
}

void ControlMappingReporter::receiveHardwareEvent(const platform::HardwareTrigger& trigger, bool pressed) {
    ensureLoaded();
    bool learned = false;
    {
        std::lock_guard lock(mutex_);
        const auto* key = std::get_if<platform::KeyboardKeyTrigger>(&trigger);
        if (state_.keyboardAsMidi && key) {
            const auto note = noteOfKey(key->code);
            if (!note) return;
            // Under the lock, so switching the mode off cannot slip between a
            // key's note-on and its entry in the held set.
            if (pressed) {
                if (state_.heldKeyboardNotes.insert(key->code).second) playKeyNote(*note, true);
            } else {
                state_.heldKeyboardNotes.erase(key->code);
                playKeyNote(*note, false);
            }
            return;
        }
        if (pressed && state_.inputLearn) {
            state_.inputLearn = false;
            learned = true;
        }
    }
    if (learned) {
        api::SocketManager::instance().consumeLearnedTrigger(trigger);
        return;
    }

    const auto configuration = configStore()->snapshot();
    const auto mapping = std::find_if(configuration->mappings.begin(), configuration->mappings.end(),
                                      [&](const model::ControlMapping& m) { return m.trigger == trigger; });
    if (mapping == configuration->mappings.end()) return;
    const MappedAction action = mapping->action;

    if (std::holds_alternative<platform::MidiCCTrigger>(trigger)) {
        dispatch(action, 0);
    } else if (cycleActions.contains(action)) {
        if (!pressed) return;
        std::int32_t count = 0;
        {
            std::lock_guard lock(mutex_);
            std::int32_t& stored = state_.pressCounters[trigger];
            stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(stored) + 1u);
            count = stored;
        }
        dispatch(action, count);
    } else if (const auto hold = holdActions.find(action); hold != holdActions.end()) {
        dispatch(pressed ? hold->second.first : hold->second.second, 0);
    } else if (pressed) {
        dispatch(action, 0);
    } else if (mapping->releaseAction) {
        dispatch(*mapping->releaseAction, 0);
    }
}

void ControlMappingReporter::dispatch(MappedAction action, std::int32_t value) {
    std::int32_t peerIndex = 0;
    {
        std::lock_guard lock(mutex_);
        peerIndex = state_.cursoredPeerIndex;
    }
    if (peerIndex > 0 && peerForwardableActions.contains(action)) {
        const auto configuration = configStore()->snapshot();
        if (static_cast<std::size_t>(peerIndex) <= configuration->peers.size()) {
            const std::string address = configuration->peers[static_cast<std::size_t>(peerIndex) - 1].address;
            scope.launch([this, address, action] { dispatchToPeer(address, action); });
            return;
        }
    }
    dispatchLocally(action, value);
}

// ---- local actions ------------------------------------------------------------------

void ControlMappingReporter::dispatchLocally(MappedAction action, std::int32_t value) {
    runLocally(action, value, false);
}

void ControlMappingReporter::runLocally(MappedAction action, std::int32_t value, bool replaying) {
    if (!replaying) {
        std::lock_guard lock(mutex_);
        if (auto* recording = std::get_if<MacroRecord>(&state_.armState);
            recording && action != A::ArmMacroRecord && !isMacroSlot(action)) {
            MacroRecord next{recording->steps};
            next.steps.push_back(model::MacroStep{action, value});
            state_.armState = std::move(next);
        }
    }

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
        case A::CycleCursoredMixVoiceByCCValue:
            return cycleCursor(action, value);
        case A::ArmBankWrite: {
            {
                std::lock_guard lock(mutex_);
                state_.armState = BankWrite{};
            }
            return notifyCursors();
        }
        case A::ArmMacroRecord: {
            {
                std::lock_guard lock(mutex_);
                if (std::holds_alternative<MacroRecord>(state_.armState))
                    state_.armState = Idle{};
                else
                    state_.armState = MacroRecord{};
            }
            return notifyCursors();
        }
        case A::StartRecordingMix:
            return engine::Mixer::shared().tap().startRecording();
        case A::StopRecordingMix:
            return engine::Mixer::shared().tap().stopRecording();
        case A::SendMixToMixerVoice:
        case A::PlayMixOnMixerVoice:
        case A::StopPlayOnMixerVoice: {
            std::int32_t slot = 0;
            std::optional<std::string> mixId;
            {
                std::lock_guard lock(mutex_);
                slot = state_.cursoredMixVoiceIndex;
                mixId = state_.mixBank.cursorId;
            }
            auto& mixes = MixReporter::shared();
            if (action == A::SendMixToMixerVoice) {
                if (mixId) mixes.assignMixAsVoice(slot, *mixId);
            } else {
                mixes.controlPlay(slot, action == A::PlayMixOnMixerVoice);
            }
            return;
        }
        case A::StartMicrophone:
            api::SideEffectCreator::instance().causeStartSamplingFromMicSideEffect({});
            return;
        case A::StopMic:
            api::SideEffectCreator::instance().causeStopSamplingFromMicSideEffect({});
            return;
        case A::CaptureSampleSustainStart:
            api::SideEffectCreator::instance().causeCaptureSampleSustainStartSideEffect({});
            return;
        case A::CaptureSampleSustainEnd:
            api::SideEffectCreator::instance().causeCaptureSampleSustainEndSideEffect({});
            return;
        case A::FinalizeSamplerInstrumentFromMic:
            api::SideEffectCreator::instance().causeSendMicSampleToCollectionSideEffect({});
            return;
        // Pairs act through their press and release actions.
        case A::RecordOnCursoredVoiceWhileHolding:
        case A::RecordMixWhileHolding:
        case A::MicrophoneWhileHolding:
        case A::CaptureSustainWhileHolding:
            return;
        default:
            return actOnVoice(action);
    }
}

void ControlMappingReporter::cycleCursor(MappedAction action, std::int32_t value) {
    std::optional<std::string> id;
    if (action == A::CycleCursoredInstrumentByCCValue) {
        const auto members = CollectionReporter::shared().ensureLoaded();
        if (members->empty()) return;
        id = nthKey(*members, floorMod(value, static_cast<std::int32_t>(members->size())));
    } else if (action == A::CycleCursoredSequenceByCCValue) {
        const auto sequences = SequencesReporter::shared().ensureLoaded();
        if (sequences->empty()) return;
        id = nthKey(*sequences, floorMod(value, static_cast<std::int32_t>(sequences->size())));
    } else if (action == A::CycleCursoredMixByCCValue) {
        const auto mixes = MixReporter::shared().fetchDescriptions();
        if (mixes.empty()) return;
        id = nthKey(mixes, floorMod(value, static_cast<std::int32_t>(mixes.size())));
    }
    // This instance is position 0 of the peer cycle.
    const std::int32_t peerCycle =
        action == A::CycleCursoredPeerByCCValue
            ? static_cast<std::int32_t>(std::min<std::size_t>(configStore()->snapshot()->peers.size(), 1u << 30)) + 1
            : 1;
    {
        std::lock_guard lock(mutex_);
        switch (action) {
            case A::CycleCursoredVoiceByCCValue:
                state_.cursoredVoiceIndex = floorMod(value, VoiceOverseer::VOICE_COUNT);
                break;
            case A::CycleCursoredMixVoiceByCCValue:
                state_.cursoredMixVoiceIndex = floorMod(value, MixReporter::SLOT_COUNT);
                break;
            case A::CycleCursoredPeerByCCValue:
                state_.cursoredPeerIndex = floorMod(value, peerCycle);
                break;
            case A::CycleCursoredInstrumentByCCValue:
                state_.instrumentBank.cursorId = id;
                break;
            case A::CycleCursoredSequenceByCCValue:
                state_.sequenceBank.cursorId = id;
                break;
            default:
                state_.mixBank.cursorId = id;
                break;
        }
    }
    notifyCursors();
}

void ControlMappingReporter::actOnVoice(MappedAction action) {
    std::int32_t voice = 0;
    std::optional<std::string> instrumentId;
    std::optional<std::string> sequenceId;
    {
        std::lock_guard lock(mutex_);
        voice = state_.cursoredVoiceIndex;
        instrumentId = state_.instrumentBank.cursorId;
        sequenceId = state_.sequenceBank.cursorId;
    }
    auto& voices = VoiceOverseer::shared();
    switch (action) {
        case A::ToggleMuteCursoredVoice:
            return voices.toggleMuteOnVoice(voice);
        case A::ToggleGateLockCursoredVoice:
            return voices.toggleGateLockOnVoice(voice);
        case A::StartRecordingOnCursoredVoice:
            api::SideEffectCreator::instance().causeRecordingControlSideEffect({.start = true, .voiceIndex = voice});
            return;
        case A::StopRecordingOnCursoredVoice:
            api::SideEffectCreator::instance().causeRecordingControlSideEffect({.start = false, .voiceIndex = voice});
            return;
        case A::StopPlaybackOnCursoredVoice:
            api::SideEffectCreator::instance().causeStopPlaybackSideEffect({.voiceIndex = voice});
            return;
        case A::TogglePassDirectlyToHoldOnCursoredVoice:
            return voices.togglePassDirectlyToHold(voice);
        case A::PlayCursoredSequenceOnVoice:
            if (sequenceId)
                api::SideEffectCreator::instance().causePlaySequenceSideEffect(
                    {.sequenceId = *sequenceId, .voiceIndex = voice});
            return;
        case A::AssignCursoredInstrumentToVoice: {
            if (!instrumentId) return;
            const auto members = CollectionReporter::shared().ensureLoaded();
            const CollectionMemberDescription* member = members->find(*instrumentId);
            if (!member) return;
            std::visit(
                [&](const auto& kind) {
                    using Kind = std::decay_t<decltype(kind)>;
                    if constexpr (std::is_same_v<Kind, CollectionMemberDescriptionKind::Standard>)
                        voices.assignStandardInstrumentToVoice(voice, model::DiagramDescription{kind.id, kind.name, kind.diagram});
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
            if (const auto* standard = std::get_if<model::StandardInstrumentSpec>(&*spec))
                CollectionReporter::shared().add(CollectionMemberDescriptionKind::Standard{
                    standard->diagram.id, standard->diagram.name, standard->diagram.node});
            return;
        }
        default:
            return;
    }
}

// ---- slots --------------------------------------------------------------------------

void ControlMappingReporter::handleVoiceSlot(std::int32_t n) {
    bool bankWrite = false;
    std::int32_t cursor = 0;
    {
        std::lock_guard lock(mutex_);
        bankWrite = std::holds_alternative<BankWrite>(state_.armState);
        cursor = state_.cursoredVoiceIndex;
        if (!bankWrite) state_.cursoredVoiceIndex = n;
    }
    if (bankWrite) {
        // Copies the cursored voice's instrument onto voice n; the cursor stays.
        const auto spec = VoiceOverseer::shared().getInstrumentSpecForVoice(cursor);
        if (!spec) return;
        auto& voices = VoiceOverseer::shared();
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, model::StandardInstrumentSpec>)
                    voices.assignStandardInstrumentToVoice(n, kind.diagram);
                else if constexpr (std::is_same_v<Kind, model::SamplerInstrumentSpec>)
                    voices.assignSamplerInstrumentToVoice(n, kind);
                else
                    voices.assignOneShotInstrumentToVoice(n, kind);
            },
            *spec);
        std::lock_guard lock(mutex_);
        state_.armState = Idle{};
    }
    notifyCursors();
}

void ControlMappingReporter::handleInstrumentSlot(std::int32_t n) {
    std::int32_t cursor = 0;
    {
        std::lock_guard lock(mutex_);
        if (!std::holds_alternative<BankWrite>(state_.armState)) {
            // An empty slot clears the instrument cursor.
            const model::InstrumentDescription* stored = state_.instrumentBank.slots.find(slotKey(n));
            state_.instrumentBank.cursorId = stored ? std::optional(api::idOf(*stored)) : std::nullopt;
            cursor = -1;
        } else {
            cursor = state_.cursoredVoiceIndex;
        }
    }
    if (cursor < 0) return notifyCursors();

    const auto snapshots = VoiceOverseer::shared().fetch();
    if (static_cast<std::size_t>(cursor) >= snapshots.size()) return;
    const VoiceSnapshot& snapshot = snapshots[static_cast<std::size_t>(cursor)];
    const std::string& cacheId = snapshot.instrumentCacheId;
    std::optional<model::InstrumentDescription> description;
    switch (snapshot.instrumentType) {
        case InstrumentType::SAMPLER:
        case InstrumentType::ONE_SHOT: {
            const bool sampler = snapshot.instrumentType == InstrumentType::SAMPLER;
            const auto record = CollectionReporter::shared().getCachedInstrument(cacheId, snapshot.instrumentType);
            const std::optional<std::string> stored = record ? nameOf(*record) : std::nullopt;
            const std::string name = stored.value_or(sampler ? "Sampler" : "OneShot");
            if (sampler)
                description = model::InstrumentDescriptionKind::Sampler{cacheId, name};
            else
                description = model::InstrumentDescriptionKind::OneShot{cacheId, name};
            break;
        }
        default: {
            const auto members = CollectionReporter::shared().ensureLoaded();
            const CollectionMemberDescription* member = members->find(cacheId);
            if (const auto* standard = member ? std::get_if<CollectionMemberDescriptionKind::Standard>(member) : nullptr) {
                description = model::InstrumentDescriptionKind::Standard{standard->id, standard->name, standard->diagram};
                break;
            }
            // Only in the recents: it joins the collection first. Neither (the
            // built-in default): nothing to store, the write stays armed.
            const auto recents = LastTenReporter::shared().ensureLoaded();
            const model::DiagramDescription* recent = recents->find(cacheId);
            if (!recent) return;
            const model::DiagramDescription diagram = *recent;
            CollectionReporter::shared().addStandard(diagram);
            description = model::InstrumentDescriptionKind::Standard{diagram.id, diagram.name, diagram.node};
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        state_.instrumentBank.slots.insertOrAssign(slotKey(n), std::move(*description));
        state_.armState = Idle{};
    }
    notifyAndDebounceBanks();
}

void ControlMappingReporter::handleSequenceSlot(std::int32_t n) {
    bool bankWrite = false;
    std::optional<std::string> cursor;
    {
        std::lock_guard lock(mutex_);
        bankWrite = std::holds_alternative<BankWrite>(state_.armState);
        cursor = state_.sequenceBank.cursorId;
        if (!bankWrite) {
            // An empty slot leaves the cursor where it is. A stored copy
            // selects its id even when the sequence has changed or gone since.
            const api::InMemorySequence* stored = state_.sequenceBank.slots.find(slotKey(n));
            if (!stored) return;
            state_.sequenceBank.cursorId = stored->id;
        }
    }
    if (!bankWrite) return notifyCursors();
    if (!cursor) return;
    SequencesReporter::shared().ensureLoaded();
    std::optional<api::InMemorySequence> current = SequencesReporter::shared().fetchById(*cursor);
    if (!current) return;
    {
        std::lock_guard lock(mutex_);
        state_.sequenceBank.slots.insertOrAssign(slotKey(n), std::move(*current));
        state_.armState = Idle{};
    }
    notifyAndDebounceBanks();
}

void ControlMappingReporter::handleMixSlot(std::int32_t n) {
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<BankWrite>(state_.armState)) {
            if (!state_.mixBank.cursorId) return;
            state_.mixBank.slots.insertOrAssign(slotKey(n), *state_.mixBank.cursorId);
            state_.armState = Idle{};
            stored = true;
        } else {
            const std::string* held = state_.mixBank.slots.find(slotKey(n));
            if (!held) return;
            state_.mixBank.cursorId = *held;
        }
    }
    if (stored)
        notifyAndDebounceBanks();
    else
        notifyCursors();
}

void ControlMappingReporter::handleMixVoiceSlot(std::int32_t n) {
    bool bankWrite = false;
    std::optional<std::string> mixId;
    {
        std::lock_guard lock(mutex_);
        bankWrite = std::holds_alternative<BankWrite>(state_.armState);
        mixId = state_.mixBank.cursorId;
        if (!bankWrite) state_.cursoredMixVoiceIndex = n;
    }
    if (bankWrite) {
        // Puts the cursored mix on slot n; the mix-voice cursor stays.
        if (!mixId) return;
        MixReporter::shared().assignMixAsVoice(n, *mixId);
        std::lock_guard lock(mutex_);
        state_.armState = Idle{};
    }
    notifyCursors();
}

void ControlMappingReporter::handleMacroSlot(std::int32_t n) {
    std::optional<std::vector<model::MacroStep>> replay;
    {
        std::lock_guard lock(mutex_);
        if (auto* recording = std::get_if<MacroRecord>(&state_.armState)) {
            state_.macroBank.insertOrAssign(slotKey(n), std::move(recording->steps));
        } else if (const auto* stored = state_.macroBank.find(slotKey(n))) {
            replay = *stored;
        } else {
            replay.emplace();
        }
        // A pending bank write is dropped, without a push of its own.
        state_.armState = Idle{};
    }
    if (!replay) return notifyAndDebounceBanks();
    for (const model::MacroStep& step : *replay) runLocally(step.action, step.ccValue, true);
}

void ControlMappingReporter::handlePeerSlot(std::int32_t n) {
    {
        std::lock_guard lock(mutex_);
        state_.armState = Idle{};
        state_.cursoredPeerIndex = n + 1;
    }
    notifyCursors();
}

// ---- peers ----------------------------------------------------------------------------

void ControlMappingReporter::startPeerHostSubscription(const std::string& masterAddress) {
    ensureLoaded();
    followMaster(masterAddress);
}

// ---- tests ------------------------------------------------------------------------------

void ControlMappingReporter::flush() {
    configStore()->flush();
    banksStore()->flush();
}

void ControlMappingReporter::restart(platform::tasks::Scheduler* saves) {
    std::lock_guard loading(loadMutex_);
    stopFollower();
    // A task still running would log into the old storage root and read the old clock.
    scope.cancelAllAndWait();
    followerClock_.store(saves);
    const auto oldConfig = configStore();
    const auto oldBanks = banksStore();
    makeStores(saves);
    {
        std::lock_guard lock(mutex_);
        state_ = State{};
    }
    loaded_.store(false, std::memory_order_release);
    oldConfig->flush();
    oldBanks->flush();
}

}  // namespace reporters
