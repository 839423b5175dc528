// Each play kernel at each width the processor has against its scalar
// reference, bit for bit, on points chosen where the vector shortcuts end:
// a frame's last sample, lane groups that cross a frame or a whole tape
// sample, positions outside the image, remainders too large for the fast
// path, offsets near powers of two.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Instrument/KernelsChains.hpp"
#include "engine/Instrument/KernelsImage.hpp"
#include "engine/Instrument/KernelsTape.hpp"
#include "engine/Instrument/KernelsUnison.hpp"
#include "engine/Instrument/StandardInstrument.hpp"

namespace engine::Instrument::kernels {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The vector widths this processor runs.
std::vector<Width> vectorWidths() {
    // Width::ONE is not listed, since the scalar code is what these widths are compared with.
    std::vector<Width> widths;
#if defined(__SSE2__)
    widths.push_back(Width::FOUR);
#endif
#if defined(VANTRO_WIDE_COPIES)
    // Fills in the processor data that the __builtin_cpu_supports calls below read.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) widths.push_back(Width::EIGHT);
    // Sixteen lanes ask for AVX2 as well as AVX-512F, so a processor that gets SIXTEEN has also
    // been given EIGHT.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f")) widths.push_back(Width::SIXTEEN);
#endif
    return widths;
}

// A repeatable sample in [-1, 1) for any index.
float noise(std::uint64_t k) {
    // Unsigned arithmetic wraps modulo 2^64, so the multiplications are well defined for any
    // index, including negative ones converted by the caller.
    k = (k ^ (k >> 31)) * 0x9E3779B97F4A7C15ull;
    k = (k ^ (k >> 29)) * 0xBF58476D1CE4E5B9ull;
    // The upper 32 bits are read as a signed number and divided by 2^31, so -2^31 becomes -1.
    return static_cast<float>(static_cast<std::int32_t>(k >> 32)) / 2147483648.0f;
}

// Sample i of frame f is noise(seed + f * FRAME_SIZE + i), so frames continue one long sequence.
// Images with close seeds hold the same sequence shifted: seed 99 starts 98 samples into seed 1.
FrameImage noiseImage(std::size_t frames, std::uint64_t seed) {
    FrameImage image;
    for (std::size_t f = 0; f < frames; ++f) {
        auto frame = newFrame();
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) (*frame)[i] = noise(seed + f * FRAME_SIZE + i);
        image.push_back(std::move(frame));
    }
    return image;
}

// Index of the first element whose bits differ, or -1.
std::ptrdiff_t firstDifference(const float* a, const float* b, std::size_t count) {
    // Bits are compared because == would treat 0.0 and -0.0 as equal and a NaN as different from
    // itself. Returning the index lets a failed check show where the outputs part.
    for (std::size_t k = 0; k < count; ++k)
        if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k]))
            return static_cast<std::ptrdiff_t>(k);
    return -1;
}

