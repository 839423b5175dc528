#pragma once
// What script work costs on this machine, on the engine thread's clocks.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/JsEngine.hpp"
#include "support/PluginApiScript.hpp"
#include "support/WorkCost.hpp"

namespace testsupport {

// Runs work(), which calls the engine, on this thread; answers its cost on
// the engine thread's CPU clock and on the wall clock.
template <class Work>
WorkCost timeOnEngine(platform::JsEngine& engine, Work&& work) {
    const auto cpuTime = [&] { return engine.exclusive([](platform::JsEngine&) { return threadCpuTime(); }); };
    const auto cpuBefore = cpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    work();
    return {cpuTime() - cpuBefore, std::chrono::steady_clock::now() - wallBefore};
}

// The MiB of floats, at most `most`, that one script fills in about `target`
// of CPU time. Most of that is the kernel's first touch of each fresh page,
// which differs between machines more than their CPUs do. Measured in an
// engine of its own, each run keeping what it filled, so that every run
// touches fresh memory as a new plugin's buffer does.
inline std::uint64_t fillableMiB(std::chrono::nanoseconds target, std::uint64_t most) {
    platform::JsEngine engine(pluginApiScript());
    int run = 0;
    const std::uint64_t mib = countCosting(
        target, &WorkCost::cpu,
        [&](std::uint64_t count) {
            const std::string script = "var kept" + std::to_string(run++) + " = new Float32Array(" +
                                       std::to_string(count << 18) + ").fill(1); 0";
            return timeOnEngine(engine, [&] { engine.evalRaw(script, std::chrono::seconds(60)); });
        },
        most);
    std::printf("[fill cost] %llu MiB in about %lld ms of CPU time here\n", static_cast<unsigned long long>(mib),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(target).count()));
    return mib;
}

}  // namespace testsupport
