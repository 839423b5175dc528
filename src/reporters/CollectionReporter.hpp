#pragma once
// The collection (the user's instruments, in the store file "collection") and
// the instrument cache that backs it: records in memory by cache id, and for
// members and edited instruments the files "cache_<id>". A member and its
// cache record share one id.
//
// Cache files are written at once and never set aside: a lookup that cannot
// use one prints why and leaves it as it is. A cache id reaches the disk only
// as a single file name ("cache_" and an id without "/", NUL or control
// characters, not "." or ".."); any other id reads, writes and deletes nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/Json.hpp"
#include "engine/Instrument/SampleTable.hpp"
#include "model/Descriptions.hpp"
#include "model/InstrumentType.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionMemberDescription.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/UserBlockStores.hpp"

namespace reporters {

// Cache records by cache id, one record per id whatever its kind. Safe from
// any thread: the lock is held only to find or swap a pointer, never while a
// file is read or written; the records themselves are immutable.
class CachedInstruments {
public:
    using Record = std::shared_ptr<const CachedInstrument>;

    Record get(std::string_view id) const;
    void put(std::string id, Record record);
    void put(std::string id, CachedInstrument record) {
        put(std::move(id), std::make_shared<const CachedInstrument>(std::move(record)));
    }
    // Counts the erasures (clears included) so far: a record read from a file
    // is kept only if no erase came between the start of its read and its put.
    std::uint64_t generation() const;
    // For a record read from a file while `generation()` answered `since`:
    // the record now held under the id, the given one unless one was put
    // meanwhile. After an erase since then (its file may be gone) nothing is
    // put and the given record comes back.
    Record putLoaded(std::string id, Record record, std::uint64_t since);
    void erase(std::string_view id);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    std::uint64_t erasures_ = 0;
};

class CollectionReporter {
public:
    using MemberMap = codec::json::OrderedMap<std::string, CollectionMemberDescription>;
    using Members = std::shared_ptr<const MemberMap>;
    static constexpr std::string_view FILE_NAME = "collection";
    static constexpr std::string_view CACHE_FILE_PREFIX = "cache_";

    // The files under the root of `files`; standard instruments render with
    // the user blocks of `blocks`. Saves (and cache file retries) wait on
    // `saves` when given (a manual clock in tests).
    CollectionReporter(CentralSerializer files, const UserBlockStores& blocks,
                       std::chrono::milliseconds saveDelay = kSaveDelay, platform::tasks::Scheduler* saves = nullptr);
    CollectionReporter(const CollectionReporter&) = delete;
    CollectionReporter& operator=(const CollectionReporter&) = delete;

    // Loads "collection" once (missing or unreadable: empty); concurrent first
    // calls load once. The members, never null, never changed in place.
    Members ensureLoaded();
    Members members() { return ensureLoaded(); }
    // Throws reporters::ChangeNotKept while "collection" is held back (it
    // could not be read and is left as it is): every change of the members is
    // refused then, before a cache record is written.
    void refuseUnlessKept() { store_.refuseUnlessKept(); }

    // Puts the member under its id (an existing id keeps its place, a new one
    // goes last), then notifyAndDebounce. Changes are made one at a time.
    void add(CollectionMemberDescription member);
    // Renders the diagram on the caller's thread, caches it under the
    // diagram's id, writes its cache file, then adds it as a standard member.
    // A failed render reaches the caller with nothing changed; a failed file
    // write is printed and the member is added all the same.
    void addStandard(const model::DiagramDescription& diagram);
    // Caches and writes a new sampler under a new UUID, adds it as a sampler
    // member and returns the id. Throws std::invalid_argument, changing
    // nothing, for a sampler that could not be played (see unplayableReason).
    std::string addSampler(std::string name, engine::Instrument::SharedSampleTable table, float fundamentalHz,
                           std::int32_t sustainStart, std::optional<std::int32_t> sustainEnd);
    // Drops the member, its cache record and its cache file; an id that is no
    // member is dropped all the same. Publishes and saves nothing: the caller
    // ends the deletion with notifyAndDebounce(). Waits for a running edit.
    // Once it returns no lookup finds the record: a lookup that read the file
    // before does not keep what it read.
    void remove(const std::string& id);
    // Gives the first one-shot member whose cacheId is the id these notes,
    // under its own id and in its place, and publishes and saves the
    // collection; false, with nothing published, when no member matches.
    bool setOneShotNotes(const std::string& cacheId, std::vector<std::int32_t> midiNotes);

    // Publishes the members now; the file is written 2,000 ms after the last call.
    void notifyAndDebounce();
    // Publishes the members as they are and schedules no save.
    void publish();
    // Receives every publication (the live state element and its push); may be empty.
    void setPublisher(std::function<void(Members)> publish);

    // The memory cache, read and written directly by those who make records.
    CachedInstruments& cachedInstruments() { return cache_; }

    // The record under the id when it is of the asked kind: from memory, else
    // read from "cache_<id>" and kept in memory. Nothing for a record of
    // another kind, a missing file (silently), a file that does not decode as
    // that kind or cannot be played (printed; the file stays as it is) and an
    // id that is no file name. Reads run on the caller's thread.
    std::shared_ptr<const CachedInstrument> getCachedInstrument(std::string_view id, model::InstrumentType type);
    // Writes "cache_<id>" at once (temporary file, sync, rename); the memory
    // cache is not touched. Failures are printed, never thrown, and the file
    // is tried again later with the record the memory cache then holds under
    // the id (none: nothing is written), until it is written, the id is
    // removed or a later write of it succeeds.
    void writeCacheFile(std::string_view id, const CachedInstrument& record);

    // One edit of a cached record: with the record getCachedInstrument gives,
    // `edit` builds the new one (nothing: no change); it replaces the record
    // in memory, is written to its cache file, and then `stored` runs with it.
    // Edits run one at a time, so none is built from a record another edit is
    // replacing. Returns the new record, or null when there was no record of
    // that kind or no change. What `edit` throws leaves everything as it was.
    using RecordEdit = std::function<std::optional<CachedInstrument>(const CachedInstrument&)>;
    std::shared_ptr<const CachedInstrument> editCachedInstrument(
        std::string_view id, model::InstrumentType type, const RecordEdit& edit,
        const std::function<void(const CachedInstrument&)>& stored = {});

    // For tests: runs in a lookup between reading a cache file and keeping its
    // record. Set it while no lookup runs.
    void setLoadHook(std::function<void(std::string_view id)> hook) { loadHook_ = std::move(hook); }

    // At start: removes the cache files ("cache_<id>", regular files) that no
    // stored member refers to and whose id is not in `keep`, such as those of
    // members added just before a kill, whose save never came. Removes nothing
    // while the collection file could not be read or an unreadable copy of it
    // is kept aside, since their members may be among the missing.
    void removeOrphanedCacheFiles(const std::set<std::string, std::less<>>& keep = {});

    // Writes a pending save (and the cache files waiting to be tried again) now.
    void flush();

private:
    bool writeRecord(const std::string& file, const CachedInstrument& record) const;

    const CentralSerializer files_;
    const UserBlockStores& blocks_;
    JsonStore<MemberMap> store_;
    CachedInstruments cache_;
    std::mutex editMutex_;  // one record edit (or removal) at a time; held while its file is written
    std::function<void(std::string_view id)> loadHook_;
    PendingSaves cacheRetries_;  // cache files that could not be written; last: runs while the cache exists
};

// "cache_<id>", or nothing (printed) for an id that is no single file name.
std::optional<std::string> cacheFileName(std::string_view id);

}  // namespace reporters
