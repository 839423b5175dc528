/*
 * Keeps the eight mixer voices and their stored snapshots in step. A change runs inside a store
 * update: it alters the mixer voice, then builds a new snapshot map from what the voice reports,
 * and the store publishes and saves that map. Clients are shown a list derived from the map, with
 * defaults for voices never stored and running sequences merged in. At start the path is reversed,
 * and stored snapshots become the setups for the mixer's voices. Diagrams, active sequences and
 * the instrument lookup live outside the store, behind locks of their own.
 */
#include "reporters/VoiceOverseer.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/TypeName.hpp"

namespace reporters {

using engine::VoiceState;

namespace {

std::string keyOf(std::int32_t voiceIndex) { return std::to_string(voiceIndex); }

// The voice a snapshot key names: exactly "0" to "7"; any other key names none.
std::optional<std::int32_t> voiceOfKey(std::string_view key) {
    // One character is required, so "7" names voice 7, while "8", "07" and an empty key name none.
    if (key.size() != 1 || key[0] < '0' || key[0] >= '0' + VoiceOverseer::VOICE_COUNT) return std::nullopt;
    return key[0] - '0';
}

// No recording or sequence outlives the process, and none is shown as the
// voice's state: clients see a running sequence through activeSequenceId.
VoiceState settled(VoiceState state) {
    // MUTED rather than ACTIVE, so a voice that was recording does not start sounding after a
    // restart.
    return state == VoiceState::RECORDING || state == VoiceState::PLAYING_SEQUENCE ? VoiceState::MUTED : state;
}

bool isTransient(std::string_view cacheId) { return cacheId.starts_with(VoiceOverseer::TRANSIENT_PREFIX); }

// Transient instruments live only in memory and are gone after a restart, so
// the file does not name them.
VoiceOverseer::SnapshotMap withoutTransientNames(const VoiceOverseer::SnapshotMap& snapshots) {
    VoiceOverseer::SnapshotMap stored;
    stored.reserve(snapshots.size());
    for (const auto& [key, snapshot] : snapshots) {
        // The reference is to the entry in the new map, so clearing the name leaves the live
        // snapshots alone.
        VoiceSnapshot& kept = stored.insertOrAssign(key, snapshot);
        // The id stays in the file; only the name is dropped.
        if (isTransient(kept.instrumentCacheId)) kept.instrumentName.reset();
    }
    return stored;
}

// A copy of `snapshots` in which the voice's stored snapshot, if any, is edited.
template <class Edit>
VoiceOverseer::SnapshotMap withEdited(const VoiceOverseer::SnapshotMap& snapshots, std::int32_t voiceIndex, Edit edit) {
    VoiceOverseer::SnapshotMap next = snapshots;
    // A voice without a snapshot is skipped: an edit does not create one.
    if (VoiceSnapshot* snapshot = next.find(keyOf(voiceIndex))) edit(*snapshot);
    return next;
}

std::optional<std::string> sequenceOf(const VoiceOverseer::ActiveSequences& sequences, std::int32_t voiceIndex) {
    if (const std::string* id = sequences.find(voiceIndex)) return *id;
    return std::nullopt;
}

}  // namespace

// Opens no file and touches no mixer yet; both are reached through later calls.
VoiceOverseer::VoiceOverseer(CentralSerializer files, MixerAccess mixer, VoiceLibrary library,
                             std::chrono::milliseconds saveDelay, platform::tasks::Scheduler* saves)
    : mixer_(std::move(mixer)),
      library_(library),
      store_(
          std::move(files), std::string(FILE_NAME), [] { return SnapshotMap{}; }, saveDelay, saves) {
    // Shapes what is written to the file, while the map in memory keeps the transient names for
    // clients.
    store_.setSaveShaper(
        [](const SnapshotMap& snapshots) { return codec::json::encode(withoutTransientNames(snapshots)); });
}

// What a voice never stored is shown as: all on the saw, with voice 0 active and voices 1 to 7
// muted.
VoiceSnapshot VoiceOverseer::defaultSnapshot(std::int32_t voiceIndex) {
    VoiceSnapshot snapshot;
    snapshot.voiceIndex = voiceIndex;
    snapshot.voiceState = voiceIndex == 0 ? VoiceState::ACTIVE : VoiceState::MUTED;
    snapshot.instrumentCacheId = std::string(DEFAULT_SAW_ID);
    snapshot.instrumentType = model::InstrumentType::STANDARD;
    snapshot.instrumentName = "Saw";
    return snapshot;
}

// Guards the direct indexing into the mixer and diagrams_; valid indexes are 0 to 7.
void VoiceOverseer::checkVoiceIndex(std::int32_t voiceIndex) {
    if (voiceIndex < 0 || voiceIndex >= VOICE_COUNT) throw std::out_of_range("no voice " + std::to_string(voiceIndex));
}

std::shared_ptr<const VoiceOverseer::SnapshotMap> VoiceOverseer::ensureLoaded() { return store_.ensureLoaded(); }

VoiceOverseer::SnapshotList VoiceOverseer::fetch() { return listOf(*ensureLoaded()); }

// Gives eight entries in voice order, whatever the map holds. Other keys in the map are left out.
VoiceOverseer::SnapshotList VoiceOverseer::listOf(const SnapshotMap& snapshots) const {
    // Taken once, so all entries show the sequences of the same moment.
    const std::shared_ptr<const ActiveSequences> sequences = activeSequences();
    SnapshotList list;
    list.reserve(VOICE_COUNT);
    for (std::int32_t i = 0; i < VOICE_COUNT; ++i) {
        const VoiceSnapshot* stored = snapshots.find(keyOf(i));
        if (stored == nullptr) {
            list.push_back(defaultSnapshot(i));
            continue;
        }
        VoiceSnapshot& shown = list.emplace_back(*stored);
        shown.voiceState = settled(stored->voiceState);
        // Replaces the stored id, which may name a sequence that has ended since the snapshot was
        // made.
        shown.activeSequenceId = sequenceOf(*sequences, i);
    }
    return list;
}

// Records the sequence running on a voice, or clears it when none is given. Nothing is published
// here; clients see it in the next list that is built.
void VoiceOverseer::setActiveSequence(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId) {
    // Holds off other writers from the copy to the store below; without it, two of them could
    // start from the same map and one change would be lost.
    std::lock_guard lock(activeSequencesMutex_);
    ActiveSequences next = *activeSequences_.load();
    if (sequenceId) {
        next.insertOrAssign(voiceIndex, *sequenceId);
    } else if (!next.erase(voiceIndex)) {
        // Nothing was recorded for the voice, so the current map stays in place.
        return;
    }
    activeSequences_.store(std::make_shared<const ActiveSequences>(std::move(next)));
}

void VoiceOverseer::setInstrumentLookup(InstrumentLookup lookup) {
    std::lock_guard lock(lookupMutex_);
    lookup_ = std::move(lookup);
}

// Returns a copy, so the lookup itself runs outside the lock and may take its time.
VoiceOverseer::InstrumentLookup VoiceOverseer::instrumentLookup() const {
    std::lock_guard lock(lookupMutex_);
    return lookup_;
}

// Turns the stored snapshots into a starting setup for each voice. A stored voice gets an
// instrument in every case, if need be the default saw.
std::array<engine::VoiceSetup, VoiceOverseer::VOICE_COUNT> VoiceOverseer::restoreSetups() {
    const std::shared_ptr<const SnapshotMap> stored = ensureLoaded();
    const InstrumentLookup lookup = instrumentLookup();
    std::array<engine::VoiceSetup, VOICE_COUNT> setups;
    for (std::int32_t i = 0; i < VOICE_COUNT; ++i) {
        engine::VoiceSetup& setup = setups[static_cast<std::size_t>(i)];
        const VoiceSnapshot* snapshot = stored->find(keyOf(i));
        if (snapshot == nullptr) {
            setup = engine::VoiceSetup::withoutSnapshot(i);
            continue;
        }
        // A file written while a voice was recording or playing a sequence restores it muted.
        setup.state = settled(snapshot->voiceState);
        setup.pan = snapshot->panBias;
        setup.gain = snapshot->gain;
        setup.voiceEffect = snapshot->voiceEffect;
        if (lookup) {
            // A cache that cannot answer leaves the voice on the default saw
            // rather than the process without its mixer.
            try {
                setup.instrument = lookup(snapshot->instrumentCacheId, snapshot->instrumentType);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[VANTRO] voice %d restores the default saw: %s\n", i,
                             platform::messageOf(e).c_str());
            }
        }
        // Covers three cases: no lookup set, a lookup that found nothing and one that threw.
        if (!setup.instrument) setup.instrument = engine::defaultSawInstrument();
    }
    return setups;
}

