#pragma once
// The voice store: what each of the mixer's eight voices holds (its cached
// instrument, state, pan, gain and voice effect), kept in "voices", shown to
// clients as eight snapshots and used to restore the voices at start. It is
// the one object through which other subsystems change what a voice holds.
//
// Every change of the snapshots is one step with respect to the others (the
// store's change lock); the mixer voice changes a step makes happen inside it,
// so a voice and its snapshot never tell two different stories. The audio
// thread never comes here: instruments reach it only through Voice's own
// publication.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/Json.hpp"
#include "engine/Instrument/Instrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/Mixer.hpp"
#include "engine/SamplerEffects.hpp"
#include "engine/VoiceEffect.hpp"
#include "engine/VoiceState.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "model/Descriptions.hpp"
#include "model/InstrumentType.hpp"
#include "platform/Tasks.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/VoiceSnapshot.hpp"

namespace reporters {

class CollectionReporter;
class LastTenReporter;
class UserBlockStores;

// What putting instruments on voices reads and writes besides the voices:
// the collection and its cache, the recents and the user blocks diagrams
// render with. They outlive the voice store.
struct VoiceLibrary {
    CollectionReporter& collection;
    LastTenReporter& recents;
    const UserBlockStores& blocks;
};

class VoiceOverseer {
public:
    static constexpr std::int32_t VOICE_COUNT = engine::Mixer::VOICE_COUNT;
    static constexpr std::string_view FILE_NAME = "voices";
    static constexpr std::string_view DEFAULT_SAW_ID = "default_saw";
    static constexpr std::string_view TRANSIENT_PREFIX = "transient_";
    static constexpr std::int32_t PREVIEW_NOTE = 60;
    // How long a released preview may sound before the preview voice is muted.
    static constexpr std::chrono::milliseconds PREVIEW_RELEASE_TAIL{500};

    // Voice index in decimal ("0".."7") -> its snapshot; a voice without an
    // entry has never been given one.
    using SnapshotMap = codec::json::OrderedMap<std::string, VoiceSnapshot>;
    // What clients see: eight snapshots in voice order.
    using SnapshotList = std::vector<VoiceSnapshot>;
    // Voice -> the sequence its player was last started with.
    using ActiveSequences = codec::json::OrderedMap<std::int32_t, std::string>;
    // The cached instrument under a cache id and kind, made playable; null
    // when there is none or it cannot be used.
    using InstrumentLookup = std::function<std::shared_ptr<const engine::Instrument::Instrument>(
        const std::string& cacheId, model::InstrumentType type)>;
    using MixerAccess = std::function<engine::Mixer&()>;

    // What an assignment records of the instrument it puts on a voice; the
    // rest of the snapshot is read from the mixer voice.
    struct Placement {
        Placement(std::string cacheId, model::InstrumentType type, std::optional<std::string> name)
            : instrumentCacheId(std::move(cacheId)), instrumentType(type), instrumentName(std::move(name)) {}

        std::string instrumentCacheId;
        model::InstrumentType instrumentType = model::InstrumentType::STANDARD;
        std::optional<std::string> instrumentName;
        std::optional<std::int32_t> sustainStart;
        std::optional<std::int32_t> sustainEnd;
        std::optional<float> sampleLength;
        // The voice's next effect from its current one, applied after the
        // pans are spread; empty leaves the effect as it is.
        std::function<std::optional<engine::VoiceEffect>(const std::optional<engine::VoiceEffect>&)> voiceEffect;
        // The diagram a standard instrument was rendered from, remembered for
        // the voice until its next placement; null for any other instrument.
        std::shared_ptr<const model::DiagramDescription> diagram;
    };

    // "voices" under the root of `files`. `mixer` is asked for the mixer
    // only when a change needs it, so the mixer may itself be built from
    // restoreSetups(). Saves wait on `saves` when given (a manual clock in tests).
    VoiceOverseer(CentralSerializer files, MixerAccess mixer, VoiceLibrary library,
                  std::chrono::milliseconds saveDelay = kSaveDelay, platform::tasks::Scheduler* saves = nullptr);
    VoiceOverseer(const VoiceOverseer&) = delete;
    VoiceOverseer& operator=(const VoiceOverseer&) = delete;

