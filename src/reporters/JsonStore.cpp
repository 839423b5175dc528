#include "reporters/JsonStore.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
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

    explicit Impl(std::chrono::milliseconds d) : delay(d) {}

    // Called by the delayed job: runs the write unless it was replaced,
    // cancelled or flushed in the meantime.
    void due(const std::string& fileName, std::uint64_t generation) {
        std::function<void()> write;
        {
            std::lock_guard lock(mutex);
            auto it = entries.find(fileName);
            if (it == entries.end() || it->second.generation != generation) return;
            write = std::move(it->second.write);
            entries.erase(it);
        }
        std::lock_guard running(writing);
        runWrite(fileName, write);
    }

    void flush() {
        std::map<std::string, Entry> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(entries);
        }
        for (auto& [name, entry] : taken) entry.job.cancel();
        std::lock_guard running(writing);
        for (auto& [name, entry] : taken) runWrite(name, entry.write);
    }

    const std::chrono::milliseconds delay;
    std::mutex mutex;
    std::map<std::string, Entry> entries;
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

PendingSaves::PendingSaves(std::chrono::milliseconds delay) : impl_(std::make_shared<Impl>(delay)) {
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
    // The job cannot outlive *impl_: the scope inside it cancels and waits for its jobs.
    entry.job = impl_->scope->delay(impl_->delay, [impl = impl_.get(), fileName, generation = entry.generation] {
        impl->due(fileName, generation);
    });
}

void PendingSaves::cancel(const std::string& fileName) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(fileName);
    if (it == impl_->entries.end()) return;
    it->second.job.cancel();
    impl_->entries.erase(it);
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
