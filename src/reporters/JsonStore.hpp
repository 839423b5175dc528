#pragma once
// Delayed saves and the store template: a store file mirrored by an immutable
// in-memory snapshot. Changes publish at once; the file is written once a
// burst of changes has been quiet for the save delay.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Tasks.hpp"
#include "reporters/CentralSerializer.hpp"

namespace reporters {

// Pending saves keyed by file name: one pending save per file; a new schedule
// replaces the pending one of the same file only and starts the delay again,
// but a change is written at most kMaxSaveWait after it was scheduled, however
// steadily later changes come. A write that fails (answers
// false or throws) is pending again, after the delay and then twice as long
// each time, up to kMaxRetryDelay, until it succeeds, is replaced or is
// cancelled: a full disk delays a save, never drops it. Destroying it runs
// its pending writes on the destroying thread (once, with no retry): declare
// it after everything the writes use. It knows no file: the writes it runs
// carry their own root.
class PendingSaves {
public:
    // The delays run on its own task scope, or on `scheduler` when one is
    // given (a manual clock in tests), which must honour cancelled jobs.
    explicit PendingSaves(std::chrono::milliseconds delay = kSaveDelay,
                          platform::tasks::Scheduler* scheduler = nullptr);
    ~PendingSaves();
    PendingSaves(const PendingSaves&) = delete;
    PendingSaves& operator=(const PendingSaves&) = delete;

    static constexpr std::chrono::milliseconds kMaxRetryDelay{60000};
    static constexpr std::chrono::milliseconds kMaxSaveWait{10000};

    // write runs on the pool after the delay unless rescheduled or cancelled,
    // and answers whether the file was written; a write that answers nothing
    // counts as written unless it throws. A write that has already begun is
    // not interrupted.
    template <class Write>
    void schedule(const std::string& fileName, Write write) {
        if constexpr (std::is_void_v<std::invoke_result_t<Write&>>) {
            scheduleWrite(fileName, [write = std::move(write)]() mutable {
                write();
                return true;
            });
        } else {
            scheduleWrite(fileName, std::function<bool()>(std::move(write)));
        }
    }
    // Drops the pending save of the file and, when one is already writing,
    // returns only after it has finished, so a delete that follows is final.
    // Never call it from a write of the same object.
    void cancel(const std::string& fileName);
    // Pending writes now, on the caller's thread; those that fail are pending again.
    void flush();

    struct Impl;

private:
    void scheduleWrite(const std::string& fileName, std::function<bool()> write);

    std::shared_ptr<Impl> impl_;
};

// A change to a store whose file could not be read and is left as it is: no
// save may replace that file, so the change would never be kept. It is
// refused before anything changes, with the reason as its message.
struct ChangeNotKept : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws ChangeNotKept while the file `name` under `files` is held back: for
// the stores, and for a store that writes its file itself.
void refuseChangeUnlessKept(const CentralSerializer& files, std::string_view name);

template <class State>
class JsonStore {
public:
    // The file `fileName` under the root of `files`. Saves wait on `scheduler`
    // when one is given (a manual clock in tests).
    JsonStore(CentralSerializer files, std::string fileName, std::function<State()> makeDefault,
              std::chrono::milliseconds saveDelay = kSaveDelay, platform::tasks::Scheduler* scheduler = nullptr)
        : files_(std::move(files)),
          fileName_(std::move(fileName)),
          makeDefault_(std::move(makeDefault)),
          pending_(saveDelay, scheduler) {}

    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    const std::string& fileName() const { return fileName_; }

    // The first call loads the file (or makes the default when it is missing
    // or unreadable); it is never retried, and concurrent first calls load once.
    std::shared_ptr<const State> ensureLoaded() {
        std::call_once(loaded_, [this] {
            std::optional<State> loaded;
            if (writeDefaultAtOnce_) {
                // The literal null counts as no content, not as a broken file.
                std::optional<std::optional<State>> read = files_.template load<std::optional<State>>(fileName_);
                if (read && *read) loaded = std::move(**read);
            } else {
                loaded = files_.template load<State>(fileName_);
            }
            const bool useDefault = !loaded;
            publishState(std::make_shared<const State>(useDefault ? makeDefault_() : std::move(*loaded)));
            // A file that could not be read is not written over: the mechanism refuses.
            if (useDefault && writeDefaultAtOnce_) write();
        });
        return current();
    }

    // Set before the first load: a file that is missing, holds the literal null
    // or cannot be used gets the default written at once on loading.
    void setWriteDefaultAtOnce(bool atOnce) { writeDefaultAtOnce_ = atOnce; }

    std::shared_ptr<const State> snapshot() { return ensureLoaded(); }

    // Throws ChangeNotKept while the file is held back (its read failed and it
    // is left as it is): every change below checks it first, and a caller
    // with work to do before its change (a record to write) may check sooner.
    void refuseUnlessKept() {
        ensureLoaded();
        refuseChangeUnlessKept(files_, fileName_);
    }

