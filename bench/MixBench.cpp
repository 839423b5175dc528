// The mix slots' share of an audio block, with all eight slots playing
// ("budget": the step's share of the 21.33 ms period); and the outline of a
// 30 s mix against one plain pass over both of its channels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "api/MixOperations.hpp"
#include "engine/MixSlot.hpp"
#include "engine/Reclaimer.hpp"

namespace {

constexpr std::size_t THIRTY_SECONDS = 1'440'000;

engine::MixChannel tone(std::size_t length, float hz) {
    std::vector<float> samples(length);
    for (std::size_t n = 0; n < length; ++n)
        samples[n] = 0.25f * std::sin(6.2831853f * hz * static_cast<float>(n) / 48000.0f);
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

void BM_MixSlotStepEightSlotsPlaying(benchmark::State& state) {
    engine::Reclaimer reclaimer;
    engine::MixSlotBank bank;
    std::vector<std::pair<engine::MixChannel, engine::MixChannel>> mixes;
    for (int s = 0; s < engine::MixSlotBank::SLOT_COUNT; ++s) {
        mixes.emplace_back(tone(THIRTY_SECONDS, 110.0f * static_cast<float>(s + 1)),
                           tone(THIRTY_SECONDS, 165.0f * static_cast<float>(s + 1)));
        bank.slot(s).assign("m", mixes.back().first, mixes.back().second, true, reclaimer);
    }
    for (auto _ : state) {
        reclaimer.enterBlock();
        benchmark::DoNotOptimize(bank.render().data());
        reclaimer.leaveBlock();
        // A slot whose mix has ended starts again (once every 1,407 blocks).
        for (int s = 0; s < engine::MixSlotBank::SLOT_COUNT; ++s)
            if (!bank.slot(s).playing())
                bank.slot(s).assign("m", mixes[static_cast<std::size_t>(s)].first,
                                    mixes[static_cast<std::size_t>(s)].second, true, reclaimer);
        benchmark::ClobberMemory();
    }
    reclaimer.collect();
    state.counters["budget"] =
        benchmark::Counter(0.021333333, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixSlotStepEightSlotsPlaying)->Unit(benchmark::kMicrosecond);

void BM_MixOutline30s(benchmark::State& state) {
    const auto left = tone(THIRTY_SECONDS, 220.0f);
    const auto right = tone(THIRTY_SECONDS, 330.0f);
    for (auto _ : state) {
        auto outline = api::mixAmplitudes(*left, *right);
        benchmark::DoNotOptimize(outline.data());
    }
}
BENCHMARK(BM_MixOutline30s)->Unit(benchmark::kMillisecond);

// The yardstick: the loudest mono sample of the whole mix, in one pass.
void BM_MixPlainPassBothChannels30s(benchmark::State& state) {
    const auto left = tone(THIRTY_SECONDS, 220.0f);
    const auto right = tone(THIRTY_SECONDS, 330.0f);
    for (auto _ : state) {
        float peak = 0.0f;
        const float* l = left->data();
        const float* r = right->data();
        for (std::size_t i = 0; i < THIRTY_SECONDS; ++i) peak = std::max(peak, std::fabs((l[i] + r[i]) * 0.5f));
        benchmark::DoNotOptimize(peak);
    }
}
BENCHMARK(BM_MixPlainPassBothChannels30s)->Unit(benchmark::kMillisecond);

}  // namespace
