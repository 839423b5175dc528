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

void runWrite(const std::string& fileName, const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        CentralSerializer::reportFailure("cannot save", fileName, e);
    } catch (...) {
        std::fprintf(stderr, "[VANTRO] cannot save store file %s: unknown exception\n", fileName.c_str());
    }
}

}  // namespace

struct PendingSaves::Impl {
    struct Entry {
        std::function<void()> write;
        platform::tasks::Job job;
        std::uint64_t generation = 0;
    };
    // A write taken from the entries that has not finished yet.
    struct Flight {
        std::string fileName;
        std::function<void()> write;
        bool cancelled = false;
    };
    using Flights = std::list<Flight>;

    Impl(std::chrono::milliseconds d, platform::tasks::Scheduler* s) : delay(d), scheduler(s) {}

    // Called by the delayed job: runs the write unless it was replaced,
    // cancelled or flushed in the meantime.
    void due(const std::string& fileName, std::uint64_t generation) {
        Flights::iterator flight;
        {
            std::lock_guard lock(mutex);
            auto it = entries.find(fileName);
            if (it == entries.end() || it->second.generation != generation) return;
            flight = flights.insert(flights.end(), Flight{fileName, std::move(it->second.write)});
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
                taken.push_back(flights.insert(flights.end(), Flight{name, std::move(entry.write)}));
            }
            entries.clear();
        }
        std::lock_guard running(writing);
        for (auto flight : taken) land(flight);
    }

    // Runs a taken write (unless cancelled before it began), then lets
    // cancel() of its file return. Called with `writing` held.
    void land(Flights::iterator flight) {
        bool cancelled;
        {
            std::lock_guard lock(mutex);
            cancelled = flight->cancelled;
        }
        if (!cancelled) runWrite(flight->fileName, flight->write);
        {
            std::lock_guard lock(mutex);
            flights.erase(flight);
        }
        landed.notify_all();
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
    // Held while writes run, so the owner can wait for writes started by
    // flushPendingSaves() on another thread.
    std::mutex writing;
    // Last: its jobs end before the rest goes. Reset when the owner goes.
    std::optional<platform::tasks::TaskScope> scope{std::in_place};
};

namespace {

// Never destroyed: flushPendingSaves() may run while statics go away at exit.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<PendingSaves::Impl>> all;
};

Registry& registry() {
    union Forever {
        Registry value;
        Forever() : value() {}
        ~Forever() {}
    };
    static Forever forever;
    return forever.value;
}

}  // namespace

PendingSaves::PendingSaves(std::chrono::milliseconds delay, platform::tasks::Scheduler* scheduler)
    : impl_(std::make_shared<Impl>(delay, scheduler)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.all, [](const auto& w) { return w.expired(); });
    r.all.push_back(impl_);
}

PendingSaves::~PendingSaves() {
    impl_->flush();
    { std::lock_guard running(impl_->writing); }
    // Waits for a due write running on the pool; no write of the owner can start after this.
    impl_->scope.reset();
}

void PendingSaves::schedule(const std::string& fileName, std::function<void()> write) {
    std::lock_guard lock(impl_->mutex);
    Impl::Entry& entry = impl_->entries[fileName];
    entry.job.cancel();
    entry.write = std::move(write);
    entry.generation = ++impl_->nextGeneration;
    // The job cannot outlive *impl_: the scope inside it cancels and waits for
    // its jobs, and the destructor's flush cancels those of another scheduler.
    platform::tasks::Scheduler& scheduler = impl_->scheduler ? *impl_->scheduler : *impl_->scope;
    entry.job = scheduler.delay(impl_->delay, [impl = impl_.get(), fileName, generation = entry.generation] {
        impl->due(fileName, generation);
    });
}

void PendingSaves::cancel(const std::string& fileName) {
    impl_->cancel(fileName);
}

void PendingSaves::flush() {
    impl_->flush();
}

void flushPendingSaves() {
    std::vector<std::shared_ptr<PendingSaves::Impl>> live;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& w : r.all) {
            if (auto impl = w.lock()) live.push_back(std::move(impl));
        }
    }
    for (const auto& impl : live) impl->flush();
}

}  // namespace reporters