// The mixer is changed inside the store's update, so `change` sees the map it is about to replace
// together with the voices that map describes.
void VoiceOverseer::updateSnapshots(const std::function<SnapshotMap(const SnapshotMap&, engine::Mixer&)>& change) {
    store_.update([&](const SnapshotMap& current) { return change(current, mixer_()); });
}

// Like updateSnapshots, but `change` may decline by returning no value; the result tells whether
// it gave a new map.
bool VoiceOverseer::updateSnapshotsIf(
    const std::function<std::optional<SnapshotMap>(const SnapshotMap&, engine::Mixer&)>& change) {
    bool changed = false;
    store_.updateIf([&](const SnapshotMap& current) {
        std::optional<SnapshotMap> next = change(current, mixer_());
        changed = next.has_value();
        return next;
    });
    return changed;
}

// Copies the snapshots with the pans the mixer has now. An entry whose key names no voice is kept
// with its pan unchanged, since it must not be used to index the mixer.
VoiceOverseer::SnapshotMap VoiceOverseer::withPanBiases(const SnapshotMap& snapshots, const engine::Mixer& mixer) {
    SnapshotMap next;
    next.reserve(snapshots.size());
    for (const auto& [key, snapshot] : snapshots) {
        VoiceSnapshot& kept = next.insertOrAssign(key, snapshot);
        if (const std::optional<std::int32_t> voice = voiceOfKey(key)) kept.panBias = mixer.voice(*voice).pan();
    }
    return next;
}