    // The snapshot of a voice that has none stored: voice 0 ACTIVE, the
    // others MUTED, on the default saw named "Saw", centred, at gain 1.
    static VoiceSnapshot defaultSnapshot(std::int32_t voiceIndex);
    // How long a single note life holds its note: onset and hold frames at 64
    // image frames a second, in whole milliseconds (truncated).
    static std::int64_t noteLifeMs(const engine::Instrument::StandardInstrument& instrument);
    // Throws std::out_of_range unless 0 <= voiceIndex < 8. Every operation
    // here calls it before it changes anything.
    static void checkVoiceIndex(std::int32_t voiceIndex);

    // Loads "voices" once (none or an unreadable one gives no snapshots; the
    // latter is set aside) and returns the snapshots; never null, never
    // changed in place. Loading never writes the file.
    std::shared_ptr<const SnapshotMap> ensureLoaded();
    std::shared_ptr<const SnapshotMap> snapshots() { return ensureLoaded(); }
    // The sequence each voice was last told to play, until its playback stops.
    std::shared_ptr<const ActiveSequences> activeSequences() const { return activeSequences_.load(); }
    // The voice's running sequence set, or forgotten with none (see
    // sequences::VoiceSequences, which plays them).
    void setActiveSequence(std::int32_t voiceIndex, const std::optional<std::string>& sequenceId);
    // The mixer the voices are on.
    engine::Mixer& mixer() { return mixer_(); }

    // The eight snapshots clients see: each stored one with a RECORDING or
    // PLAYING_SEQUENCE state shown as MUTED and the voice's running sequence
    // as activeSequenceId; voices without one get defaultSnapshot.
    SnapshotList fetch();

    // Where restoreSetups finds the cached instruments. Set it before the
    // mixer is first used; without one every voice restores the default saw.
    void setInstrumentLookup(InstrumentLookup lookup);
    // How each mixer voice starts: its stored snapshot's state (RECORDING and
    // PLAYING_SEQUENCE come back MUTED), pan, gain and voice effect, playing
    // the cached instrument or, when there is none, a new default saw.
    // Reads files: never on the audio thread.
    std::array<engine::VoiceSetup, VOICE_COUNT> restoreSetups();

    // The mixer voice's pan, unclamped; the snapshot keeps its pan and
    // nothing is pushed.
    void setVoicePan(std::int32_t voiceIndex, float pan);
    // The mixer voice's gain, and the stored snapshot's when there is one;
    // then push and save.
    void setVoiceGain(std::int32_t voiceIndex, float gain);
    // A new effect for the mixer voice: `flange` (the current effect's when
    // none is given, 0 without one), `unison` and `samplerEffects`; the stored
    // snapshot takes it too. Then push and save. Returns the new effect.
    engine::VoiceEffect setVoiceEffect(std::int32_t voiceIndex, std::optional<float> flange, bool unison,
                                       std::optional<engine::SamplerEffects> samplerEffects);
    // Puts `instrument` on the voice, then makes it ACTIVE, spreads the pans
    // of the unmuted voices, applies the placement's voice effect change,
    // stores the voice's new snapshot, synchronises every stored pan, then
    // pushes and saves. Notes already sounding keep their own instrument.
    void placeInstrument(std::int32_t voiceIndex, std::shared_ptr<const engine::Instrument::Instrument> instrument,
                         const Placement& placement);
    // Every voice whose stored snapshot plays `cacheId` gets its default
    // snapshot and, on the mixer, a new default saw and MUTED; then the pans
    // are spread and synchronised, pushed and saved. Returns those voices.
    // No voice plays it: nothing changes, nothing is pushed or saved.
    std::vector<std::int32_t> resetVoicesPlaying(std::string_view cacheId);