// Reads the same points twice, one at a time with sampleAt and as whole arrays with sampleImage,
// with and without looping and with and without a crossfade frame.
TEST(KernelsTest, ImageReadsMatchTheScalarReadBitForBit) {
    const FrameImage image = noiseImage(5, 1);
    const Frame snapshot = *noiseImage(1, 99)[0];
    struct Case {
        std::string name;
        float (*phase)(std::size_t);
        float (*position)(std::size_t);
    };
    // In the first case the phase climbs to about 38,523, so it passes the frame length of 4,096
    // several times while the position only reaches 1.33. In "across frames" the position restarts
    // every 16 samples: lanes 0 to 4 lie below 4.0 (3.9984 at lane 4) and lanes 5 to 15 above it
    // (4.0005 at lane 5), so one vector needs two different frames. The k / 256 term then moves
    // the group up by whole frames, past the last one.
    const std::vector<Case> cases{
        {"within the image", [](std::size_t k) { return 37.546667f * static_cast<float>(k); },
         [](std::size_t k) { return 0.0013f * static_cast<float>(k); }},
        // Every fourth lane at a frame's last sample (its neighbour wraps to 0).
        {"last sample of a frame", [](std::size_t k) { return k % 4 == 1 ? 4095.25f : 12.5f * static_cast<float>(k); },
         [](std::size_t k) { return 0.003f * static_cast<float>(k); }},
        // Lane groups that straddle a frame boundary, and the last frame.
        {"across frames", [](std::size_t k) { return 3.75f * static_cast<float>(k); },
         [](std::size_t k) { return 3.99f + 0.0021f * static_cast<float>(k % 16) + static_cast<float>(k / 256); }},
        {"outside the image",
         [](std::size_t k) {
             const float odd[] = {-3.5f, 1e12f, -1e12f, 8191.5f, NaN, 2147483648.0f, -0.0f, 4096.0f};
             // Adding 0, 1 or 2 varies the small values, so -3.5 also gives -2.5 and -1.5. A value
             // such as 1e12 is too coarse in float to change.
             return odd[k % 8] + static_cast<float>(k % 3);
         },
         [](std::size_t k) {
             const float odd[] = {-2.5f, 7.0f, 1e20f, NaN, -1e20f, 4.999f, 0.5f, 3e9f};
             // Each position is held for two samples so that the two lists do not run in step: the
             // phase entry 0 meets position entries 0 and 4, not just 0.
             return odd[(k / 2) % 8];
         }},
    };
    // 1,027 is 3 more than a multiple of 4, 8 and 16, so three samples remain after the last full
    // vector at each width.
    constexpr std::size_t COUNT = 1027;  // a tail for each width
    for (const Case& c : cases) {
        std::vector<float> phases(COUNT);
        std::vector<float> positions(COUNT);
        for (std::size_t k = 0; k < COUNT; ++k) {
            phases[k] = c.phase(k);
            positions[k] = c.position(k);
        }
        for (const bool loop : {false, true}) {
            // The cast gives both list elements the type const Frame*, without which the loop's
            // list would have no common type.
            for (const Frame* crossfade : {static_cast<const Frame*>(nullptr), &snapshot}) {
                std::vector<float> expected(COUNT);
                for (std::size_t k = 0; k < COUNT; ++k)
                    expected[k] = sampleAt(image, loop, crossfade, phases[k], positions[k]);
                for (const Width width : vectorWidths()) {
                    std::vector<float> got(COUNT);
                    sampleImage(image, loop, crossfade, phases.data(), positions.data(), got.data(), COUNT, width);
                    EXPECT_EQ(firstDifference(got.data(), expected.data(), COUNT), -1)
                        << c.name << " loop " << loop << " crossfade " << (crossfade != nullptr) << " width "
                        << static_cast<int>(width);
                }
            }
        }
    }
}

