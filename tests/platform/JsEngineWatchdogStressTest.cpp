// Several engines at once, each mixing quick calls, calls that outlast a
// watchdog slice and go on, and endless loops stopped by a short limit. The
// watchdog's timer thread is shared by every engine in the process, and a
// race between its timers and a stop shows as an abort of the whole process:
// a run of this test that ends at all has not met it. The same drive through
// plugin hosts: there a race ends only the helper, whose call fails and whose
// successor takes the next; the supervising process lives on.
//   VANTRO_JS_STRESS_SECONDS=600      the long form (default: a few seconds)
//   VANTRO_JS_STRESS_ENGINES=6        engines at once (default 4)
//   VANTRO_JS_STRESS_FIRST_US=1000    the engines' watch slices in microseconds
//   VANTRO_JS_STRESS_THEN_US=200      (default: the engine's own); short ones
//                                     meet a race within seconds, not hours
#include "platform/JsEngine.hpp"
#include "platform/PluginHost.hpp"
#include "support/PluginApiScript.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

long fromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    const long value = text ? std::atol(text) : 0;
    return value > 0 ? value : fallback;
}

struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> stops{0};
    std::atomic<long> wrong{0};
    std::atomic<long> hostEnds{0};  // calls failed because the plugin host ended
    std::mutex mutex;
    std::string firstWrong;

    void noteWrong(const std::string& script, const std::string& answer, Clock::duration took) {
        if (wrong++ != 0) return;
        std::lock_guard lock(mutex);
        firstWrong = script + " answered \"" + answer + "\" after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
    }
};

// One engine's share: a fixed rotation, so that every engine passes through
// each kind of call many times a second. The call that goes on outlasts the
// first slice in CPU time even on a shared core.
template <class Engine>
void drive(Engine& engine, const JsEngine::WatchSlices& slices, Clock::time_point until, Tally& tally) {
    using std::chrono::milliseconds;
    struct Step {
        std::string script;
        milliseconds limit;
        const char* answer;  // nullptr: a stop is expected
    };
    const auto goOn = std::chrono::duration_cast<milliseconds>(4 * (slices.first + slices.then)).count() + 1;
    const std::array<Step, 6> steps = {{
        {"1 + 1", JsEngine::FRAME_TIME_LIMIT, "2"},
        {"var t = Date.now(); while (Date.now() - t < " + std::to_string(goOn) + ") {} 'ran'",
         milliseconds(10 * goOn + 1000), "ran"},
        {"for (;;) {}", milliseconds(15), nullptr},
        {"[1, 2, 3].map(x => x * 2).join()", JsEngine::FRAME_TIME_LIMIT, "2,4,6"},
        {"var u = Date.now(); while (Date.now() - u < 2) {} 'short'", milliseconds(1000), "short"},
        {"(function spin() { for (;;) {} })()", milliseconds(25), nullptr},
    }};
    for (std::size_t i = 0; Clock::now() < until; ++i) {
        const Step& step = steps[i % steps.size()];
        const auto start = Clock::now();
        const std::string answer = engine.evalRaw(step.script, step.limit);
        ++tally.calls;
        if (answer == "JS Error: the plugin host ended") {
            ++tally.hostEnds;
            continue;
        }
        const bool stopped = answer.starts_with("JS Error: ");
        tally.stops += stopped;
        if (step.answer ? answer != step.answer : !stopped) tally.noteWrong(step.script, answer, Clock::now() - start);
    }
}

JsEngine::WatchSlices stressSlices() {
    JsEngine::WatchSlices slices;
    slices.first = std::chrono::microseconds(fromEnvironment("VANTRO_JS_STRESS_FIRST_US", slices.first.count()));
    slices.then = std::chrono::microseconds(fromEnvironment("VANTRO_JS_STRESS_THEN_US", slices.then.count()));
    return slices;
}

TEST(JsEngineWatchdogStress, ManyEnginesStopAndGoOnWithoutAborting) {
    const long seconds = fromEnvironment("VANTRO_JS_STRESS_SECONDS", 3);
    const long count = fromEnvironment("VANTRO_JS_STRESS_ENGINES", 4);
    const JsEngine::WatchSlices slices = stressSlices();
    std::vector<std::unique_ptr<JsEngine>> engines;
    for (long i = 0; i < count; ++i)
        engines.push_back(std::make_unique<JsEngine>(testsupport::pluginApiScript(), slices));

    Tally tally;
    testing::internal::CaptureStdout();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> drivers;
    for (auto& engine : engines) drivers.emplace_back([&, e = engine.get()] { drive(*e, slices, until, tally); });
    for (auto& driver : drivers) driver.join();
    testing::internal::GetCapturedStdout();

    std::cerr << "[stress] " << count << " engines, " << seconds << " s: " << tally.calls << " calls, " << tally.stops
              << " stopped\n";
    EXPECT_EQ(tally.wrong, 0) << tally.firstWrong;
    EXPECT_GT(tally.stops, 0);
    for (auto& engine : engines) EXPECT_EQ(engine->evalRaw("6 * 7"), "42");
}

TEST(JsEngineWatchdogStress, ManyPluginHostsStopAndGoOnAndTheSupervisorLives) {
    const long seconds = fromEnvironment("VANTRO_JS_STRESS_SECONDS", 3);
    const long count = fromEnvironment("VANTRO_JS_STRESS_ENGINES", 4);
    const JsEngine::WatchSlices slices = stressSlices();
    std::vector<std::unique_ptr<PluginHost>> hosts;
    for (long i = 0; i < count; ++i) hosts.push_back(std::make_unique<PluginHost>("/proc/self/exe", slices));

    Tally tally;
    testing::internal::CaptureStdout();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> drivers;
    for (auto& host : hosts) drivers.emplace_back([&, h = host.get()] { drive(*h, slices, until, tally); });
    for (auto& driver : drivers) driver.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    // Each helper that ended says so once; a call whose helper ended is tried
    // once more on a new one, and fails only when that one ends too.
    std::uint64_t endsSaid = 0;
    for (auto at = printed.find("[PluginHost] the plugin host "); at != std::string::npos;
         at = printed.find("[PluginHost] the plugin host ", at + 1)) {
        ++endsSaid;
    }

    std::uint64_t restarts = 0;
    for (auto& host : hosts) {
        EXPECT_EQ(host->evalRaw("6 * 7"), "42");
        restarts += host->helperStarts() - 1;
    }
    std::cerr << "[stress] " << count << " plugin hosts, " << seconds << " s: " << tally.calls << " calls, "
              << tally.stops << " stopped, " << tally.hostEnds << " failed with their host's end, " << restarts
              << " hosts started again\n";
    EXPECT_EQ(tally.wrong, 0) << tally.firstWrong;
    EXPECT_GT(tally.stops, 0);
    EXPECT_EQ(endsSaid, restarts);
    EXPECT_LE(2 * static_cast<std::uint64_t>(tally.hostEnds), restarts);
}

}  // namespace
}  // namespace platform