    // Putting instruments on voices. Each checks the voice index first
    // (std::out_of_range, nothing changed, nothing rendered or cached), then
    // renders or reads the cache on the caller's thread and places the
    // instrument as placeInstrument does. Notes already sounding play on.
    //
    // Renders the diagram and caches it in memory as "transient_<voice>",
    // named as the diagram; the voice remembers the diagram as given.
    void assignStandardInstrumentToVoice(std::int32_t voiceIndex, const model::DiagramDescription& diagram);
    // The same with the diagram's instrument rendered already (non-null).
    void assignStandardInstrumentToVoice(std::int32_t voiceIndex, const model::DiagramDescription& diagram,
                                         std::shared_ptr<const engine::Instrument::StandardInstrument> rendered);
    // The cached standard instrument under the member id; one not cached is
    // rendered from its standard member first (cache file and member written
    // again). Neither a record nor a standard member: nothing happens, and it
    // returns false.
    bool assignFromCollectionToVoice(std::int32_t voiceIndex, const std::string& id);
    // The cached one-shot or sampler under the cache id, recorded as a
    // collection member of that kind (notes ascending). Without such a record
    // the voice stays as it is, and a placeholder member ("Unknown OneShot",
    // "Unknown Sampler") is stored only when no member has the id. Returns
    // false when nothing changed: no such record, and a member has the id.
    bool assignOneShotInstrumentToVoice(std::int32_t voiceIndex, const std::string& cacheId);
    bool assignSamplerInstrumentToVoice(std::int32_t voiceIndex, const std::string& cacheId);
    // A one-shot or sampler sent whole, cached in memory as "transient_<voice>"
    // without a name. A sampler keeps the voice's flange and unison and drops
    // its sampler effects.
    void assignOneShotInstrumentToVoice(std::int32_t voiceIndex, const model::OneShotInstrumentSpec& spec);
    void assignSamplerInstrumentToVoice(std::int32_t voiceIndex, const model::SamplerInstrumentSpec& spec);
    // The record of that kind under the cache id put on the voice (a sampler
    // brings its own sampler effects); returns it, or null when there is none
    // and nothing changed.
    std::shared_ptr<const CachedInstrument> assignFromCacheIdToVoice(std::int32_t voiceIndex,
                                                                     const std::string& cacheId,
                                                                     model::InstrumentType type);
    // What the voice plays, whole: nothing for an index outside 0..7, a voice
    // without a stored snapshot, or an instrument no longer found. A standard
    // "transient_" instrument answers the diagram the voice remembers, else
    // the recents' entry, else the standard collection member under the id.
    std::optional<model::ConcreteInstrumentSpec> getInstrumentSpecForVoice(std::int32_t voiceIndex);

    // Voice modes. Each checks the voice index first (std::out_of_range,
    // nothing changed) unless said otherwise.
    //
    // Loads the store, then checks the index. MUTED becomes ACTIVE, any other
    // state MUTED; sounding notes are not released. The pans of the unmuted
    // voices are spread anew, the voice's snapshot (its default one when none
    // is stored) takes the new state, every stored pan is synchronised; then
    // push and save.
    void toggleMuteOnVoice(std::int32_t voiceIndex);
    // Loads the store, then checks the index. GATE becomes ACTIVE and the
    // notes the lock held are released (one-shot notes play out); any other
    // state becomes GATE. The snapshot (or the default one) takes the new
    // state; pans untouched; then push and save.
    void toggleGateLockOnVoice(std::int32_t voiceIndex);
    // Whether the voice's sampler starts its notes at the sustain loop. The
    // voice's sampler effects with the flag inverted, or, for a voice stored
    // as a sampler without any, new ones (envelope 0, 0, 1, 100; the stored
    // sustain points, sample indexes, as milliseconds; the flag set) in a new
    // voice effect that keeps flange and unison. The stored snapshot takes it;
    // then push and save. Neither: nothing changes, nothing is pushed.
    void togglePassDirectlyToHold(std::int32_t voiceIndex);

    // Previews on the mixer's preview voice. One preview task at a time:
    // each operation here cancels the pending one first, and a cancelled task
    // does nothing more (its note sounds until the next release of every
    // preview note). Tasks run on the scheduler, `scope` unless a test set one.
    //
    // Renders the diagram (a failure reaches the caller with nothing changed),
    // puts it on the preview voice, makes the voice ACTIVE and sounds note 60
    // for onset plus hold frames at 64 frames a second, releases it and mutes
    // the voice PREVIEW_RELEASE_TAIL later.
    void playSingleNoteLife(const model::DiagramDescription& diagram);
    void playSingleNoteLife(std::shared_ptr<const engine::Instrument::StandardInstrument> instrument);
    // The same with the instrument the preview voice holds, for
    // previewDurationMs as it reads when the note has started.
    void playPreviewVoiceDirectly();
    // Releases every preview note now and mutes the voice PREVIEW_RELEASE_TAIL later.
    void stopPreview();
    // Cancels the pending preview task (a preview right after a stop is not
    // cut short), puts the instrument on the preview voice and makes it ACTIVE
    // when one is given, then starts the note; nothing but a stop or the
    // instrument itself ends it. Without an instrument a muted preview voice
    // ignores the note.
    void playPreviewNote(std::shared_ptr<const engine::Instrument::Instrument> instrument, std::int32_t note);
    // Where preview tasks run from now on; null: `scope`. The pending task is cancelled.
    void setScheduler(platform::tasks::Scheduler* scheduler);