TEST(KernelsTest, ChainLanesStepEachNoteAsItsOwnChain) {
    // Lanes cycle through onset, hold and exit with the increments of notes
    // across the keyboard and release speeds up to 8.
    const auto chains = [](std::size_t count, std::size_t seed) {
        // The kind of a lane shows only in the fields set below: an onset lane leaves holdLength
        // and exitLast as ChainLanes creates them, a hold lane sets holdLength and an exit lane
        // sets exitLast.
        ChainLanes lanes;
        lanes.count = count;
        for (std::size_t l = 0; l < count; ++l) {
            const float u = 0.5f + 0.5f * noise(seed + l);
            lanes.phase[l] = 4095.0f * u;
            // The exponent runs from 0 to 12.7, and 0.7 * 2^12.7 is about 4,658, so the cap takes
            // effect for the top two values. It keeps an increment shorter than a frame, so one
            // step can pass the frame's end at most once. As 11 is odd, up to 128 lanes get
            // different exponents.
            lanes.increment[l] = std::min(4095.0f, 0.7f * std::exp2(static_cast<float>((seed + 11 * l) % 128) / 10.0f));
            // Speeds 1, 2, 4 and 8 cycle with period 4 and the note kinds with period 3, so twelve
            // lanes cover each pairing.
            lanes.step[l] = STEP_PER_SAMPLE * static_cast<float>(1 << (l % 4));
            const std::size_t hold = 1 + (seed + l) % 64;
            switch (l % 3) {
                case 0: lanes.position[l] = 30.0f * u; break;
                case 1:
                    lanes.holdLength[l] = static_cast<float>(hold);
                    // The factor 0.999 keeps the start below the hold length even when u reaches
                    // 1.
                    lanes.position[l] = static_cast<float>(hold) * u * 0.999f;
                    break;
                default:  // reaches its last frame within the block
                    lanes.exitLast[l] = static_cast<float>(hold);
                    // Starting at most three frames before the end makes the stop happen inside
                    // the block; the clamp is for short exits, where hold - 3u could be negative.
                    lanes.position[l] = std::max(0.0f, static_cast<float>(hold) - 3.0f * u);
                    break;
            }
        }
        return lanes;
    };
    // Counts such as 3 and 13 leave vectors partly filled, and CHAIN_LANES is the largest count
    // tried.
    for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, CHAIN_LANES}) {
        for (const Width width : vectorWidths()) {
            if (count > 8 && width < Width::EIGHT) continue;  // only the wide lanes take more than eight
            ChainLanes lanes = chains(count, 7 * count);
            // stepChainLanes advances phase and position in place, so the scalar run needs this
            // copy to start from the same values.
            const ChainLanes start = lanes;
            // Both vectors get their full size here, because the lanes keep raw pointers into them
            // and a later growth would move the storage.
            std::vector<std::array<float, BLOCK_SIZE>> phases(count);
            std::vector<std::array<float, BLOCK_SIZE>> positions(count);
            for (std::size_t l = 0; l < count; ++l) {
                lanes.phases[l] = phases[l].data();
                lanes.positions[l] = positions[l].data();
            }
            stepChainLanes(lanes, width);
            for (std::size_t l = 0; l < count; ++l) {
                float phase = start.phase[l];
                float position = start.position[l];
                std::array<float, BLOCK_SIZE> expectedPhases{};
                std::array<float, BLOCK_SIZE> expectedPositions{};
                // stepChain takes the note state as a template argument, so the switch below turns
                // the lane number into one of three instantiations.
                const auto step = [&]<NoteState S>() {
                    stepChain<S>(phase, position, start.increment[l], start.step[l], start.holdLength[l],
                                 start.exitLast[l], expectedPhases.data(), expectedPositions.data());
                };
                // This mapping must stay the same as the switch in chains, or a lane would be
                // compared with a chain of another kind.
                switch (l % 3) {
                    case 0: step.template operator()<NoteState::ONSET>(); break;
                    case 1: step.template operator()<NoteState::HOLD>(); break;
                    default: step.template operator()<NoteState::EXIT>(); break;
                }
                const std::string where = "lanes " + std::to_string(count) + " lane " + std::to_string(l) + " width " +
                                          std::to_string(static_cast<int>(width));
                EXPECT_EQ(firstDifference(phases[l].data(), expectedPhases.data(), BLOCK_SIZE), -1) << where;
                EXPECT_EQ(firstDifference(positions[l].data(), expectedPositions.data(), BLOCK_SIZE), -1) << where;
                // The end values are where the next block would start, so a difference here would
                // carry on into later blocks even if this block's samples match.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(lanes.phase[l]), std::bit_cast<std::uint32_t>(phase)) << where;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(lanes.position[l]), std::bit_cast<std::uint32_t>(position))
                    << where;
            }
        }
    }
}

