/*
 * Turns requests into calls on the stores, the mixer and the hub, and reports the outcome in a
 * response record. Instrument requests look up or edit the collection and let the voice overseer
 * put the result on a voice; live notes go to the mixer first and to the hub's MIDI push after it.
 * Collection members and voice snapshots are read through held maps, and the pointers found in
 * them are used only while the map is held. Only the log operation turns exceptions into an error
 * answer; from the others they pass to the caller, so steps that may throw stand before those that
 * depend on them.
 */
#include "api/SideEffectCreator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/ControlSurface.hpp"
#include "api/SocketManager.hpp"
#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/Uuid.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace api {
namespace {

// Loops because write may take only part of the text: of "abcdef" a first call may take 4 bytes,
// leaving "ef" for the next. An empty text succeeds without a write. On false, part of the text
// may already be in the file; undoing that is left to the caller.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // Interrupted by a signal before anything was written, so the same rest is tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends one entry to the client log. An empty file gets "LOGS START" first,
// with the first entry that is written whole; an entry cut short by a failed
// write is taken back, so nothing that was there before is lost and the
// header waits for the next append.
bool appendClientLog(const std::string& storageRoot, const std::string& message) {
    // Shared by all calls in the process, whatever root they name. It spans the size check, the
    // write and the truncation: without it, an entry another thread appended in between would be
    // cut off by this call's rollback.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const platform::FileDescriptor root = platform::openStorageRoot(storageRoot, true);
    // Never through a link planted at the name, and never held by a FIFO there.
    platform::FileDescriptor fd(
        ::openat(root.get(), "logs", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    // Also reached when the name is a symbolic link, which O_NOFOLLOW refuses, or a FIFO without a
    // reader, which O_NONBLOCK makes fail at once instead of waiting.
    if (fd.get() < 0) return false;
    // The size from before the write serves twice: 0 asks for the header, and a failed write is
    // cut back to it.
    struct stat st {};
    // A FIFO that does have a reader opens successfully, so the file type still has to be checked
    // here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string entry = st.st_size == 0 ? "LOGS START\n" : "";
    // Message and milliseconds stand together without a separator: "hello" at 1700000000000 in an
    // empty file gives "LOGS START", an empty line, then "hello1700000000000".
    entry += "\n" + message + std::to_string(now) + "\n";
    const bool ok = writeAll(fd.get(), entry);
    // With 100 bytes in the file and 20 of 50 new ones written, this cuts it back to 100. In a
    // file that was empty the header goes too, so the size is 0 again for the next call.
    if (!ok && ::ftruncate(fd.get(), st.st_size) != 0) return false;
    // The close comes first in the condition so that it also runs after a failed write; an error
    // it reports makes the append count as failed.
    return fd.close() && ok;
}

}  // namespace

// Members are built in the order the header declares them, so the control surface gets *this while
// swap_ and scope do not exist yet. Its constructor may keep the reference but must not start an
// operation that needs either.
SideEffectCreator::SideEffectCreator(reporters::Stores& stores, engine::Mixer& mixer, SocketManager& hub,
                                     reporters::PerformanceReporter& monitor,
                                     sequences::SequenceManager& sequenceManager, sequences::SequencePlayer& player,
                                     sequences::VoiceSequences& voiceSequences, std::optional<std::string> launcherHome)
    : stores(stores),
      mixer(mixer),
      hub(hub),
      monitor(monitor),
      sequenceManager(sequenceManager),
      player(player),
      voiceSequences(voiceSequences),
      launcherHome(std::move(launcherHome)),
      controls(std::make_shared<ControlSurface>(stores, *this)) {}

InsertLogResponse SideEffectCreator::causeInsertLogSideEffect(const InsertLogRequest& request) {
    try {
        if (appendClientLog(stores.root(), request.message)) return {true, std::nullopt};
    } catch (const std::exception&) {}
    return {false, InsertLogError::SERVER_WRITE_ERROR};
}

// The handler holds only a reference, and sharing it does not keep the operations alive: they must
// outlive every copy of the pointer. The answers of both note operations are dropped, since the
// MIDI reader has no one to pass them to.
std::shared_ptr<platform::MidiNoteHandler> noteOperationsForMidi(SideEffectCreator& operations) {
    struct NoteOperations final : platform::MidiNoteHandler {
        explicit NoteOperations(SideEffectCreator& operations) : operations(operations) {}
        void noteOn(int note) override { operations.causeMidiNoteOnSideEffect({note}); }
        void noteOff(int note) override { operations.causeMidiNoteOffSideEffect({note}); }
        SideEffectCreator& operations;
    };
    return std::make_shared<NoteOperations>(operations);
}

// The tap is told before the note sounds, so the mark cannot fall behind the note's first frames.
// It is told of each note-on while recording; keeping only the first is the tap's part.
MidiNoteOnResponse SideEffectCreator::causeMidiNoteOnSideEffect(const MidiNoteOnRequest& request) {
    // The first note of a recording marks where it starts and what it plays.
    if (mixer.tap().isRecording()) mixer.tap().markFirstNote(request.note);
    engine::AmpInterface(mixer).midiNoteOn(request.note);
    hub.notifyMidi({true, request.note});
    return {false, MidiNoteOnError::AUDIO_DEVICE_ERROR};
}

MidiNoteOffResponse SideEffectCreator::causeMidiNoteOffSideEffect(const MidiNoteOffRequest& request) {
    // The interface object lives for this one call, so it cannot itself remember the matching
    // note-on.
    engine::AmpInterface(mixer).midiNoteOff(request.note);
    hub.notifyMidi({false, request.note});
    return {false, MidiNoteOffError::AUDIO_DEVICE_ERROR};
}

AddTreeBuilderMacroResponse SideEffectCreator::causeAddTreeBuilderMacroSideEffect(
    const AddTreeBuilderMacroRequest& request) {
    stores.macros.add(request.macro);
    return {true, std::nullopt};
}

SetGeneratorConfigResponse SideEffectCreator::causeSetGeneratorConfigSideEffect(
    const SetGeneratorConfigRequest& request) {
    stores.generatorConfig.setConfiguration(request.configuration);
    return {true, std::nullopt};
}

ServerTreeResponse SideEffectCreator::causeServerTreeSideEffect(const ServerTreeRequest&) {
    return {true, hub.serverTree(), std::nullopt};
}

}  // namespace api

namespace api {

using model::InstrumentType;
using reporters::CollectionReporter;
using reporters::VoiceOverseer;
namespace Member = reporters::CollectionMemberDescriptionKind;

AddToCollectionResponse SideEffectCreator::causeAddToCollectionSideEffect(const AddToCollectionRequest& request) {
    const std::string id = platform::randomUuid();
    const std::string& name = request.diagram.name;
    // Stored before any snapshot is touched: if this throws, no voice is left naming a member that
    // does not exist.
    stores.collection.addStandard({id, name, request.diagram.node});
    // Voices showing the diagram as a transient instrument now name the member;
    // they go on playing the instrument they hold.
    stores.voices.updateSnapshotsIf(
        [&](const VoiceOverseer::SnapshotMap& current, engine::Mixer&) -> std::optional<VoiceOverseer::SnapshotMap> {
            // The edits go into a copy while the loop walks the original. Both have the same keys,
            // so the lookup in the copy finds an entry for each one. The diagram's node is not
            // compared: two transient standard voices with this name both get the new id.
            VoiceOverseer::SnapshotMap next = current;
            bool changed = false;
            for (const auto& [key, snapshot] : current) {
                if (!snapshot.instrumentCacheId.starts_with(VoiceOverseer::TRANSIENT_PREFIX) ||
                    snapshot.instrumentType != InstrumentType::STANDARD || snapshot.instrumentName != name)
                    continue;
                next.find(key)->instrumentCacheId = id;
                changed = true;
            }
            if (!changed) return std::nullopt;
            return next;
        });
    return {true, std::nullopt};
}

// Takes one of two roads: an id is resolved by the kind in the request, an instrument sent whole
// by its own variant. Only the first looks at what the overseer returns; on the second, any
// failure after the null check shows as an exception.
SetAsInstrumentResponse SideEffectCreator::causeSetAsInstrumentEffect(const SetAsInstrumentRequest& request) {
    VoiceOverseer& voices = stores.voices;
    const std::int32_t voice = request.voiceIndex;
    if (request.id) {
        // Stays false for a kind that no case matches, which then answers PROBLEM like an id that
        // changed nothing.
        bool changed = false;
        switch (request.instrumentType) {
            case InstrumentType::STANDARD: changed = voices.assignFromCollectionToVoice(voice, *request.id); break;
            case InstrumentType::ONE_SHOT: changed = voices.assignOneShotInstrumentToVoice(voice, *request.id); break;
            case InstrumentType::SAMPLER: changed = voices.assignSamplerInstrumentToVoice(voice, *request.id); break;
        }
        // An id under which nothing of the kind asked for was found, and that
        // stored no placeholder either, changed nothing: the caller is told.
        if (!changed) return {false, SetAsInstrumentError::PROBLEM};
        return {true, std::nullopt};
    }
    if (!request.concreteInstrumentSpec) return {false, SetAsInstrumentError::PROBLEM};
    std::visit(
        [&](const auto& spec) {
            using Spec = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<Spec, model::StandardInstrumentSpec>) {
                // A request that cannot reach a voice leaves no recents entry.
                VoiceOverseer::checkVoiceIndex(voice);
                // The recents entry is made while the arguments are evaluated, thus before the
                // overseer sees the voice index; this is why the index is checked separately
                // above.
                voices.assignStandardInstrumentToVoice(
                    voice, stores.recents.addTransient(spec.diagram.name, spec.diagram.node));
            } else if constexpr (std::is_same_v<Spec, model::SamplerInstrumentSpec>) {
                voices.assignSamplerInstrumentToVoice(voice, spec);
            } else {
                // Takes whatever variant is neither standard nor sampler, so a further kind of
                // instrument would need its own branch before this one.
                voices.assignOneShotInstrumentToVoice(voice, spec);
            }
        },
        *request.concreteInstrumentSpec);
    return {true, std::nullopt};
}

PlaceCollectionItemResponse SideEffectCreator::causePlaceCollectionItemEffect(
    const PlaceCollectionItemRequest& request) {
    // Held in a local until the end, because the member found below points into this map.
    const CollectionReporter::Members members = stores.collection.ensureLoaded();
    const reporters::CollectionMemberDescription* member = members->find(request.collectionId);
    if (member == nullptr) return {false, PlaceCollectionItemError::NOT_FOUND};
    VoiceOverseer& voices = stores.voices;
    const std::int32_t voice = request.voiceIndex;
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            // A standard member is placed by its own id, the sample-based kinds by the cacheId of
            // their instrument. What the overseer returns is not looked at: success means that the
            // member was found and nothing threw.
            if constexpr (std::is_same_v<Kind, Member::Standard>)
                voices.assignFromCollectionToVoice(voice, kind.id);
            else if constexpr (std::is_same_v<Kind, Member::OneShot>)
                voices.assignOneShotInstrumentToVoice(voice, kind.cacheId);
            else
                voices.assignSamplerInstrumentToVoice(voice, kind.cacheId);
        },
        *member);
    return {true, std::nullopt};
}

