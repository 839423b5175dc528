// One audio block of the mixer with 8 voices x 32 sounding standard notes
// (256 notes in their hold image), unison off and on, on the plain and the
// four-wide paths (the mixer's vector switch, which the instruments' image
// reads follow too); and the same block of 256 held sampler notes, granular
// and chipmunk, unison off and on. "budget" is the block's share of its
// 21.33 ms period.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>

#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/Instrument/StandardInstrument.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace {

using engine::Instrument::FrameImage;
using engine::Instrument::StandardInstrument;

// A hold image of 64 different frames (a saw fading into a sine), so the
// frame pair changes as it would in a rendered diagram.
std::shared_ptr<StandardInstrument> movingImage() {
    const auto saw = engine::StandardInstrumentConstruction::Saw().generateFrame();
    const auto sine = engine::StandardInstrumentConstruction::Sine().generateFrame();
    FrameImage hold;
    for (int f = 0; f < 64; ++f) {
        auto frame = engine::Instrument::newFrame();
        const float w = static_cast<float>(f) / 63.0f;
        for (std::size_t i = 0; i < frame->size(); ++i) (*frame)[i] = (1.0f - w) * (*saw)[i] + w * (*sine)[i];
        hold.push_back(std::move(frame));
    }
    return std::make_shared<StandardInstrument>(FrameImage{saw}, std::move(hold), FrameImage{saw});
}

// Args: unison (0/1), vector path (0 plain, 1 four-wide, 2 with the
// eight-wide image reads and unison copies where the processor has them,
// 3 sixteen-wide where it has those), instrument (0 default saw, 1 moving
// image).
void BM_MixerBlock256Notes(benchmark::State& state) {
    const bool unison = state.range(0) != 0;
    const bool vectorPath = state.range(1) != 0;
    const bool moving = state.range(2) != 0;
    StandardInstrument::setWideCopies(state.range(1) >= 2);
    StandardInstrument::setSixteenWide(state.range(1) == 3);
    engine::Mixer mixer;
    mixer.simdOptimization = vectorPath;
    for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) {
        engine::Voice& voice = mixer.voice(v);
        voice.setState(engine::VoiceState::ACTIVE);
        voice.setInstrument(moving ? movingImage() : engine::defaultSawInstrument());
        voice.setVoiceEffect(engine::VoiceEffect{0.5f, unison, std::nullopt});
        for (std::int32_t n = 0; n < engine::Voice::NOTE_SLOTS; ++n) voice.startNote(36 + n, false);
    }
    std::array<float, engine::Mixer::INTERLEAVED_SIZE> out{};
    for (int b = 0; b < 4; ++b) mixer.renderBlock(out.data());  // past the onsets
    for (auto _ : state) {
        mixer.renderBlock(out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    StandardInstrument::setWideCopies(true);
    StandardInstrument::setSixteenWide(true);
    const bool wide = state.range(1) >= 2 && StandardInstrument::wideCopies();
    const bool sixteen = state.range(1) == 3 && StandardInstrument::sixteenWide();
    state.SetLabel(std::string(unison ? "unison" : "plain") +
                   (sixteen      ? " avx512"
                    : wide       ? " avx2"
                    : vectorPath ? " sse"
                                 : " scalar") +
                   (moving ? " 64-frame image" : " default saw"));
    // Inverted rate: (time per block) / (21.33 ms per block).
    state.counters["budget"] =
        benchmark::Counter(0.021333333, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_MixerBlock256Notes)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"unison", "sse", "moving"})
    ->Unit(benchmark::kMillisecond);

// Two seconds of a decaying 220 Hz tone with a sustain loop over its second
// half, as a recorded sample would come.
std::shared_ptr<engine::Instrument::SamplerInstrument> recordedSample() {
    engine::Instrument::SampleTable table(96000);
    for (std::size_t n = 0; n < table.size(); ++n)
        table[n] = 0.5f * std::exp(-static_cast<float>(n) / 48000.0f) *
                   std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(n) / 48000.0f);
    return std::make_shared<engine::Instrument::SamplerInstrument>(
        std::make_shared<const engine::Instrument::SampleTable>(std::move(table)), 220.0f, 48000, std::nullopt);
}

// Args: unison (0/1), chipmunk (0/1). Notes 36 to 67 on every voice, so most
// of them play grains with a crossfade of their own length.
void BM_MixerBlock256SamplerNotes(benchmark::State& state) {
    const bool unison = state.range(0) != 0;
    const bool chipmunk = state.range(1) != 0;
    engine::Mixer mixer;
    const auto sampler = recordedSample();
    const engine::SamplerEffects effects{
        engine::Instrument::SamplerInstrument::DEFAULT_ENVELOPE, 1000, std::nullopt, false, chipmunk, false};
    for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) {
        engine::Voice& voice = mixer.voice(v);
        voice.setState(engine::VoiceState::ACTIVE);
        voice.setInstrument(sampler);
        voice.setVoiceEffect(engine::VoiceEffect{0.5f, unison, effects});
        for (std::int32_t n = 0; n < engine::Voice::NOTE_SLOTS; ++n) voice.startNote(36 + n, false);
    }
    std::array<float, engine::Mixer::INTERLEAVED_SIZE> out{};
    for (int b = 0; b < 4; ++b) mixer.renderBlock(out.data());
    for (auto _ : state) {
        mixer.renderBlock(out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(unison ? "unison" : "plain") + (chipmunk ? " chipmunk" : " granular"));
    state.counters["budget"] =
        benchmark::Counter(0.021333333, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_MixerBlock256SamplerNotes)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"unison", "chipmunk"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
