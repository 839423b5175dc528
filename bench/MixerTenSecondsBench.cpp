// Ten seconds of 256 held notes (8 voices x 32, the default saw) through the
// mixer block by block, unison off and on, as bench/compare.sh runs it beside
// a reference synthesizer. One iteration is the whole ten seconds; the
// counter "cpu_per_audio_s" is process CPU seconds per second of audio.
#include <benchmark/benchmark.h>

#include <array>
#include <ctime>

#include "engine/Mixer.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Arg: unison (0/1).
void BM_Mixer256NotesTenSeconds(benchmark::State& state) {
    const bool unison = state.range(0) != 0;
    // 469 blocks of 1,024 frames: the first block that reaches ten seconds.
    constexpr std::size_t BLOCKS = (10 * engine::SAMPLE_RATE + engine::BLOCK_SIZE - 1) / engine::BLOCK_SIZE;
    constexpr double AUDIO_SECONDS = static_cast<double>(BLOCKS * engine::BLOCK_SIZE) / engine::SAMPLE_RATE;
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        engine::Mixer mixer;
        for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) {
            engine::Voice& voice = mixer.voice(v);
            voice.setState(engine::VoiceState::ACTIVE);
            voice.setInstrument(engine::defaultSawInstrument());
            voice.setVoiceEffect(engine::VoiceEffect{0.5f, unison, std::nullopt});
            for (std::int32_t n = 0; n < engine::Voice::NOTE_SLOTS; ++n) voice.startNote(36 + n, false);
        }
        std::array<float, engine::Mixer::INTERLEAVED_SIZE> out{};
        state.ResumeTiming();
        const double start = processCpuSeconds();
        for (std::size_t b = 0; b < BLOCKS; ++b) {
            mixer.renderBlock(out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        cpu += processCpuSeconds() - start;
    }
    state.SetLabel(unison ? "unison" : "plain");
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(cpu / (AUDIO_SECONDS * static_cast<double>(state.iterations())));
}

BENCHMARK(BM_Mixer256NotesTenSeconds)->Arg(0)->Arg(1)->ArgName("unison")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