DeleteCollectionItemResponse SideEffectCreator::causeDeleteCollectionItemSideEffect(
    const DeleteCollectionItemRequest& request) {
    CollectionReporter& collection = stores.collection;
    // Must be asked before the removal, after which the id would no longer be found and the change
    // would go unsaved.
    const bool wasMember = collection.ensureLoaded()->find(request.id) != nullptr;
    collection.remove(request.id);
    stores.voices.resetVoicesPlaying(request.id);
    // Clients are shown the collection either way; an id that named no member
    // changed nothing to save.
    if (wasMember) {
        collection.notifyAndDebounce();
    } else {
        collection.publish();
    }
    return {true, std::nullopt};
}

FetchInstrumentAtVoiceResponse SideEffectCreator::causeFetchInstrumentAtVoiceSideEffect(
    const FetchInstrumentAtVoiceRequest& request) {
    std::optional<model::ConcreteInstrumentSpec> spec = stores.voices.getInstrumentSpecForVoice(request.voiceIndex);
    if (!spec) return {false, std::nullopt, FetchInstrumentAtVoiceError::VOICE_EMPTY};
    return {true, std::move(spec), std::nullopt};
}

VoiceEffectResponse SideEffectCreator::causeSetVoiceEffectSideEffect(const VoiceEffectRequest& request) {
    VoiceOverseer& voices = stores.voices;
    // Comes first so that a voice index out of range throws before the cached record is edited.
    voices.setVoiceEffect(request.voiceIndex, request.flange, request.unison, request.samplerEffects);
    // Without sampler effects in the request only the voice changes; the cached sampler keeps the
    // effects it has.
    if (!request.samplerEffects) return {true, std::nullopt};
    // The cached sampler the voice plays keeps the effects for whichever voice plays it next.
    const auto snapshots = voices.snapshots();
    // Snapshots are keyed by the index as decimal text, voice 3 under "3". The map is held in a
    // local because this pointer reaches into it.
    const reporters::VoiceSnapshot* snapshot = snapshots->find(std::to_string(request.voiceIndex));
    if (snapshot == nullptr) return {true, std::nullopt};
    if (snapshot->instrumentType != InstrumentType::SAMPLER) return {true, std::nullopt};
    // One edit of the record, so a trim at the same moment is not lost.
    stores.collection.editCachedInstrument(
        snapshot->instrumentCacheId, InstrumentType::SAMPLER,
        [&request](const reporters::CachedInstrument& record) -> std::optional<reporters::CachedInstrument> {
            // Works on a copy of the record and returns it as the replacement. The get throws for
            // any other kind of record, so it relies on the SAMPLER kind passed along with the id.
            reporters::CachedSampler edited = std::get<reporters::CachedSampler>(record);
            edited.samplerEffects = request.samplerEffects;
            return edited;
        });
    return {true, std::nullopt};
}

// As with the gain and the effect, a bad voice index leaves as an exception, so VOICE_NOT_FOUND is
// not answered here.
VoicePanResponse SideEffectCreator::causeSetVoicePanSideEffect(const VoicePanRequest& request) {
    stores.voices.setVoicePan(request.voiceIndex, request.pan);
    return {true, std::nullopt};
}

VoiceGainResponse SideEffectCreator::causeSetVoiceGainSideEffect(const VoiceGainRequest& request) {
    stores.voices.setVoiceGain(request.voiceIndex, request.gain);
    return {true, std::nullopt};
}

}  // namespace api