// Compares fillTapeOutside, which writes a whole stretch, with tape.sample called for one index at
// a time.
TEST(KernelsTest, TapeOutsideTheBlockMatchesTheScalarTape) {
    const FrameImage image = noiseImage(6, 3);
    const Frame snapshot = *noiseImage(1, 42)[0];
    struct Case {
        std::string name;
        NoteState state;
        float phase, increment, position, speed;
        // Indexes count from the block's first sample, so negative ones lie before it and those
        // from 1,024 on after it. From -1043 with count 1043 covers -1043 to -1, ending just
        // before the block.
        std::int64_t from;
        std::size_t count;
    };
    // Most counts are not multiples of 16, which leaves a remainder: 1043 is 65 * 16 + 3. In "far
    // behind" the phase has moved by 3900 * 600,000, about 2.34e9, which is more than a 32-bit
    // integer holds.
    const std::vector<Case> cases{
        {"onset after the block", NoteState::ONSET, 1234.5f, 37.546667f, 1.25f, 1.0f, 1024, 1043},
        {"onset before the block", NoteState::ONSET, 17.0f, 150.2f, 0.5f, 2.0f, -1043, 1043},
        {"hold wraps behind", NoteState::HOLD, 4000.0f, 2.3f, 0.2f, 8.0f, -1500, 1500},
        {"hold wraps ahead", NoteState::HOLD, 3.0f, 2900.0f, 5.9f, 4.0f, 1024, 3001},
        {"exit stops at its last frame", NoteState::EXIT, 99.0f, 11.0f, 4.5f, 8.0f, 1030, 2037},
        {"off stays on frame 0", NoteState::OFF, 0.0f, 5.0f, 0.0f, 1.0f, 1024, 17},
        // Far out the fast remainders give way to the exact ones.
        {"far behind", NoteState::HOLD, 2000.0f, 3900.0f, 3.0f, 8.0f, -600000, 907},
        {"far ahead", NoteState::HOLD, 2000.0f, 3900.0f, 3.0f, 8.0f, 300000000, 64},
    };
    for (const Case& c : cases) {
        // The initializers are positional. For six frames the last three are 5, 6 and 5: the last
        // index, the frame count and the last index again. The snapshot is given for EXIT alone.
        const TapeState tape{image,
                             c.state == NoteState::EXIT ? &snapshot : nullptr,
                             c.state,
                             c.phase,
                             c.increment,
                             c.position,
                             c.speed,
                             static_cast<float>(image.size() - 1),
                             static_cast<float>(image.size()),
                             static_cast<float>(image.size() - 1)};
        std::vector<float> expected(c.count);
        for (std::size_t m = 0; m < c.count; ++m) expected[m] = tape.sample(c.from + static_cast<std::int64_t>(m));
        for (const Width width : vectorWidths()) {
            std::vector<float> got(c.count);
            fillTapeOutside(tape, c.from, c.count, got.data(), width);
            EXPECT_EQ(firstDifference(got.data(), expected.data(), c.count), -1)
                << c.name << " width " << static_cast<int>(width);
        }
    }
}

