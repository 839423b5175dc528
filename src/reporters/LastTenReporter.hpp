#pragma once
// The recents: the ten newest instruments put on a voice from a diagram
// without entering the collection, newest first, in the store file "recents".
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/Json.hpp"
#include "model/Descriptions.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

class LastTenReporter {
public:
    using RecentMap = codec::json::OrderedMap<std::string, model::DiagramDescription>;
    using Recents = std::shared_ptr<const RecentMap>;
    static constexpr std::string_view FILE_NAME = "recents";
    static constexpr std::string_view ID_PREFIX = "transient_";
    static constexpr std::size_t KEPT = 10;

    // The file under the root of `files`. Saves wait on `saves` when given (a manual clock in tests).
    explicit LastTenReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                             platform::tasks::Scheduler* saves = nullptr);
    LastTenReporter(const LastTenReporter&) = delete;
    LastTenReporter& operator=(const LastTenReporter&) = delete;

    // Loads "recents" once (missing or unreadable: none), whole and in the
    // file's order, even past ten. Never null, never changed in place.
    Recents ensureLoaded();
    Recents recents() { return ensureLoaded(); }

    // Records a diagram under "transient_" and a new UUID, first; keeps the
    // ten newest; then notifyAndDebounce. Returns the stored description.
    // Names are kept as given, also when another entry has the same one.
    model::DiagramDescription addTransient(std::string name, model::NodeDescription node);

    // Publishes the recents now; the file is written 2,000 ms after the last call.
    void notifyAndDebounce();
    // Receives every publication (the live state element and its push); may be empty.
    void setPublisher(std::function<void(Recents)> publish);

    // Writes a pending save now.
    void flush();

private:
    JsonStore<RecentMap> store_;
};

}  // namespace reporters
