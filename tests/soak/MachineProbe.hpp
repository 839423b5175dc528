// How late the machine itself wakes a real-time thread: four threads at the
// audio thread's priority (SCHED_FIFO 1 where the process may), free to run on
// any core like it, sleeping 2 ms at a time. A callback over its block in the
// same seconds as a late probe points at the machine (a busy non-preemptible
// kernel, a hypervisor), not at the callback's own work. Not pinned: a pinned
// thread of equal priority makes the scheduler push the running audio thread
// to another core each time it wakes. It only reports; the soak's checks stay
// as they are.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace soak {

class MachineProbe {
public:
    static constexpr std::int64_t kBudgetNs = 21'333'333;
    static constexpr int kThreads = 4;

    MachineProbe() {
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~MachineProbe() {
        running_ = false;
        for (auto& t : threads_) t.join();
    }
    MachineProbe(const MachineProbe&) = delete;
    MachineProbe& operator=(const MachineProbe&) = delete;

    // The latest wake-up since the last call, in ms; what the whole run saw.
    double takeIntervalWorstMs() { return static_cast<double>(intervalWorst_.exchange(0)) / 1e6; }
    double worstMs() const { return static_cast<double>(worst_.load()) / 1e6; }
    long overBudget() const { return overBudget_.load(); }
    bool realTime() const { return realTime_.load() == static_cast<int>(threads_.size()); }

private:
    static std::int64_t nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

    static void raise(std::atomic<std::int64_t>& most, std::int64_t value) {
        std::int64_t seen = most.load();
        while (value > seen && !most.compare_exchange_weak(seen, value)) {}
    }

    void run() {
        const sched_param priority{1};
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0) ++realTime_;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (running_) {
            next.tv_nsec += 2'000'000;
            if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t late = nanos(now) - nanos(next);
            raise(intervalWorst_, late);
            raise(worst_, late);
            if (late > kBudgetNs) ++overBudget_;
            if (late > 1'000'000) next = now;  // no burst of catch-up wake-ups
        }
    }

    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> intervalWorst_{0};
    std::atomic<std::int64_t> worst_{0};
    std::atomic<long> overBudget_{0};
    std::atomic<int> realTime_{0};
    std::vector<std::thread> threads_;  // last: they use the members above
};

}  // namespace soak
