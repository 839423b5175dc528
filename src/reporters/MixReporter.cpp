/*
 * Loads, changes and publishes mixes and their slot assignments around one immutable State. A
 * change to the stored data takes changeMutex_, loads the files if needed, copies the current
 * State, edits the copy and swaps it in, then pushes while still holding the mutex. Readers hold
 * stateMutex_ just long enough to copy a pointer. Mix files go through the delayed saves, while
 * the slots file is written within the changing call, after the mixes whose own write failed.
 * slotsWriteMutex_ is taken inside changeMutex_, and refusedMutex_ innermost.
 */
#include "reporters/MixReporter.hpp"

#include <limits>
#include <set>
#include <stdexcept>

#include "platform/Uuid.hpp"
#include "reporters/CentralSerializer.hpp"

namespace reporters {

namespace {

std::string mixFileName(std::string_view id) { return std::string(MixReporter::MIX_FILE_PREFIX) + std::string(id); }

// A null channel counts as 0 frames. The size is capped at 2,147,483,647 before the cast, so a
// larger one cannot turn negative.
std::int32_t lengthOf(const model::MixChannel& channel) {
    if (!channel) return 0;
    return static_cast<std::int32_t>(std::min<std::size_t>(channel->size(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

MixReporter::MixReporter(CentralSerializer files, MixerAccess mixer, std::chrono::milliseconds saveDelay,
                         platform::tasks::Scheduler* scheduler)
    : files_(std::move(files)),
      mixer_(std::move(mixer)),
      state_(std::make_shared<const State>()),
      pending_(saveDelay, scheduler) {}

void MixReporter::checkSlotIndex(std::int32_t slotIndex) {
    if (slotIndex < 0 || slotIndex >= SLOT_COUNT) throw std::out_of_range("no mix slot " + std::to_string(slotIndex));
}

std::shared_ptr<const MixReporter::State> MixReporter::current() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void MixReporter::replaceLocked(State next) {
    auto state = std::make_shared<const State>(std::move(next));
    std::lock_guard lock(stateMutex_);
    // The swap leaves the old state in the local pointer, which was declared before the lock and
    // so is destroyed after it. If this was the last reference, its maps are freed without making
    // readers wait.
    state_.swap(state);
}

void MixReporter::ensureLoaded() {
    if (loaded_.load(std::memory_order_acquire)) return;  // readers never wait for a change
    std::lock_guard lock(changeMutex_);
    ensureLoadedLocked();
}

void MixReporter::ensureLoadedLocked() {
    // Checked again because another thread may have finished loading while this one waited for
    // changeMutex_.
    if (loaded_) return;
    State next;
    const auto ids = files_.load<std::vector<std::optional<std::string>>>(SLOTS_FILE_NAME);
    if (ids) {
        // Entries after the eighth name no slot.
        for (std::size_t i = 0; i < ids->size() && i < static_cast<std::size_t>(SLOT_COUNT); ++i) {
            const std::optional<std::string>& id = (*ids)[i];
            if (!id) continue;
            // A mix named by several slots is read once: with "a" in slots 0 and 2, the second
            // finds the channels already in the map.
            const Channels* channels = next.mixes.find(*id);
            if (channels == nullptr) {
                // A name that is no single file name is reported and read as missing.
                std::optional<CachedMix> record = files_.load<CachedMix>(mixFileName(*id));
                // The slot stays empty in the state and in the mixer, and the remaining entries
                // are still loaded.
                if (!record) continue;
                next.mixes.insertOrAssign(*id, Channels{std::move(record->left), std::move(record->right)});
                next.names.insertOrAssign(*id, std::move(record->name));
                channels = next.mixes.find(*id);
            }
            next.slotIds[i] = *id;
            engine::Mixer& mixer = mixer_();
            mixer.mixSlots()
                .slot(static_cast<std::int32_t>(i))
                .assign(*id, channels->first, channels->second, false, mixer.reclaimer());
        }
    }
    replaceLocked(std::move(next));
    // Set after the state is in place: the release pairs with the acquire in ensureLoaded, so a
    // thread that sees true also sees the loaded state. If loading throws, the flag stays false
    // and the next call tries again.
    loaded_.store(true, std::memory_order_release);
}

std::shared_ptr<const MixReporter::MixMap> MixReporter::mixes() {
    ensureLoaded();
    const auto state = current();
    // The returned pointer points at the map but shares ownership of the whole State, so the map
    // outlives any later replacement.
    return {state, &state->mixes};
}

std::shared_ptr<const MixReporter::NameMap> MixReporter::mixNames() {
    ensureLoaded();
    const auto state = current();
    return {state, &state->names};
}

// Gives the mixer's live slots without loading the store, so they hold nothing from the slots file
// until some other call has loaded it.
std::array<engine::MixSlot, MixReporter::SLOT_COUNT>& MixReporter::slots() { return mixer_().mixSlots().slots(); }

const engine::StereoBlock& MixReporter::slotBuffers() { return mixer_().mixSlots().slotBuffers(); }

std::string MixReporter::addMix(model::MixChannel left, model::MixChannel right, std::string name) {
    // Null channels become empty ones here, so neither the state nor the mix's file receives a
    // null from an addition.
    if (!left) left = model::emptyMixChannel();
    if (!right) right = model::emptyMixChannel();
    std::lock_guard lock(changeMutex_);
    ensureLoadedLocked();
    const std::string id = platform::randomUuid();
    State next = *current();
    // Channels and name are copied here because the record for the delayed write below takes the
    // originals by move.
    next.mixes.insertOrAssign(id, Channels{left, right});
    next.names.insertOrAssign(id, name);
    replaceLocked(std::move(next));
    // Each mix its own write, under its own name, so a later addition never
    // postpones it; the write holds the channels as they were added.
    const std::string fileName = mixFileName(id);
    pending_.schedule(fileName,
                      [this, fileName, record = CachedMix{id, std::move(left), std::move(right), std::move(name)}] {
                          if (files_.save(fileName, record)) return true;
                          std::lock_guard refusedLock(refusedMutex_);
                          // Noted so that the next write of the slots file saves this mix first: a
                          // slot may be given the mix while its own file is still missing.
                          refused_.insert(record.id);
                          return false;
                      });
    publishDescriptionsLocked(*current());
    return id;
}

bool MixReporter::assignMixAsVoice(std::int32_t slotIndex, const std::string& mixId) {
    checkSlotIndex(slotIndex);
    std::lock_guard lock(changeMutex_);
    ensureLoadedLocked();
    // Comes before the mixer and the state are touched, since an assignment that cannot be saved
    // must leave both as they were. It also precedes the lookup, so it throws even for an unknown
    // id.
    refuseChangeUnlessKept(files_, SLOTS_FILE_NAME);
    const auto state = current();
    const Channels* channels = state->mixes.find(mixId);
    if (channels == nullptr) return false;
    engine::Mixer& mixer = mixer_();
    mixer.mixSlots().slot(slotIndex).assign(mixId, channels->first, channels->second, true, mixer.reclaimer());
    State next = *state;
    // The mix that was in this slot leaves only the slot; it stays in the store and can be
    // assigned again.
    next.slotIds[static_cast<std::size_t>(slotIndex)] = mixId;
    replaceLocked(std::move(next));
    const auto now = current();
    writeSlotsFileLocked(*now);
    publishSnapshotsLocked(*now);
    return true;
}

void MixReporter::refuseUnlessKept() {
    ensureLoaded();
    refuseChangeUnlessKept(files_, SLOTS_FILE_NAME);
}

void MixReporter::controlPlay(std::int32_t slotIndex, bool play) {
    checkSlotIndex(slotIndex);
    std::lock_guard lock(changeMutex_);
    ensureLoadedLocked();
    // Whether a slot plays is held by the mixer's slot and is not part of State, so no state is
    // replaced here.
    mixer_().mixSlots().slot(slotIndex).setPlaying(play);
    publishSnapshotsLocked(*current());
}

void MixReporter::deleteMix(const std::string& id) {
    std::lock_guard lock(changeMutex_);
    ensureLoadedLocked();
    refuseChangeUnlessKept(files_, SLOTS_FILE_NAME);  // before the mix's file goes
    const auto state = current();
    // Read from the state before the erase. An unknown id erases nothing and touches no file of
    // its own, yet the slots file is still written and both pushes still go out.
    const bool held = state->mixes.contains(id);
    State next = *state;
    next.mixes.erase(id);
    next.names.erase(id);
    engine::Mixer& mixer = mixer_();
    for (std::int32_t i = 0; i < SLOT_COUNT; ++i) {
        auto& slotId = next.slotIds[static_cast<std::size_t>(i)];
        // An empty slot compares unequal to every string, even an empty one. The loop runs on
        // after a match because several slots may hold the same mix.
        if (slotId != id) continue;
        slotId.reset();
        mixer.mixSlots().slot(i).empty(mixer.reclaimer());
    }
    // Replaced before the file is deleted, so that a later retry of the slots file finds the mix
    // gone and does not write it again.
    replaceLocked(std::move(next));
    if (held) {
        // A write still pending would bring the file back after the delete.
        const std::string fileName = mixFileName(id);
        pending_.cancel(fileName);
        // After a retry of the slots file that may still write the mix it read.
        std::lock_guard slotsLock(slotsWriteMutex_);
        // The slots lock must end with this block: writeSlotsFileLocked below takes the same mutex
        // and would deadlock if it were still held.
        files_.deleteFile(fileName);
    }
    const auto now = current();
    writeSlotsFileLocked(*now);
    publishDescriptionsLocked(*now);
    publishSnapshotsLocked(*now);
}

model::MixDescriptions MixReporter::descriptionsOf(const State& state) {
    model::MixDescriptions descriptions;
    descriptions.reserve(state.mixes.size());
    for (const auto& [id, channels] : state.mixes) {
        const std::string* name = state.names.find(id);
        // The length is that of the left channel alone; a mix without a stored name gets an empty
        // one.
        descriptions.insertOrAssign(id, model::MixDescription{id, lengthOf(channels.first), name ? *name : ""});
    }
    return descriptions;
}

model::MixVoiceSnapshots MixReporter::snapshotsOf(const State& state) {
    model::MixVoiceSnapshots snapshots;
    snapshots.reserve(SLOT_COUNT);
    // Empty slots are listed too, without an id, so the result has one entry for each slot in slot
    // order.
    for (std::int32_t i = 0; i < SLOT_COUNT; ++i) snapshots.push_back({i, state.slotIds[static_cast<std::size_t>(i)]});
    return snapshots;
}

model::MixDescriptions MixReporter::fetchDescriptions() {
    ensureLoaded();
    return descriptionsOf(*current());
}

model::MixVoiceSnapshots MixReporter::fetchVoiceSnapshots() {
    ensureLoaded();
    return snapshotsOf(*current());
}

void MixReporter::writeSlotsFileLocked(const State& state) {
    std::lock_guard slotsLock(slotsWriteMutex_);
    if (saveSlots(state)) return;
    // Tried again with the slots of that moment, until written: the change was answered.
    pending_.schedule(std::string(SLOTS_FILE_NAME), [this] {
        std::lock_guard retryLock(slotsWriteMutex_);
        // Reads the state after taking slotsWriteMutex_, so it writes the newest slots and not
        // those that failed. It must not take changeMutex_ here, as that would reverse the lock
        // order and could deadlock with a change.
        return saveSlots(*current());
    });
}

bool MixReporter::saveSlots(const State& state) const {
    // Mixes whose file could not be written (a full disk) go first, so that the
    // slots file never names a mix that a restart cannot find.
    std::set<std::string> refused;
    {
        std::lock_guard refusedLock(refusedMutex_);
        // Taking the whole set at once lets the file writes below run without refusedMutex_. Ids
        // noted meanwhile wait for the next call.
        refused.swap(refused_);
    }
    for (const std::string& id : refused) {
        const Channels* channels = state.mixes.find(id);
        if (channels == nullptr) continue;  // deleted since
        const std::string* name = state.names.find(id);
        if (files_.save(mixFileName(id), CachedMix{id, channels->first, channels->second, name ? *name : ""})) continue;
        std::lock_guard refusedLock(refusedMutex_);
        // A mix that fails again goes back into the set for the next write of the slots file.
        refused_.insert(id);
    }
    // Empty slots keep their place, because loading takes an entry's position as its slot index: a
    // mix in slot 2 alone is the third entry, after two empty ones.
    const std::vector<std::optional<std::string>> ids(state.slotIds.begin(), state.slotIds.end());
    return files_.save(SLOTS_FILE_NAME, ids);
}

// Runs the publisher under changeMutex_, which keeps pushes in the order of the changes. A
// publisher must therefore not call a method that changes this store, or it would wait for itself.
void MixReporter::publishDescriptionsLocked(const State& state) {
    if (publishDescriptions_)
        publishDescriptions_(std::make_shared<const model::MixDescriptions>(descriptionsOf(state)));
}

void MixReporter::publishSnapshotsLocked(const State& state) {
    if (publishSnapshots_) publishSnapshots_(std::make_shared<const model::MixVoiceSnapshots>(snapshotsOf(state)));
}

void MixReporter::setPublishers(std::function<void(std::shared_ptr<const model::MixDescriptions>)> descriptions,
                                std::function<void(std::shared_ptr<const model::MixVoiceSnapshots>)> snapshots) {
    // Waits for a running change to finish its pushes. Nothing is sent on setting, so new
    // publishers first hear of the next change.
    std::lock_guard lock(changeMutex_);
    publishDescriptions_ = std::move(descriptions);
    publishSnapshots_ = std::move(snapshots);
}

// Also runs a waiting retry of the slots file, which shares pending_ with the mix files.
void MixReporter::flush() { pending_.flush(); }

}  // namespace reporters