TEST(KernelsTest, UnisonCopiesMatchTheScalarCopies) {
    const auto& detune = StandardInstrument::UNISON_DETUNE;
    std::array<float, 4> drift{};
    // An offset moves by the detune ratio less one per sample, since the block's own index already
    // advances by one.
    for (std::size_t c = 0; c < 4; ++c) drift[c] = detune[c] - 1.0f;
    // The tape is noise by index; where a copy's point falls outside its
    // stretch it reads the same noise directly.
    const auto tapeAt = [](std::int64_t k) { return noise(static_cast<std::uint64_t>(k) * 3 + 5); };
    struct Case {
        std::string name;
        std::array<float, 4> positions;
    };
    const std::vector<Case> cases{
        {"a flanged note", {0.0f, 27.3f, 54.6f, 81.9f}},
        {"offsets behind and ahead", {-700.25f, 0.5f, 1500.75f, -3.0f}},
        // Offsets that cross powers of two within a block step one by one.
        {"near powers of two", {1.0e-3f, 1023.99f, -2047.9f, 4095.5f}},
        {"on powers of two", {1024.0f, -2048.0f, 512.0f, 4096.0f}},
        {"a copy too far to lay", {5.0e9f, 12.0f, -12.0f, 3.0e9f}},
    };
    for (const Case& c : cases) {
        std::vector<float> scratch(SHARED_TAPE_CAPACITY);
        TapeLayout layout;
        // The range includes both ends, so the callback writes to - from + 1 samples, starting at
        // out[0].
        layTape(layout, c.positions, detune, scratch.data(), [&](std::int64_t from, std::int64_t to, float* out) {
            for (std::int64_t k = from; k <= to; ++k) out[k - from] = tapeAt(k);
        });
        // Reads one copy at position x by linear interpolation, from its laid stretch when both
        // neighbours are there and otherwise from the noise itself. Both branches use the same
        // expression in the same order, so they give the same bits.
        const auto point = [&](std::size_t copy, float x) {
            const std::int32_t e = toInt32(x);
            const float g = x - static_cast<float>(e);
            // The index is widened to 64 bits before the subtraction, which could overflow in 32.
            const std::int64_t at = static_cast<std::int64_t>(e) - layout.first[copy];
            // Interpolation also reads the next sample, so in a stretch of 10 the highest usable
            // index is 8.
            if (at >= 0 && at + 1 < layout.length[copy]) {
                const float* tape = scratch.data() + layout.offset[copy] + at;
                return tape[1] * g + tape[0] * (1.0f - g);
            }
            return tapeAt(static_cast<std::int64_t>(e) + 1) * g + tapeAt(e) * (1.0f - g);
        };
        Block mono{};
        for (std::size_t j = 0; j < BLOCK_SIZE; ++j) mono[j] = tapeAt(static_cast<std::int64_t>(j));
        // One render: the copies (or the mix into a voice that holds 0.25)
        // and where the offsets end.
        struct Render {
            UnisonBlocks copies{};
            Block left{};
            Block right{};
            std::array<float, 4> positions{};
        };
        // Each call starts from new blocks and the case's own positions, because the kernel moves
        // the positions to where the offsets end.
        const auto render = [&](bool mix, Width width) {
            Render r;
            r.left.fill(0.25f);
            r.right.fill(0.25f);
            r.positions = c.positions;
            float* const out[4] = {r.copies[0].data(), r.copies[1].data(), r.copies[2].data(), r.copies[3].data()};
            const CopyBlock block{{scratch.data(), layout.first.data(), layout.length.data(), layout.offset.data()},
                                  r.positions.data(),
                                  drift.data(),
                                  mono.data(),
                                  r.left.data(),
                                  r.right.data(),
                                  out};
            // The choice between mixing and separate copies is a template argument, so the runtime
            // flag has to pick an instantiation.
            if (mix)
                copies<true>(block, width, point);
            else
                copies<false>(block, width, point);
            return r;
        };
        for (const bool mix : {false, true}) {
            // The reference is the same kernel at Width::ONE, rendered for each mode, as the two
            // modes are checked on different outputs.
            const Render expected = render(mix, Width::ONE);
            for (const Width width : vectorWidths()) {
                const Render got = render(mix, width);
                const std::string where =
                    c.name + (mix ? " mixed" : " copies") + " width " + std::to_string(static_cast<int>(width));
                if (mix) {
                    EXPECT_EQ(firstDifference(got.left.data(), expected.left.data(), BLOCK_SIZE), -1) << where;
                    EXPECT_EQ(firstDifference(got.right.data(), expected.right.data(), BLOCK_SIZE), -1) << where;
                } else {
                    for (std::size_t k = 0; k < 4; ++k)
                        EXPECT_EQ(firstDifference(got.copies[k].data(), expected.copies[k].data(), BLOCK_SIZE), -1)
                            << where << " copy " << k;
                }
                // The next block would continue from these offsets, so they must match to the bit
                // in both modes.
                EXPECT_EQ(firstDifference(got.positions.data(), expected.positions.data(), 4), -1) << where;
            }
        }
    }
}

}  // namespace
}  // namespace engine::Instrument::kernels
