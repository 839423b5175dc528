#include "reporters/JsonStore.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <optional>
#include <vector>

namespace reporters {

namespace {

// Answers whether the file was written; what it throws is printed and counts as failed.
bool runWrite(const std::string& fileName, const std::function<bool()>& write) {
    try {
        return write();
    } catch (const std::exception& e) {
        CentralSerializer::reportFailure("cannot save", fileName, e);
    } catch (...) {
        std::fprintf(stderr, "[VANTRO] cannot save store file %s: unknown exception\n", fileName.c_str());
    }
    return false;
}

// Twice the last wait, up to the cap (a wait already above it is kept).
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds last) {
    constexpr auto cap = PendingSaves::kMaxRetryDelay;
    return last >= cap / 2 ? std::max(last, cap) : last * 2;
}

}  // namespace

struct PendingSaves::Impl {
    struct Entry {
        std::function<bool()> write;
        platform::tasks::Job job;
        std::uint64_t generation = 0;
        std::chrono::milliseconds retryDelay{};  // the wait before trying again should it fail
        // On the scheduler's clock: when the oldest change this write holds came in.
        std::chrono::milliseconds heldSince{};
    };
    // A write taken from the entries that has not finished yet.
    struct Flight {
        std::string fileName;
        std::function<bool()> write;
        std::uint64_t generation = 0;
        std::chrono::milliseconds retryDelay{};
        bool cancelled = false;
    };
    using Flights = std::list<Flight>;

    Impl(std::chrono::milliseconds d, platform::tasks::Scheduler* s) : delay(d), scheduler(s) {}

    static Flight take(const std::string& fileName, Entry& entry) {
        return Flight{fileName, std::move(entry.write), entry.generation, entry.retryDelay};
    }

    platform::tasks::Scheduler& clock() {
        return scheduler ? *scheduler : static_cast<platform::tasks::Scheduler&>(*scope);
    }

    // Makes the entry of the file due after `wait`. Called with `mutex` held.
    void arm(const std::string& fileName, Entry& entry, std::chrono::milliseconds wait) {
        entry.job.cancel();
        entry.generation = ++nextGeneration;
        // The job cannot outlive *this: the scope inside it cancels and waits for
        // its jobs, and the owner's last flush cancels those of another scheduler.
        entry.job = clock().delay(wait, [this, fileName, generation = entry.generation] { due(fileName, generation); });
    }

    // Called by the delayed job: runs the write unless it was replaced,
    // cancelled or flushed in the meantime.
    void due(const std::string& fileName, std::uint64_t generation) {
        Flights::iterator flight;
        {
            std::lock_guard lock(mutex);
            auto it = entries.find(fileName);
            if (it == entries.end() || it->second.generation != generation) return;
            flight = flights.insert(flights.end(), take(fileName, it->second));
            entries.erase(it);
        }
        std::lock_guard running(writing);
        land(flight);
    }

    void flush() {
        std::vector<Flights::iterator> taken;
        {
            std::lock_guard lock(mutex);
            for (auto& [name, entry] : entries) {
                entry.job.cancel();
                taken.push_back(flights.insert(flights.end(), take(name, entry)));
            }
            entries.clear();
        }
        std::lock_guard running(writing);
        for (auto flight : taken) land(flight);
    }

    // Runs a taken write (unless cancelled before it began), makes it
    // pending again when it failed, then lets cancel() of its file return.
    // Called with `writing` held.
    void land(Flights::iterator flight) {
        bool cancelled;
        {
            std::lock_guard lock(mutex);
            cancelled = flight->cancelled;
        }
        const bool written = cancelled || runWrite(flight->fileName, flight->write);
        {
            std::lock_guard lock(mutex);
            if (!written && needsRetry(*flight)) {
                Entry& entry = entries[flight->fileName];
                entry.write = std::move(flight->write);
                entry.retryDelay = nextRetryDelay(flight->retryDelay);
                // Changes that come during the retry's wait are bounded from now, so
                // that a failing disk is tried at most once per bound, not per change.
                entry.heldSince = clock().now();
                arm(flight->fileName, entry, flight->retryDelay);
            }
            flights.erase(flight);
        }
        landed.notify_all();
    }

    // A failed write is tried again unless it was cancelled meanwhile, a
    // newer save of the file took its place, or the owner is going. Called
    // with `mutex` held.
    bool needsRetry(const Flight& failed) const {
        if (failed.cancelled || closing || entries.contains(failed.fileName)) return false;
        for (const Flight& f : flights) {
            if (f.fileName == failed.fileName && f.generation > failed.generation && !f.cancelled) return false;
        }
        return true;
    }

    void cancel(const std::string& fileName) {
        std::unique_lock lock(mutex);
        if (auto it = entries.find(fileName); it != entries.end()) {
            it->second.job.cancel();
            entries.erase(it);
        }
        const auto inFlight = [&] {
            bool any = false;
            for (Flight& f : flights) {
                if (f.fileName != fileName) continue;
                f.cancelled = true;
                any = true;
            }
            return any;
        };
        // A write already under way completes; wait for it, so that what the
        // caller does next (deleting the file) cannot be undone by it.
        landed.wait(lock, [&] { return !inFlight(); });
    }

    const std::chrono::milliseconds delay;
    platform::tasks::Scheduler* const scheduler;  // null: `scope`
    std::mutex mutex;
    std::condition_variable landed;
    std::map<std::string, Entry> entries;
    Flights flights;
    std::uint64_t nextGeneration = 0;
    bool closing = false;  // set as the owner goes: nothing is scheduled any more
    // Held while writes run: one write at a time, and the owner waits for a
    // flush running on another thread.
    std::mutex writing;
    // Last: its jobs end before the rest goes. Reset when the owner goes.
    std::optional<platform::tasks::TaskScope> scope{std::in_place};
};

void refuseChangeUnlessKept(const CentralSerializer& files, std::string_view name) {
    if (!files.isHeldBack(name)) return;
    throw ChangeNotKept("Not kept: the store file " + CentralSerializer::printableName(name) +
                        " could not be read and is left as it is, so no change to it can be saved; nothing was "
                        "changed. The engine's log says why it could not be read.");
}

PendingSaves::PendingSaves(std::chrono::milliseconds delay, platform::tasks::Scheduler* scheduler)
    : impl_(std::make_shared<Impl>(delay, scheduler)) {}

PendingSaves::~PendingSaves() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->flush();
    { std::lock_guard running(impl_->writing); }
    // Waits for a due write running on the pool; no write of the owner can start after this.
    impl_->scope.reset();
}

void PendingSaves::scheduleWrite(const std::string& fileName, std::function<bool()> write) {
    std::lock_guard lock(impl_->mutex);
    const std::chrono::milliseconds now = impl_->clock().now();
    const auto [it, fresh] = impl_->entries.try_emplace(fileName);
    Impl::Entry& entry = it->second;
    if (fresh) entry.heldSince = now;
    entry.write = std::move(write);
    entry.retryDelay = impl_->delay;
    // Each change starts the delay again, but never past the bound from the
    // oldest change still waiting: a steady stream of changes is still written.
    const std::chrono::milliseconds left =
        std::max(entry.heldSince + kMaxSaveWait - now, std::chrono::milliseconds::zero());
    impl_->arm(fileName, entry, std::min(impl_->delay, left));
}

void PendingSaves::cancel(const std::string& fileName) { impl_->cancel(fileName); }

void PendingSaves::flush() { impl_->flush(); }

}  // namespace reporters