    // Serialised read-modify-write: no change is lost. Publishes the new
    // state, schedules the save and returns the new state. The publisher and
    // change must not call update() of the same store. Refused (ChangeNotKept)
    // while the file is held back, as are the other changes below.
    std::shared_ptr<const State> update(const std::function<State(const State&)>& change) {
        refuseUnlessKept();
        std::lock_guard lock(changeMutex_);
        auto next = std::make_shared<const State>(change(*current()));
        publishState(next);
        publishAndScheduleLocked(next);
        return next;
    }

    // As update(), when `change` gives a new state; nothing (the change found
    // nothing to do) keeps the state and publishes and saves nothing.
    // Returns the state the store holds afterwards.
    std::shared_ptr<const State> updateIf(const std::function<std::optional<State>(const State&)>& change) {
        refuseUnlessKept();
        std::lock_guard lock(changeMutex_);
        std::optional<State> changed = change(*current());
        if (!changed) return current();
        auto next = std::make_shared<const State>(std::move(*changed));
        publishState(next);
        publishAndScheduleLocked(next);
        return next;
    }

    // As update(), but neither publishes nor schedules the save: the caller
    // finishes the change with notifyAndDebounce() once it is whole.
    std::shared_ptr<const State> updateUnpublished(const std::function<State(const State&)>& change) {
        refuseUnlessKept();
        std::lock_guard lock(changeMutex_);
        auto next = std::make_shared<const State>(change(*current()));
        publishState(next);
        return next;
    }

    // As update(), but schedules the save without publishing: for a change
    // clients are not shown until the next published one.
    std::shared_ptr<const State> updateSaveOnly(const std::function<State(const State&)>& change) {
        refuseUnlessKept();
        std::lock_guard lock(changeMutex_);
        auto next = std::make_shared<const State>(change(*current()));
        publishState(next);
        pending_.schedule(fileName_, [this] { return write(); });
        return next;
    }

    // Publishes the current state now, then (re)schedules the delayed save.
    void notifyAndDebounce() {
        ensureLoaded();
        std::lock_guard lock(changeMutex_);
        publishAndScheduleLocked(current());
    }

    // Publishes a variant of the current state that is neither kept nor saved,
    // in turn with the changes, so that it never overtakes a later one.
    void publishVariant(const std::function<State(const State&)>& variant) {
        ensureLoaded();
        std::lock_guard lock(changeMutex_);
        if (publisher_) publisher_(std::make_shared<const State>(variant(*current())));
    }

    // The client-visible view of the store (live state + push); may be empty.
    // It runs inside the change it publishes, so publications keep the order
    // of the changes; it gets the immutable state itself, to keep without a copy.
    void setPublisher(std::function<void(std::shared_ptr<const State>)> publish) {
        std::lock_guard lock(changeMutex_);
        publisher_ = std::move(publish);
    }

    // Optional: the JSON text written instead of the encoded State.
    void setSaveShaper(std::function<std::string(const State&)> shape) {
        std::lock_guard lock(stateMutex_);
        shaper_ = std::move(shape);
    }

    void flush() { pending_.flush(); }

private:
    // Readers copy the pointer under a short lock, so they never see a half-built state.
    std::shared_ptr<const State> current() const {
        std::lock_guard lock(stateMutex_);
        return state_;
    }
    void publishState(std::shared_ptr<const State> next) {
        std::lock_guard lock(stateMutex_);
        state_.swap(next);
    }

    void publishAndScheduleLocked(const std::shared_ptr<const State>& state) {
        if (publisher_) publisher_(state);
        pending_.schedule(fileName_, [this] { return write(); });
    }

    // Runs when the save is due: writes the state of that moment, so a retry
    // writes the latest state. Answers whether the file holds it.
    bool write() {
        std::shared_ptr<const State> state;
        std::function<std::string(const State&)> shaper;
        {
            std::lock_guard lock(stateMutex_);
            state = state_;
            shaper = shaper_;
        }
        if (!shaper) return files_.save(fileName_, *state);
        std::string text;
        try {
            text = shaper(*state);
        } catch (const std::exception& e) {
            CentralSerializer::reportFailure("cannot encode", fileName_, e);
            return false;
        }
        return files_.writeText(fileName_, text);
    }

    const CentralSerializer files_;
    const std::string fileName_;
    std::function<State()> makeDefault_;
    bool writeDefaultAtOnce_ = false;  // set before the first load
    std::once_flag loaded_;
    mutable std::mutex stateMutex_;  // short holds only: state_ and shaper_
    std::shared_ptr<const State> state_;
    std::function<std::string(const State&)> shaper_;
    std::mutex changeMutex_;  // one change (and its publish) at a time
    std::function<void(std::shared_ptr<const State>)> publisher_;
    PendingSaves pending_;  // last: destroyed first, writing what is pending while the rest still exists
};

}  // namespace reporters
