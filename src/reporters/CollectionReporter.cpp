/*
 * Keeps the user's instrument collection in a store that saves after a delay, and the playable
 * record of each instrument in memory, backed by one cache file per id. Adding puts the record in
 * memory, then writes its file, then lists the member; a lookup tries memory first and falls back
 * to the file. A failed cache write is retried from memory. Edits and the record part of a removal
 * share one mutex, while plain lookups run without it and rely on an erasure count to avoid
 * bringing back a removed record.
 */
#include "reporters/CollectionReporter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/Conversions.hpp"
#include "platform/Uuid.hpp"
#include "platform/VantroLog.hpp"
#include "reporters/CentralSerializer.hpp"

namespace reporters {

// ---- the memory cache -------------------------------------------------------------

CachedInstruments::Record CachedInstruments::get(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(std::string(id));
    return it == records_.end() ? nullptr : it->second;
}

void CachedInstruments::put(std::string id, Record record) {
    // Locals are destroyed in reverse order, so this must be declared before the lock to outlive
    // it.
    Record replaced;  // the old record may be the last owner of large arrays: freed after the lock
    std::lock_guard lock(mutex_);
    // A new id gets a null slot here, which leaves replaced empty.
    Record& slot = records_[std::move(id)];
    replaced = std::exchange(slot, std::move(record));
}

// A loader takes this number before it reads a file and hands it to putLoaded, which can then tell
// whether anything was erased in between.
std::uint64_t CachedInstruments::generation() const {
    std::lock_guard lock(mutex_);
    return erasures_;
}

CachedInstruments::Record CachedInstruments::putLoaded(std::string id, Record record, std::uint64_t since) {
    std::lock_guard lock(mutex_);
    // The held record wins over the loaded one, so a put made during the file read is not undone.
    if (const auto it = records_.find(id); it != records_.end()) return it->second;
    // Example: the loader saw 4, an erase made it 5, so the record read from the file goes back to
    // the caller but is not kept. The count covers all ids, so erasing another id has the same
    // effect; the next lookup just reads the file again.
    if (erasures_ != since) return record;
    records_.emplace(std::move(id), record);
    return record;
}

void CachedInstruments::erase(std::string_view id) {
    Record dropped;
    std::lock_guard lock(mutex_);
    // Counted even when the id is not held: a lookup may be reading its file right now, with
    // nothing in the map yet.
    ++erasures_;
    if (const auto it = records_.find(std::string(id)); it != records_.end()) {
        dropped = std::move(it->second);
        records_.erase(it);
    }
}

void CachedInstruments::clear() {
    std::unordered_map<std::string, Record> dropped;
    std::lock_guard lock(mutex_);
    ++erasures_;
    // The swap empties the map in a moment under the lock; the records themselves are released
    // after it.
    dropped.swap(records_);
}

std::size_t CachedInstruments::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<std::string> cacheFileName(std::string_view id) {
    std::string name = std::string(CollectionReporter::CACHE_FILE_PREFIX) + std::string(id);
    // Both checks are needed. An id of ".." would pass once the prefix is in front of it, and an
    // id of exactly 255 bytes passes alone but is too long with any prefix added.
    if (CentralSerializer::isValidName(id) && CentralSerializer::isValidName(name)) return name;
    CentralSerializer::reportFailure("cannot use", name,
                                     std::invalid_argument("the cache id is not a single file name"));
    return std::nullopt;
}

// ---- the collection ---------------------------------------------------------------

CollectionReporter::CollectionReporter(CentralSerializer files, const UserBlockStores& blocks,
                                       std::chrono::milliseconds saveDelay, platform::tasks::Scheduler* saves)
    : files_(files),
      blocks_(blocks),
      store_(
          std::move(files), std::string(FILE_NAME), [] { return MemberMap{}; }, saveDelay, saves),
      cacheRetries_(saveDelay, saves) {}

CollectionReporter::Members CollectionReporter::ensureLoaded() { return store_.ensureLoaded(); }

void CollectionReporter::add(CollectionMemberDescription member) {
    store_.update([&member](const MemberMap& current) {
        // Changes are made on a copy, so a map already handed out to readers stays as it was.
        MemberMap next = current;
        const std::string id = idOf(member);
        next.insertOrAssign(id, member);
        return next;
    });
}

void CollectionReporter::addStandard(const model::DiagramDescription& diagram) {
    refuseUnlessKept();  // before its record is rendered and written
    // One snapshot serves both the conversion and the rendering, so a block edited meanwhile
    // cannot differ between the two.
    const auto blocks = blocks_.snapshot();
    const auto instrument = engine::StandardInstrumentConstruction::createInstrumentFromDiagram(
        model::toNode(diagram.node, *blocks), *blocks);
    auto record = std::make_shared<const CachedInstrument>(toCached(instrument, diagram.id, diagram.name));
    // The record is in memory before the member is listed, so whoever sees the new member can
    // already look it up, even if the file write fails.
    cache_.put(diagram.id, record);
    writeCacheFile(diagram.id, *record);
    add(CollectionMemberDescriptionKind::Standard{diagram.id, diagram.name, diagram.node});
}

std::string CollectionReporter::addSampler(std::string name, engine::Instrument::SharedSampleTable table,
                                           float fundamentalHz, std::int32_t sustainStart,
                                           std::optional<std::int32_t> sustainEnd) {
    refuseUnlessKept();
    std::string id = platform::randomUuid();
    // A missing table becomes an empty one, so the record never holds a null pointer; the check
    // below decides whether it can be played.
    if (!table) table = std::make_shared<const engine::Instrument::SampleTable>();
    auto record = std::make_shared<const CachedInstrument>(
        CachedSampler{id, name, std::move(table), fundamentalHz, sustainStart, sustainEnd, std::nullopt});
    // Checked before anything is stored: a throw here leaves no record, file or member behind.
    if (const auto reason = unplayableReason(*record))
        throw std::invalid_argument("Cannot store the sampler: " + *reason);
    cache_.put(id, record);
    writeCacheFile(id, *record);
    add(CollectionMemberDescriptionKind::Sampler{id, std::move(name), id});
    return id;
}

void CollectionReporter::remove(const std::string& id) {
    refuseUnlessKept();  // the member stays: so does its record
    {
        // An edit in progress would otherwise write the file back.
        std::lock_guard lock(editMutex_);
        // An id that cannot name a file skips just the file steps; the record in memory and the
        // member still go.
        if (const auto file = cacheFileName(id)) {
            // A retry under way may still write the record it read; the delete comes after it.
            cacheRetries_.cancel(*file);
            files_.deleteFile(*file);
        }
        // After the delete: a lookup that read the file before it is then refused its put.
        cache_.erase(id);
    }
    store_.updateUnpublished([&id](const MemberMap& current) {
        MemberMap next = current;
        next.erase(id);
        return next;
    });
}

// Finds the one-shot by its cache id, not its member id, and replaces its whole note list. The
// answer is false when no one-shot refers to that record.
bool CollectionReporter::setOneShotNotes(const std::string& cacheId, std::vector<std::int32_t> midiNotes) {
    bool matched = false;
    store_.updateIf([&](const MemberMap& current) -> std::optional<MemberMap> {
        for (const auto& [id, member] : current) {
            const auto* oneShot = std::get_if<CollectionMemberDescriptionKind::OneShot>(&member);
            if (oneShot == nullptr || oneShot->cacheId != cacheId) continue;
            CollectionMemberDescriptionKind::OneShot changed = *oneShot;
            // The notes are moved out at the first match and the function returns right after, so
            // at most one member changes.
            changed.midiNotes = std::move(midiNotes);
            MemberMap next = current;
            next.insertOrAssign(id, std::move(changed));
            matched = true;
            return next;
        }
        return std::nullopt;
    });
    return matched;
}

void CollectionReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void CollectionReporter::publish() {
    store_.publishVariant([](const MemberMap& members) { return members; });
}

void CollectionReporter::setPublisher(std::function<void(Members)> publish) { store_.setPublisher(std::move(publish)); }

std::shared_ptr<const CachedInstrument> CollectionReporter::getCachedInstrument(std::string_view id,
                                                                                model::InstrumentType type) {
    // Also applied to what putLoaded answers, since that may be a record of another type put
    // during the read. A held record of the wrong type gives null without a look at the file.
    const auto ofType = [type](std::shared_ptr<const CachedInstrument> record) {
        return record && instrumentTypeOf(*record) == type ? record : nullptr;
    };
    if (auto held = cache_.get(id)) return ofType(std::move(held));
    const auto file = cacheFileName(id);
    if (!file) return nullptr;
    // Must be taken before the read: taken after it, an erase during the read would go unnoticed
    // and the removed record would be cached again.
    const std::uint64_t generation = cache_.generation();
    const std::optional<std::string> text = files_.readText(*file);
    if (!text) return nullptr;
    // Runs between the read and putLoaded, the very gap the erasure count covers.
    if (loadHook_) loadHook_(id);
    std::shared_ptr<const CachedInstrument> record;
    try {
        record = std::make_shared<const CachedInstrument>(decodeCacheRecord(*text, type));
    } catch (const std::exception& e) {
        // Just reported, not moved aside: the file stays at its name and the next lookup tries it
        // again.
        CentralSerializer::reportFailure("cannot read", *file, e);
        return nullptr;
    }
    // Checked before putLoaded, so an unplayable record from a file does not enter the memory
    // cache.
    if (const auto reason = unplayableReason(*record)) {
        CentralSerializer::reportFailure("cannot play", *file, std::invalid_argument(*reason));
        return nullptr;
    }
    // A record put while the file was read is newer than the file.
    return ofType(cache_.putLoaded(std::string(id), std::move(record), generation));
}

bool CollectionReporter::writeRecord(const std::string& file, const CachedInstrument& record) const {
    std::string text;
    try {
        text = encodeCacheRecord(record);
    } catch (const std::exception& e) {
        CentralSerializer::reportFailure("cannot encode", file, e);
        return false;
    }
    return files_.writeText(file, text);
}

void CollectionReporter::writeCacheFile(std::string_view id, const CachedInstrument& record) {
    const auto file = cacheFileName(id);
    if (!file) return;
    // This write replaces a retry of the file; one under way finishes first,
    // so an older record cannot land after this one.
    cacheRetries_.cancel(*file);
    if (writeRecord(*file, record)) return;
    // The answer was given: the record lives in memory until its file is written.
    cacheRetries_.schedule(*file, [this, id = std::string(id), file = *file] {
        // Looks the record up afresh, so a retry writes the newest version, and counts as done if
        // the record was erased. It must not take editMutex_: remove and editCachedInstrument hold
        // that lock while cancel waits for a running retry.
        const auto held = cache_.get(id);
        return !held || writeRecord(file, *held);
    });
}

std::shared_ptr<const CachedInstrument> CollectionReporter::editCachedInstrument(
    std::string_view id, model::InstrumentType type, const RecordEdit& edit,
    const std::function<void(const CachedInstrument&)>& stored) {
    // Held from lookup to write, so two edits of one record follow each other and neither loses
    // the other's change.
    std::lock_guard lock(editMutex_);
    const auto record = getCachedInstrument(id, type);
    if (!record) return nullptr;
    std::optional<CachedInstrument> changed = edit(*record);
    // An edit that declines looks the same to the caller as a missing record, and nothing is
    // written.
    if (!changed) return nullptr;
    auto next = std::make_shared<const CachedInstrument>(std::move(*changed));
    cache_.put(std::string(id), next);
    writeCacheFile(id, *next);
    // Still under editMutex_, so no other edit or removal can come between the write and this
    // call; the callback must not start one itself.
    if (stored) stored(*next);
    return next;
}

void CollectionReporter::removeOrphanedCacheFiles(const std::set<std::string, std::less<>>& keep) {
    const Members members = ensureLoaded();
    // Asked after ensureLoaded, whose read sets this state. The members are then just the default,
    // and every cache file would look orphaned.
    if (files_.isHeldBack(FILE_NAME)) return;
    std::set<std::string, std::less<>> referenced = keep;
    for (const auto& [id, member] : *members) {
        referenced.insert(id);
        std::visit(
            [&referenced](const auto& kind) {
                // Compiles to nothing for kinds without a cacheId, whose record goes by the
                // member's id.
                if constexpr (requires { kind.cacheId; }) referenced.insert(kind.cacheId);
            },
            member);
    }
    std::vector<std::string> orphans;
    try {
        const platform::FileDescriptor root = files_.openRoot(false);
        // closedir will close the descriptor given to fdopendir, so the listing gets a copy and
        // root stays open for fstatat.
        const int copy = ::dup(root.get());
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(copy >= 0 ? ::fdopendir(copy) : nullptr, ::closedir);
        if (!listing) {
            // When fdopendir fails it has not taken the copy over, so it is closed here.
            if (copy >= 0) ::close(copy);
            return;
        }
        const std::string asideMark = std::string(FILE_NAME) + ".unreadable-";
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(asideMark)) return;  // its members may own any of the files
            // A temporary file may belong to a save in progress.
            if (!name.starts_with(CACHE_FILE_PREFIX) || name.ends_with(".tmp")) continue;
            const std::string_view id = name.substr(CACHE_FILE_PREFIX.size());
            struct stat st {};
            if (id.empty() || referenced.contains(id) ||
                ::fstatat(root.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            // Copied, because the next readdir may overwrite the entry. Deleting waits until the
            // listing is over, so the directory does not change under it.
            orphans.emplace_back(name);
        }
    } catch (const std::exception&) {
        return;  // no root yet: no file either
    }
    for (const std::string& file : orphans) {
        files_.deleteFile(file);
        platform::vantroLog("VANTRO", "removed cache file " + file + ": no member of the collection refers to it");
    }
}

void CollectionReporter::flush() {
    // Unwritten data can wait in two places, the store's delayed save and the cache file retries,
    // so both are flushed.
    store_.flush();
    cacheRetries_.flush();
}

}  // namespace reporters
