#pragma once
// The mix store: every mix known in this run and the eight mix slots that
// play them under the voices. Each mix is kept in "mix_<id>", written once,
// 2,000 ms after it is added; "mix_voices" lists the mix each slot holds and
// is written at once whenever that changes. At start only the mixes a slot
// names are loaded (stopped, at their first frame): a mix no slot holds is
// no longer listed after a restart, though its file stays.
//
// Changes are made one at a time, off the audio thread, and replace the
// store's state whole, so readers on any thread take an immutable snapshot.
// The slots themselves belong to the mixer, which plays them; this store
// fills and empties them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/Json.hpp"
#include "engine/Block.hpp"
#include "engine/MixSlot.hpp"
#include "engine/Mixer.hpp"
#include "model/Mixes.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

// A mix as its file "mix_<id>" holds it.
struct CachedMix {
    std::string id;
    model::MixChannel left = model::emptyMixChannel();
    model::MixChannel right = model::emptyMixChannel();
    std::string name;

    static constexpr std::string_view serialName = "reporters.CachedMix";
    static constexpr auto fields() {
        using R = CachedMix;
        using codec::json::field;
        return std::tuple{field("id", &R::id), field("left", &R::left), field("right", &R::right),
                          codec::json::fieldWithDefault("name", &R::name)};
    }
    friend bool operator==(const CachedMix& a, const CachedMix& b) {
        return a.id == b.id && model::sameSamples(a.left, b.left) && model::sameSamples(a.right, b.right) &&
               a.name == b.name;
    }
};

class MixReporter {
public:
    static constexpr std::int32_t SLOT_COUNT = engine::MixSlotBank::SLOT_COUNT;
    static constexpr std::string_view SLOTS_FILE_NAME = "mix_voices";
    static constexpr std::string_view MIX_FILE_PREFIX = "mix_";

    // Left, right.
    using Channels = std::pair<model::MixChannel, model::MixChannel>;
    using MixMap = codec::json::OrderedMap<std::string, Channels>;
    using NameMap = codec::json::OrderedMap<std::string, std::string>;
    using MixerAccess = std::function<engine::Mixer&()>;

    // The files under the root of `files`. `mixer` is asked for the mixer
    // whose slots this store fills. New mixes are written `saveDelay` after
    // their addition, on `scheduler` when one is given (a manual clock in
    // tests), else on the store's own task scope.
    MixReporter(CentralSerializer files, MixerAccess mixer, std::chrono::milliseconds saveDelay = kSaveDelay,
                platform::tasks::Scheduler* scheduler = nullptr);
    MixReporter(const MixReporter&) = delete;
    MixReporter& operator=(const MixReporter&) = delete;

    // Throws std::out_of_range unless 0 <= slotIndex < 8.
    static void checkSlotIndex(std::int32_t slotIndex);

    // Loads the slots once from "mix_voices" (only its first eight entries)
    // and the mix files they name; a missing file is skipped silently, an
    // unreadable one is reported and skipped. Writes nothing.
    void ensureLoaded();

    // Snapshots, never null, never changed in place.
    std::shared_ptr<const MixMap> mixes();
    std::shared_ptr<const NameMap> mixNames();
    // The mixer's slots and the block they summed to last.
    std::array<engine::MixSlot, SLOT_COUNT>& slots();
    const engine::StereoBlock& slotBuffers();

    // Keeps the channels as a new mix under a new UUID and returns the id;
    // its file is written saveDelay later, whatever is added meanwhile.
    // Pushes the descriptions. No slot changes.
    std::string addMix(model::MixChannel left, model::MixChannel right, std::string name);
    // Checks the slot index first. The held mix plays in the slot from its
    // first frame; "mix_voices" is written at once and the snapshots are
    // pushed. Returns false, changing nothing, when no mix has the id. This
    // and deleteMix throw ChangeNotKept, changing nothing, while "mix_voices"
    // is held back (it could not be read and is left as it is).
    bool assignMixAsVoice(std::int32_t slotIndex, const std::string& mixId);
    // Throws ChangeNotKept while "mix_voices" is held back: for a caller with
    // work to do before it assigns a slot.
    void refuseUnlessKept();
    // Checks the slot index first. Starts or stops the slot where it stands,
    // then pushes the snapshots; writes nothing.
    void controlPlay(std::int32_t slotIndex, bool play);
    // Drops the mix and empties every slot holding it; a held mix's pending
    // write is cancelled and its file deleted (an id no mix has never reaches
    // a file name). Then "mix_voices" is written at once and the descriptions
    // and the snapshots are pushed, in that order.
    void deleteMix(const std::string& id);

    model::MixDescriptions fetchDescriptions();
    model::MixVoiceSnapshots fetchVoiceSnapshots();

    // Receive every change, in order (the live state elements "mixes" and
    // "mixVoices" and their pushes); may be empty.
    void setPublishers(std::function<void(std::shared_ptr<const model::MixDescriptions>)> descriptions,
                       std::function<void(std::shared_ptr<const model::MixVoiceSnapshots>)> snapshots);

    // Writes the pending mix files now.
    void flush();

private:
    struct State {
        MixMap mixes;
        NameMap names;
        std::array<std::optional<std::string>, SLOT_COUNT> slotIds;
    };

    std::shared_ptr<const State> current() const;
    // Under changeMutex_.
    void ensureLoadedLocked();
    void replaceLocked(State next);
    // Writes "mix_voices" at once; when that fails it is tried again later.
    void writeSlotsFileLocked(const State& state);
    // Under slotsWriteMutex_: the refused mixes, then the slots file; whether that was written.
    bool saveSlots(const State& state) const;
    void publishDescriptionsLocked(const State& state);
    void publishSnapshotsLocked(const State& state);
    static model::MixDescriptions descriptionsOf(const State& state);
    static model::MixVoiceSnapshots snapshotsOf(const State& state);

    const CentralSerializer files_;
    MixerAccess mixer_;
    std::mutex changeMutex_;           // one change (with its files and pushes) at a time
    std::atomic<bool> loaded_{false};  // set and cleared under changeMutex_
    mutable std::mutex stateMutex_;    // short holds only
    std::shared_ptr<const State> state_;
    std::function<void(std::shared_ptr<const model::MixDescriptions>)> publishDescriptions_;  // under changeMutex_
    std::function<void(std::shared_ptr<const model::MixVoiceSnapshots>)> publishSnapshots_;   // under changeMutex_
    // Mixes whose delayed write failed; the next write of the slots file writes them.
    mutable std::mutex refusedMutex_;
    mutable std::set<std::string> refused_;
    // One write of the slots file at a time, so a retry reading an older state
    // cannot land after a newer write. Taken after changeMutex_, never before.
    std::mutex slotsWriteMutex_;
    PendingSaves pending_;  // last: its pending writes run while the rest still exists
};

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::CachedMix>;