void VoiceOverseer::syncPanBiases() {
    updateSnapshots([](const SnapshotMap& current, engine::Mixer& mixer) { return withPanBiases(current, mixer); });
}

// Moves the voice in the mixer alone; the snapshots follow when syncPanBiases or another change
// reads the pans back. A series of moves thus causes no publishing or saving by itself.
void VoiceOverseer::setVoicePan(std::int32_t voiceIndex, float pan) {
    checkVoiceIndex(voiceIndex);
    mixer_().voice(voiceIndex).setPan(pan);
}

void VoiceOverseer::setVoiceGain(std::int32_t voiceIndex, float gain) {
    checkVoiceIndex(voiceIndex);
    updateSnapshots([&](const SnapshotMap& current, engine::Mixer& mixer) {
        mixer.voice(voiceIndex).setGain(gain);
        // A voice without a snapshot still gets its gain in the mixer, and placeInstrument later
        // reads it from there.
        return withEdited(current, voiceIndex, [&](VoiceSnapshot& snapshot) { snapshot.gain = gain; });
    });
}

// Replaces the voice's effect and returns what was set. A missing flange keeps the old value, for
// example 0.4, or 0 if there was no effect. Missing sampler effects are not kept: they clear the
// ones the voice had.
engine::VoiceEffect VoiceOverseer::setVoiceEffect(std::int32_t voiceIndex, std::optional<float> flange, bool unison,
                                                  std::optional<engine::SamplerEffects> samplerEffects) {
    checkVoiceIndex(voiceIndex);
    engine::VoiceEffect effect;
    updateSnapshots([&](const SnapshotMap& current, engine::Mixer& mixer) {
        engine::Voice& voice = mixer.voice(voiceIndex);
        const std::optional<engine::VoiceEffect> before = voice.voiceEffect();
        // Assigned to the outer variable, so the caller gets the effect with the flange filled in.
        effect = engine::VoiceEffect{flange.value_or(before ? before->flange : 0.0f), unison, samplerEffects};
        voice.setVoiceEffect(effect);
        return withEdited(current, voiceIndex, [&](VoiceSnapshot& snapshot) { snapshot.voiceEffect = effect; });
    });
    return effect;
}

