// Reading the library from disk, as start-up and a voice restore do on their
// thread: a collection of 100 standard members (goal: at most 10 ms, half a
// 21.33 ms block) and a cache file of 100 frames (goal: under one block).
// Each iteration is a fresh store, so the file is read and decoded every time.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "BenchLibrary.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/Stores.hpp"

namespace {

// A storage root of its own for the whole run.
benchlib::BenchStorage& storage() {
    static benchlib::BenchStorage instance;
    return instance;
}

// The user blocks a collection renders with; nothing here renders.
const reporters::UserBlockStores& blocks() {
    static reporters::Stores stores(storage().root());
    return stores.userBlocks;
}

void BM_LoadCollectionOf100Members(benchmark::State& state) {
    const std::string text = benchlib::collectionText(100);
    storage().write("collection", text);
    for (auto _ : state) {
        reporters::CollectionReporter store(storage().root(), blocks(), std::chrono::hours(1));
        benchmark::DoNotOptimize(store.ensureLoaded());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["fileBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadCollectionOf100Members)->Unit(benchmark::kMillisecond);

void BM_ReadCacheFileOf100Frames(benchmark::State& state) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const auto image = [&](int frames) {
        engine::Instrument::FrameImage out;
        for (int k = 0; k < frames; ++k) {
            auto frame = engine::Instrument::newFrame();
            for (float& x : *frame) x = sample(random);
            out.push_back(std::move(frame));
        }
        return std::make_shared<const engine::Instrument::FrameImage>(std::move(out));
    };
    const reporters::CachedInstrument record = reporters::CachedStandard{"b", "Bench", image(30), image(40), image(30)};
    const std::string text = reporters::encodeCacheRecord(record);
    storage().write("cache_b", text);
    for (auto _ : state) {
        reporters::CollectionReporter store(storage().root(), blocks(), std::chrono::hours(1));
        const auto read = store.getCachedInstrument("b", model::InstrumentType::STANDARD);
        if (!read) state.SkipWithError("the cache file was not read");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["fileBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCacheFileOf100Frames)->Unit(benchmark::kMillisecond);

}  // namespace
