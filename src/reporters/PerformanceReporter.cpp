/*
 * Measures how much of each audio block's time the callbacks use and can trade polyphony for
 * headroom. A background loop calls tick(), which averages the ring of durations, sets or reads
 * the voices' cutoff, and pushes the encoded report. The same loop then prints a line if more
 * callbacks ran over their budget. The switches are atomics and the publisher has its own mutex,
 * so other threads may change them while the loop runs.
 */
#include "reporters/PerformanceReporter.hpp"
#include "reporters/ProcessMixer.hpp"

#include "engine/Mixer.hpp"
#include "platform/PortAudioInitializer.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/FloatMath.hpp"

namespace reporters {

namespace {
constexpr std::chrono::milliseconds PERIOD{250};
constexpr float BLOCK_SECONDS = 0.021333333f;

// A callback that took longer than its block lasts is heard as a gap: one
// error line for each round in which more of them happened.
void reportOverBudgetCallbacks(std::int32_t& seen) {
    const auto& audio = platform::PortAudioInitializer::instance();
    const std::int32_t count = audio.overBudgetCallbacks.load();
    // The counter is a running total, so comparing it with the last one seen prints once for a
    // round that adds several: going from 3 to 5 gives one line saying 5.
    if (count == seen) return;
    seen = count;
    std::fprintf(stderr, "[VANTRO] audio callbacks over the 21.33 ms budget: %d so far, the longest %.3f ms\n",
                 static_cast<int>(count), static_cast<double>(audio.longestCallback.load()) / 1e6);
}
}  // namespace

PerformanceReporter::PerformanceReporter(DurationRing callbackTimes, engine::Mixer& mixer, Push push)
    : simdOptimization(mixer.simdOptimization), callbackTimes_(callbackTimes), mixer_(mixer), push_(std::move(push)) {}

PerformanceReporter& PerformanceReporter::shared() {
    // Never destroyed: its loop may still run while the process exits.
    static PerformanceReporter* monitor =
        new PerformanceReporter(platform::PortAudioInitializer::instance().callbackTimes, processMixer());
    return *monitor;
}

void PerformanceReporter::setPublisher(Push push) {
    std::lock_guard lock(pushMutex_);
    push_ = std::move(push);
}

void PerformanceReporter::start() {
    // The exchange lets just one of several simultaneous callers launch the loop.
    if (started_.exchange(true)) return;
    scope_.loop(
        [this, overBudgetSeen = std::int32_t{0}]() mutable -> std::optional<std::chrono::milliseconds> {
            tick();
            reportOverBudgetCallbacks(overBudgetSeen);
            return PERIOD;
        },
        PERIOD);
}

std::optional<float> PerformanceReporter::loadOf(DurationRing callbackTimes) {
    std::int64_t sum = 0;
    std::int32_t kept = 0;
    for (const auto& entry : callbackTimes) {
        const std::int64_t ns = entry.load(std::memory_order_relaxed);
        // Unwritten entries are left out of the mean, so a partly filled ring does not make the
        // load look too low. A single entry of 10,666,667 ns gives about 0.5.
        if (ns > 0) {
            sum += ns;
            ++kept;
        }
    }
    if (kept == 0) return std::nullopt;
    return static_cast<float>(sum) / (static_cast<float>(kept) * BLOCK_SECONDS * 1.0e9f);
}

std::int32_t PerformanceReporter::cutoffForLoad(float load) {
    // Loads up to 0.3 give 16, a load of 0.45 gives 11.5 and so 11, and from about 0.7 upwards the
    // clamp holds the cutoff at 4.
    const float raw = (load - 0.3f) * -30.0f + 16.0f;
    return engine::StandardInstrumentConstruction::toInt32(
        engine::StandardInstrumentConstruction::clampTo(raw, 4.0f, 16.0f));
}

std::optional<model::PerformanceReport> PerformanceReporter::tick() {
    const std::optional<float> load = loadOf(callbackTimes_);
    if (!load) return std::nullopt;
    model::PerformanceReport report;
    report.averageUsage = *load;
    report.adjustDynamically = adjustDynamically.load();
    report.simdOptimization = simdOptimization.load();
    // Tests the value copied into the report, so the report and the action agree even if the
    // switch flips during the round.
    if (report.adjustDynamically) {
        report.polyphonyCutoff = cutoffForLoad(*load);
        for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
            mixer_.voice(i).setPolyphonyCutoff(report.polyphonyCutoff);
    } else {
        // With adjustment off no voice is changed, and the first voice's cutoff is reported for
        // all.
        report.polyphonyCutoff = mixer_.voice(0).polyphonyCutoff();
    }
    Push push;
    {
        std::lock_guard lock(pushMutex_);
        // Copied so that the push runs without the mutex: a slow publisher does not block
        // setPublisher, though a round under way may still use the previous one.
        push = push_;
    }
    if (push) push(codec::json::encode(report));
    return report;
}

}  // namespace reporters