// The common last step of the assignments: puts the instrument on the voice, makes it active and
// stores a fresh snapshot. The voice keeps its pan, gain and, unless the placement changes it, its
// effect.
void VoiceOverseer::placeInstrument(std::int32_t voiceIndex,
                                    std::shared_ptr<const engine::Instrument::Instrument> instrument,
                                    const Placement& placement) {
    checkVoiceIndex(voiceIndex);
    if (!instrument) throw std::invalid_argument("no instrument to place on voice " + std::to_string(voiceIndex));
    updateSnapshots([&](const SnapshotMap& current, engine::Mixer& mixer) {
        engine::Voice& voice = mixer.voice(voiceIndex);
        // The instrument before the state: a note let in by ACTIVE plays the new one.
        voice.setInstrument(instrument);
        voice.setState(VoiceState::ACTIVE);
        mixer.updateVoiceSpreading();
        // Computed from the voice's present effect, and applied before the snapshot below reads it
        // back.
        if (placement.voiceEffect) voice.setVoiceEffect(placement.voiceEffect(voice.voiceEffect()));
        {
            std::lock_guard lock(diagramsMutex_);
            // A placement without a diagram stores null, so diagramOf cannot return the one of the
            // previous instrument.
            diagrams_[static_cast<std::size_t>(voiceIndex)] = placement.diagram;
        }

        VoiceSnapshot snapshot;
        snapshot.voiceIndex = voiceIndex;
        snapshot.voiceState = VoiceState::ACTIVE;
        snapshot.instrumentCacheId = placement.instrumentCacheId;
        snapshot.instrumentType = placement.instrumentType;
        // Read after updateVoiceSpreading, so this is the pan the voice has now that it is active.
        snapshot.panBias = voice.pan();
        snapshot.gain = voice.gain();
        snapshot.voiceEffect = voice.voiceEffect();
        snapshot.instrumentName = placement.instrumentName;
        snapshot.activeSequenceId = sequenceOf(*activeSequences(), voiceIndex);
        // Empty unless the placement set them, so sample positions of an earlier sampler do not
        // linger.
        snapshot.sustainStart = placement.sustainStart;
        snapshot.sustainEnd = placement.sustainEnd;
        snapshot.sampleLength = placement.sampleLength;
        SnapshotMap next = current;
        next.insertOrAssign(keyOf(voiceIndex), std::move(snapshot));
        // Activating one voice can move the others, so their pans are refreshed as well.
        return withPanBiases(next, mixer);
    });
}

// Puts every voice whose stored snapshot names this id back on the default saw, muted, and returns
// their indexes in ascending order. An empty result means nothing was changed.
std::vector<std::int32_t> VoiceOverseer::resetVoicesPlaying(std::string_view cacheId) {
    std::vector<std::int32_t> reset;
    updateSnapshotsIf([&](const SnapshotMap& current, engine::Mixer& mixer) -> std::optional<SnapshotMap> {
        // Begins afresh with the callback, so the list matches the map this run returns.
        reset.clear();
        SnapshotMap next = current;
        // The voices' own keys only: no other entry of the map stands for a voice.
        for (std::int32_t i = 0; i < VOICE_COUNT; ++i) {
            const VoiceSnapshot* snapshot = current.find(keyOf(i));
            // Compares stored snapshots only; a voice never stored is not matched, even by the
            // default saw's id.
            if (snapshot == nullptr || snapshot->instrumentCacheId != cacheId) continue;
            // Voice 0's default snapshot says ACTIVE while its mixer voice is
            // muted here; kept so, as clients have always been shown it.
            next.insertOrAssign(keyOf(i), defaultSnapshot(i));
            engine::Voice& voice = mixer.voice(i);
            voice.setInstrument(engine::defaultSawInstrument());
            voice.setState(VoiceState::MUTED);
            reset.push_back(i);
        }
        // No voice matched, so the map is left as it is.
        if (reset.empty()) return std::nullopt;
        mixer.updateVoiceSpreading();
        return withPanBiases(next, mixer);
    });
    return reset;
}

// Null for a bad index, and for a voice whose last placement brought no diagram.
std::shared_ptr<const model::DiagramDescription> VoiceOverseer::diagramOf(std::int32_t voiceIndex) const {
    if (voiceIndex < 0 || voiceIndex >= VOICE_COUNT) return nullptr;
    std::lock_guard lock(diagramsMutex_);
    return diagrams_[static_cast<std::size_t>(voiceIndex)];
}

void VoiceOverseer::notifyAndDebounce() { store_.notifyAndDebounce(); }

void VoiceOverseer::setPublisher(std::function<void(std::shared_ptr<const SnapshotList>)> publish) {
    // Passed on as empty: wrapped in the lambda below, an empty function would throw when called.
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    // Builds the list at the time of publishing, so it shows the sequences active then. The lambda
    // uses `this`, so it must not run after this object is gone.
    store_.setPublisher([this, publish = std::move(publish)](std::shared_ptr<const SnapshotMap> snapshots) {
        publish(std::make_shared<const SnapshotList>(listOf(*snapshots)));
    });
}

}  // namespace reporters
