#pragma once
// A clock that stands still until the test moves it. advance() runs the work
// that falls due on the calling thread, in time order (work due at the same
// moment in the order it was scheduled), including work scheduled meanwhile;
// cancelled work never runs. Scheduling and cancelling are safe from any thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Tasks.hpp"

namespace testsupport {

class ManualScheduler final : public platform::tasks::Scheduler {
public:
    using Millis = std::chrono::milliseconds;

    // Work that never ran goes with the clock, and what it holds with it: a
    // player's run holds its own jobs, so neither would ever be freed.
    ~ManualScheduler() override {
        for (const auto& entry : pending_) entry->cancel();
    }

    platform::tasks::Job launch(std::function<void()> work) override { return delay(Millis::zero(), std::move(work)); }

    platform::tasks::Job delay(Millis wait, std::function<void()> work) override {
        auto entry = std::make_shared<Entry>(std::move(work));
        std::lock_guard lock(mutex_);
        // Saturating: the longest wait is due at the end of time, never before.
        const Millis positive = std::max(wait, Millis::zero());
        entry->due = positive > Millis::max() - now_ ? Millis::max() : now_ + positive;
        entry->order = nextOrder_++;
        pending_.push_back(entry);
        return platform::tasks::Job(entry);
    }

    Millis now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void advance(Millis step) {
        std::unique_lock lock(mutex_);
        const Millis target = now_ + step;
        for (;;) {
            std::erase_if(pending_, [](const std::shared_ptr<Entry>& e) { return !e->isActive(); });
            const auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a->due != b->due ? a->due < b->due : a->order < b->order;
            });
            if (next == pending_.end() || (*next)->due > target) break;
            const std::shared_ptr<Entry> entry = *next;
            pending_.erase(next);
            now_ = entry->due;
            lock.unlock();
            entry->run();
            lock.lock();
        }
        now_ = target;
    }

    // Work scheduled and neither run nor cancelled.
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(pending_.begin(), pending_.end(), [](const auto& e) { return e->isActive(); }));
    }

private:
    class Entry final : public platform::tasks::Job::Control {
    public:
        explicit Entry(std::function<void()> work) : work_(std::move(work)) {}

        void cancel() override {
            std::function<void()> dropped;
            std::lock_guard lock(mutex_);
            if (done_) return;
            cancelled_ = true;
            dropped = std::move(work_);
        }
        bool isActive() override {
            std::lock_guard lock(mutex_);
            return !cancelled_ && !done_;
        }
        // A cancel that comes while the work runs lets it complete.
        void run() {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_ || done_) return;
                work = std::move(work_);
            }
            work();
            std::lock_guard lock(mutex_);
            done_ = !cancelled_;
        }

        Millis due{};
        std::uint64_t order = 0;

    private:
        std::mutex mutex_;
        bool cancelled_ = false;
        bool done_ = false;
        std::function<void()> work_;
    };

    mutable std::mutex mutex_;
    Millis now_{};
    std::uint64_t nextOrder_ = 0;
    std::vector<std::shared_ptr<Entry>> pending_;
};

}  // namespace testsupport
