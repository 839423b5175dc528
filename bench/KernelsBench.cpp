// The play kernels of a standard note alone, one block each, at each width
// (1 the scalar reference, 4, 8 and 16 lanes where the processor has them):
// image reads of a 64-frame hold image, the chains of 8 or 32 notes, the tape
// outside a block, and the four unison copies into their blocks or mixed.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Instrument/KernelsChains.hpp"
#include "engine/Instrument/KernelsImage.hpp"
#include "engine/Instrument/KernelsTape.hpp"
#include "engine/Instrument/KernelsUnison.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace {

using namespace engine::Instrument;
using namespace engine::Instrument::kernels;
using engine::BLOCK_SIZE;
using engine::NoteState;

// A repeatable sample in [-1, 1) for any index.
float noise(std::uint64_t k) {
    // Unsigned arithmetic wraps, so any index is valid, and the result depends on k alone. An
    // index of 0 stays 0 through both steps and gives the sample 0.
    k = (k ^ (k >> 31)) * 0x9E3779B97F4A7C15ull;
    k = (k ^ (k >> 29)) * 0xBF58476D1CE4E5B9ull;
    // The top 32 bits are read as a signed number and scaled by 2^31: 0xC0000000 is
    // -1,073,741,824, which gives -0.5.
    return static_cast<float>(static_cast<std::int32_t>(k >> 32)) / 2147483648.0f;
}

FrameImage noiseImage(std::size_t frames) {
    FrameImage image;
    for (std::size_t f = 0; f < frames; ++f) {
        auto frame = newFrame();
        // The index runs on from frame to frame, so no two frames are built from the same stretch
        // of noise.
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) (*frame)[i] = noise(f * FRAME_SIZE + i);
        image.push_back(std::move(frame));
    }
    return image;
}

// False (and the benchmark skipped) where the processor lacks the width.
bool runs(benchmark::State& state, Width width) {
#if defined(VANTRO_WIDE_COPIES)
    __builtin_cpu_init();
    // Widths 1 and 4 pass without a test, 8 needs AVX2, and 16 needs both AVX2 and AVX-512F. The
    // comparisons rely on the Width values rising with the lane count.
    const bool ok = width < Width::EIGHT ||
                    (__builtin_cpu_supports("avx2") && (width < Width::SIXTEEN || __builtin_cpu_supports("avx512f")));
#else
    const bool ok = width < Width::EIGHT;
#endif
    // SkipWithError does not leave the calling function, so each caller has to return on false
    // before it sets up its data.
    if (!ok) state.SkipWithError("not on this processor");
    state.SetLabel(std::to_string(static_cast<int>(width)) + " wide");
    return ok;
}