    // The note length of playPreviewVoiceDirectly, set when a wave table is shown.
    std::atomic<std::int64_t> previewDurationMs{0};

    // One change of the snapshots as a single step: `change` gets the current
    // map and the mixer, and returns the next map, which is then pushed and
    // saved. It may change mixer voices; it must not call back into this store.
    void updateSnapshots(const std::function<SnapshotMap(const SnapshotMap&, engine::Mixer&)>& change);
    // As updateSnapshots, but a change that gives nothing keeps the map and
    // pushes and saves nothing. Returns whether it changed.
    bool updateSnapshotsIf(const std::function<std::optional<SnapshotMap>(const SnapshotMap&, engine::Mixer&)>& change);
    // `snapshots` with each voice's current mixer pan as its panBias;
    // entries for other keys as they are, no voice added.
    static SnapshotMap withPanBiases(const SnapshotMap& snapshots, const engine::Mixer& mixer);
    // Copies the mixer pans into the stored snapshots; as every caller goes
    // on to push and save, the step does that too.
    void syncPanBiases();

    // Pushes the eight snapshots now and saves "voices" 2,000 ms after the
    // last change, transient instruments' names written as null.
    void notifyAndDebounce();
    // Receives fetch() of every change, in order (the live state element
    // "voiceSnapshots" and its push); may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const SnapshotList>)> publish);
    // Writes a pending save now.
    void flush() { store_.flush(); }

private:
    // Under previewMutex_: cancels the pending preview task; returns the
    // generation of the task that replaces it.
    std::uint64_t cancelPreviewLocked();
    platform::tasks::Scheduler& previewSchedulerLocked();
    // Under previewMutex_: launches the task of that generation, which starts
    // the preview note, waits `holdMs()` (read once the note has started),
    // releases every preview note and mutes the voice after the release tail.
    void launchNoteLifeLocked(std::uint64_t generation, std::function<std::int64_t()> holdMs);
    void muteAfterReleaseTailLocked(std::uint64_t generation);
    // Runs a preview task's step under previewMutex_ unless the task was
    // replaced meanwhile.
    void previewStep(std::uint64_t generation, const std::function<void()>& step);

    SnapshotList listOf(const SnapshotMap& snapshots) const;
    InstrumentLookup instrumentLookup() const;
    std::shared_ptr<const model::DiagramDescription> diagramOf(std::int32_t voiceIndex) const;

    MixerAccess mixer_;
    const VoiceLibrary library_;
    std::atomic<std::shared_ptr<const ActiveSequences>> activeSequences_{std::make_shared<const ActiveSequences>()};
    std::mutex activeSequencesMutex_;  // one replacement of activeSequences_ at a time
    mutable std::mutex lookupMutex_;   // short holds only
    InstrumentLookup lookup_;
    mutable std::mutex diagramsMutex_;  // short holds only
    std::array<std::shared_ptr<const model::DiagramDescription>, VOICE_COUNT> diagrams_;
    // Cancel-and-replace of the preview task and every step of it hold this,
    // so at most one task stays current and a replaced one touches nothing.
    std::mutex previewMutex_;
    platform::tasks::Job previewJob;                   // the pending preview task
    std::uint64_t previewGeneration_ = 0;              // the current task's; bumped by each replacement
    platform::tasks::Scheduler* scheduler_ = nullptr;  // null: scope

public:
    // Runs the delayed preview steps; stopped before the preview state goes.
    platform::tasks::TaskScope scope;

private:
    JsonStore<SnapshotMap> store_;  // last: its pending save is written while the rest still exists
};

}  // namespace reporters
