#pragma once
// The performance monitor: every 250 ms it turns the durations of the last
// audio callbacks into a load, lets the load set the voices' polyphony
// cutoff while dynamic adjustment is on, and pushes a report.
//
// It reads the ring of callback durations that the audio device layer writes
// (20 entries in nanoseconds, 0 until written) through a span, and pushes the
// encoded report through its publisher (the "/ws/performance" channel, set
// from above). Nothing here runs on the audio thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "model/PerformanceReport.hpp"
#include "platform/Tasks.hpp"

namespace engine {
class Mixer;
}

namespace reporters {

class PerformanceReporter {
public:
    static constexpr std::size_t RING_SIZE = 20;
    using DurationRing = std::span<const std::atomic<std::int64_t>, RING_SIZE>;
    using Push = std::function<void(std::string frame)>;

    PerformanceReporter(DurationRing callbackTimes, engine::Mixer& mixer, Push push = {});
    PerformanceReporter(const PerformanceReporter&) = delete;
    PerformanceReporter& operator=(const PerformanceReporter&) = delete;

    // Where the encoded reports go from the next round on; replaces the one before.
    void setPublisher(Push push);

    // Launches the loop (once; later calls do nothing). Each round waits
    // 250 ms, then runs tick().
    void start();

    // One round: nothing when no callback has been measured yet; otherwise
    // the report, after setting the cutoffs and pushing it.
    std::optional<model::PerformanceReport> tick();

    // Mean of the entries above 0 as a share of one block's 21.333 ms, in
    // float; nothing when no entry is above 0.
    static std::optional<float> loadOf(DurationRing callbackTimes);
    // (load - 0.3) * -30 + 16 in float, clamped to 4..16, then truncated.
    static std::int32_t cutoffForLoad(float load);

    std::atomic<bool> adjustDynamically{false};
    // The mixer's vector switch itself, not a copy: the report can never show
    // a path the mixer is not taking.
    std::atomic<bool>& simdOptimization;

private:
    DurationRing callbackTimes_;
    engine::Mixer& mixer_;
    std::mutex pushMutex_;
    Push push_;  // under pushMutex_
    std::atomic<bool> started_{false};
    platform::tasks::TaskScope scope_;  // last: the loop stops before the rest goes
};

}  // namespace reporters
