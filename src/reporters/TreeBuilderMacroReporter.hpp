#pragma once
// The tree-builder macros: kept in "tree_builder_macros" under their ids, in
// the order they were added, and shown to every client. Macros only
// accumulate; their content is stored as received and never looked into.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/Json.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "reporters/JsonStore.hpp"

namespace reporters {

class TreeBuilderMacroReporter {
public:
    using MacroMap = codec::json::OrderedMap<std::string, model::TreeBuilderMacro>;
    static constexpr std::string_view FILE_NAME = "tree_builder_macros";

    // The file under the root of `files`. Saves wait on `saves` when given (a manual clock in tests).
    explicit TreeBuilderMacroReporter(CentralSerializer files, std::chrono::milliseconds saveDelay = kSaveDelay,
                                      platform::tasks::Scheduler* saves = nullptr);
    TreeBuilderMacroReporter(const TreeBuilderMacroReporter&) = delete;
    TreeBuilderMacroReporter& operator=(const TreeBuilderMacroReporter&) = delete;

    // Loads the file once (a missing or unreadable one gives no macros) and
    // returns the macros; never null, never changed in place.
    std::shared_ptr<const MacroMap> ensureLoaded();
    std::shared_ptr<const MacroMap> macros() { return ensureLoaded(); }

    // Stores a copy under a new UUID, last; the id sent is ignored. Then
    // publishes and schedules the save. Concurrent additions all land.
    void add(const model::TreeBuilderMacro& macro);

    // Publishes the macros now and saves them after the save delay.
    void notifyAndDebounce();

    // Receives every change (the live state element and its push), in the
    // order of the changes; may be empty.
    void setPublisher(std::function<void(std::shared_ptr<const MacroMap>)> publish);

    // Writes a pending save now.
    void flush() { store_.flush(); }

private:
    JsonStore<MacroMap> store_;
};

}  // namespace reporters
