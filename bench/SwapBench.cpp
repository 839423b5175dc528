// What a swap costs when its instrument was made ahead: from the swap
// request's operation (interval 0, taking the prepared instrument) to its
// answer, by which time the instrument is on the voice and the four trees are
// pushed. The real server runs over a storage root of its own, so every
// change is encoded for the hub as in the running process.
//
// Goal: the median (counter p50_ms) under half of one 1,024-frame audio block
// at 48 kHz, 21.33 ms (counter share_of_block_p50 under 0.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchLibrary.hpp"
#include "Module.hpp"
#include "api/SideEffectCreator.hpp"
#include "engine/Mixer.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/Stores.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double BLOCK_MS = 1024.0 / 48.0;

void waitFor(const auto& ready) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (Clock::now() > end) throw std::runtime_error("no instrument prepared");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_PreparedSwap(benchmark::State& state) {
    benchlib::BenchStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    engine.start();
    auto& creator = engine.operations();

    std::vector<double> times;
    long unplaced = 0;
    for (auto _ : state) {
        // A loop with a long pause: its first swap at once, then the next
        // instrument made ahead on the worker.
        state.PauseTiming();
        const auto newest = [&engine] {
            const auto recents = engine.stores().recents.recents();
            return recents->empty() ? std::string() : recents->begin()->first;
        };
        const std::string previous = newest();
        creator.causeSwapInstrumentSideEffect({3600});
        // The next instrument is asked for only once the loop's own swap has ended.
        waitFor([&] { return newest() != previous && creator.instrumentPrepared(); });
        const auto before = engine.mixer().voice(0).instrument();
        state.ResumeTiming();

        const auto start = Clock::now();
        creator.causeSwapInstrumentSideEffect({0});
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        state.PauseTiming();
        if (engine.mixer().voice(0).instrument() == before) ++unplaced;
        creator.setSwapScheduler(nullptr);  // the old loop's pause goes
        state.ResumeTiming();
    }
    state.counters["p50_ms"] = benchlib::quantile(times, 0.5);
    state.counters["p99_ms"] = benchlib::quantile(times, 0.99);
    state.counters["share_of_block_p50"] = benchlib::quantile(times, 0.5) / BLOCK_MS;
    state.counters["share_of_block_p99"] = benchlib::quantile(times, 0.99) / BLOCK_MS;
    if (unplaced > 0) state.SkipWithError("an answer came before its instrument was on the voice");
    engine.stop();
}
BENCHMARK(BM_PreparedSwap)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