// Args: width.
void BM_KernelImageReads(benchmark::State& state) {
    const auto width = static_cast<Width>(state.range(0));
    if (!runs(state, width)) return;
    const FrameImage image = noiseImage(64);
    std::array<float, BLOCK_SIZE> phases{};
    std::array<float, BLOCK_SIZE> positions{};
    float phase = 100.0f;
    float position = 10.0f;
    // The phases and positions are worked out once, before timing, so the loop measures the image
    // reads alone. The 64 is the hold length and matches the 64 frames of the image.
    stepChain<NoteState::HOLD>(phase, position, 37.546667f, STEP_PER_SAMPLE, 64.0f, 0.0f, phases.data(),
                               positions.data());
    std::array<float, BLOCK_SIZE> out{};
    for (auto _ : state) {
        sampleImage(image, true, nullptr, phases.data(), positions.data(), out.data(), BLOCK_SIZE, width);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_KernelImageReads)->ArgName("width")->Arg(1)->Arg(4)->Arg(8);

// Args: notes, width (1: each note stepped alone).
void BM_KernelChainLanes(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto width = static_cast<Width>(state.range(1));
    if (!runs(state, width)) return;
    // The lanes keep raw pointers into these two vectors, so neither may be resized once the
    // pointers are set below.
    std::vector<std::array<float, BLOCK_SIZE>> phases(count);
    std::vector<std::array<float, BLOCK_SIZE>> positions(count);
    ChainLanes lanes;
    lanes.count = count;
    for (std::size_t l = 0; l < count; ++l) {
        // Start phases spread around 2,000 by up to 1,000 either way, and increments run from 20
        // to 330 across 32 notes, so the lanes do not move in step.
        lanes.phase[l] = 2000.0f + 1000.0f * noise(l);
        lanes.increment[l] = 20.0f + 10.0f * static_cast<float>(l);
        lanes.position[l] = 1.0f;
        lanes.step[l] = STEP_PER_SAMPLE;
        lanes.holdLength[l] = 64.0f;
        lanes.phases[l] = phases[l].data();
        lanes.positions[l] = positions[l].data();
    }
    for (auto _ : state) {
        // The scalar reference makes one call per note; the wider paths hand the whole set of
        // lanes over in one call.
        if (width == Width::ONE) {
            for (std::size_t l = 0; l < count; ++l)
                stepChain<NoteState::HOLD>(lanes.phase[l], lanes.position[l], lanes.increment[l], lanes.step[l],
                                           lanes.holdLength[l], lanes.exitLast[l], lanes.phases[l], lanes.positions[l]);
        } else {
            stepChainLanes(lanes, width);
        }
        benchmark::DoNotOptimize(phases.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_KernelChainLanes)
    ->ArgNames({"notes", "width"})
    ->Args({8, 1})
    ->Args({8, 4})
    ->Args({8, 8})
    ->Args({32, 1})
    ->Args({32, 8});

// Args: width. 256 samples behind the block and 256 ahead, in the hold image.
void BM_KernelTapeOutside(benchmark::State& state) {
    const auto width = static_cast<Width>(state.range(0));
    if (!runs(state, width)) return;
    const FrameImage image = noiseImage(64);
    const TapeState tape{image, nullptr, NoteState::HOLD, 1234.5f, 37.546667f, 20.25f, 1.0f, 63.0f, 64.0f, 63.0f};
    std::array<float, 512> out{};
    for (auto _ : state) {
        // The two calls fill the two halves of out: samples -256 to -1, then 1,024 to 1,279, which
        // lie on either side of a 1,024-sample block.
        fillTapeOutside(tape, -256, 256, out.data(), width);
        fillTapeOutside(tape, 1024, 256, out.data() + 256, width);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_KernelTapeOutside)->ArgName("width")->Arg(1)->Arg(4)->Arg(8);

// Args: mixed (0: into the four blocks, 1: into a voice's left and right),
// width. The copies of a note with flange 0.5 at 440 Hz.
void BM_KernelUnisonCopies(benchmark::State& state) {
    const bool mix = state.range(0) != 0;
    const auto width = static_cast<Width>(state.range(1));
    if (!runs(state, width)) return;
    const auto& detune = StandardInstrument::UNISON_DETUNE;
    std::array<float, 4> drift{};
    for (std::size_t c = 0; c < 4; ++c) drift[c] = detune[c] - 1.0f;
    // In numbers, these are 0, 1, 2 and 3 quarters of 54.5 samples, which is half of a 440 Hz
    // period at 48 kHz (48,000 / 440 = 109.1).
    const std::array<float, 4> start{0.0f, 13.6f, 27.3f, 40.9f};
    std::vector<float> scratch(SHARED_TAPE_CAPACITY);
    TapeLayout layout;
    // Both ends are included, so a request from -2 to 3 writes six floats, with position -2 at
    // out[0]. A sample depends only on its position, so tapes that overlap agree where they do.
    layTape(layout, start, detune, scratch.data(), [](std::int64_t from, std::int64_t to, float* out) {
        for (std::int64_t k = from; k <= to; ++k) out[k - from] = noise(static_cast<std::uint64_t>(k));
    });
    // Reads copy c at the fractional position x by linear interpolation. With x = 13.6 and e = 13,
    // g is 0.6 and the result is 0.6 of sample 14 plus 0.4 of sample 13. Subtracting first[c]
    // turns the position into an index within that copy's tape, which must therefore hold e + 1 as
    // well as e.
    const auto point = [&](std::size_t c, float x) {
        const std::int32_t e = toInt32(x);
        const float g = x - static_cast<float>(e);
        const float* tape = scratch.data() + layout.offset[c] + (static_cast<std::int64_t>(e) - layout.first[c]);
        return tape[1] * g + tape[0] * (1.0f - g);
    };
    engine::Block mono{};
    engine::Block left{};
    engine::Block right{};
    engine::UnisonBlocks copyBlocks{};
    float* const out[4] = {copyBlocks[0].data(), copyBlocks[1].data(), copyBlocks[2].data(), copyBlocks[3].data()};
    std::array<float, 4> positions = start;
    // The block holds pointers to the tape, layout, positions and outputs, so all of these must
    // outlive it, and new values written into positions are seen without building it again.
    const CopyBlock block{{scratch.data(), layout.first.data(), layout.length.data(), layout.offset.data()},
                          positions.data(),
                          drift.data(),
                          mono.data(),
                          left.data(),
                          right.data(),
                          out};
    for (auto _ : state) {
        // Each iteration begins from the same positions, whatever the last one left there, so the
        // reads stay on the stretch of tape laid above.
        positions = start;
        // The destination is a template argument, so the run-time flag picks between two separate
        // instantiations.
        if (mix)
            copies<true>(block, width, point);
        else
            copies<false>(block, width, point);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(copyBlocks.data());
        benchmark::ClobberMemory();
    }
}
// The product gives eight runs. The lists follow the order of range(0) and range(1), mixed first
// and then width.
BENCHMARK(BM_KernelUnisonCopies)->ArgsProduct({{0, 1}, {1, 4, 8, 16}})->ArgNames({"mixed", "width"});

}  // namespace
