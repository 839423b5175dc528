#pragma once
// Work sized from the machine the test runs on. A test that holds work
// against a time limit measures what that work costs here first, before it
// loads the machine itself, and gives it a small part of the limit: a CPU
// several times slower, or a core shared with busy processes, then still
// leaves room, and a fast one still does the work the test is about.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace testsupport {

// What one run of a piece of work cost: the CPU time of the thread that did
// it, and the wall-clock time it took.
struct WorkCost {
    std::chrono::nanoseconds cpu{};
    std::chrono::nanoseconds wall{};
};

// CPU time the calling thread has used.
inline std::chrono::nanoseconds threadCpuTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// Runs work() on the calling thread; answers its cost.
template <class Work>
WorkCost timeOnThisThread(Work&& work) {
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto cpuBefore = threadCpuTime();
    work();
    return {threadCpuTime() - cpuBefore, std::chrono::steady_clock::now() - wallBefore};
}

// How many units, at most `most`, a work whose cost grows with their number
// may have so that one run costs about `target` on the clock `counted`
// (&WorkCost::cpu or &WorkCost::wall): the clock of the limit the work is
// held to. run(count) does that many units and answers their cost
// (timeOnThisThread, or the clocks of the thread that did them). The count
// doubles until three runs each cost an eighth of the target, so that timer
// steps, a run's fixed cost and a first run's one-time cost weigh little;
// the least of the three counts, since a busy moment only adds to it. At
// least one unit.
template <class Run>
std::uint64_t countCosting(std::chrono::nanoseconds target, std::chrono::nanoseconds WorkCost::*counted, Run&& run,
                           std::uint64_t most = std::uint64_t{1} << 62) {
    const std::chrono::nanoseconds enough = target / 8;
    std::uint64_t count = 1;
    std::chrono::nanoseconds cost{};
    for (;;) {
        cost = run(count).*counted;
        for (int again = 0; again < 2 && cost >= enough; ++again) cost = std::min(cost, run(count).*counted);
        if (cost >= enough || count >= most) break;
        count = std::min(2 * count, most);
    }
    const double units = static_cast<double>(count) * static_cast<double>(target.count()) /
                         static_cast<double>(std::max<std::chrono::nanoseconds::rep>(1, cost.count()));
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(units, static_cast<double>(most))), 1, most);
}

}  // namespace testsupport
