#pragma once
// A store of user entries, each under its own key, and the catalogue clients
// see of it: the built-ins, then the user entries. The catalogue's form is the
// store's own: `Store::buildCatalogue(const EntryMap&)`.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "codec/Json.hpp"
#include "platform/Tasks.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/PluginKeys.hpp"

namespace reporters {

template <class Store, class Entry, class Facade>
class UserCatalogueStore {
public:
    using EntryMap = codec::json::OrderedMap<std::string, Entry>;
    using Snapshot = std::shared_ptr<const EntryMap>;
    using Catalogue = codec::json::OrderedMap<std::string, Facade>;

    UserCatalogueStore(const UserCatalogueStore&) = delete;
    UserCatalogueStore& operator=(const UserCatalogueStore&) = delete;

    // The current map, loading the file on first use (empty when it is
    // missing or unreadable); replaced as a whole on every change. Never null.
    Snapshot ensureLoaded() { return store_.ensureLoaded(); }
    // By map key. Shares the snapshot it came from: no copy, valid after the
    // store changes.
    std::shared_ptr<const Entry> getByKey(std::string_view key) {
        const Snapshot map = ensureLoaded();
        if (const Entry* entry = map->find(key)) return {map, entry};
        return nullptr;
    }

    // The catalogue of the current map.
    Catalogue buildCatalogue() { return Store::buildCatalogue(*ensureLoaded()); }

    // The key a plugin reporting this name is stored under: the key of the
    // first entry named so (an unnamed entry by its key), else a new UUID.
    std::string keyForName(std::string_view name) { return reporters::keyForName(*ensureLoaded(), name); }

    // Puts the entry under its key (an existing key keeps its place, a new
    // one goes last), then notifyAndDebounce.
    void add(Entry entry) {
        store_.update([&](const EntryMap& current) {
            EntryMap next = current;
            next.insertOrAssign(entry.key, entry);
            return next;
        });
    }
    // Publishes the catalogue; the file is written 2,000 ms after the last call.
    void notifyAndDebounce() { store_.notifyAndDebounce(); }
    // Receives every catalogue published, in the order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
        if (!publish) {
            store_.setPublisher({});
            return;
        }
        store_.setPublisher([publish = std::move(publish)](Snapshot entries) {
            publish(std::make_shared<const Catalogue>(Store::buildCatalogue(*entries)));
        });
    }
    // Writes a pending save now.
    void flush() { store_.flush(); }

protected:
    // Saves wait on `saves` when given (a manual clock in tests).
    UserCatalogueStore(CentralSerializer files, std::string_view fileName, std::chrono::milliseconds saveDelay,
                       platform::tasks::Scheduler* saves)
        : store_(
              std::move(files), std::string(fileName), [] { return EntryMap{}; }, saveDelay, saves) {}

private:
    JsonStore<EntryMap> store_;
};

}  // namespace reporters
