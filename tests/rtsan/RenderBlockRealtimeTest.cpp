// The real-time-safety check of the audio path. Built only in build-rtsan
// (clang++-22 with -fsanitize=realtime): Mixer::renderBlock is
// VANTRO_REALTIME, so an allocation, a lock or a blocking call anywhere under
// it aborts the process with a RealtimeSanitizer report. Each check runs in a
// death-test child, so that report becomes the failure message here.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <pmmintrin.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include "engine/AmpInterface.hpp"
#include "engine/Mixer.hpp"
#include "engine/RealTime.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/VoiceOverseer.hpp"

#if !defined(__has_feature) || !__has_feature(realtime_sanitizer)
#error "tests/rtsan is built only with -fsanitize=realtime (cmake -DVANTRO_RTSAN=ON)"
#endif

namespace engine {
namespace {

namespace construction = StandardInstrumentConstruction;

// ---- the sanitizer itself --------------------------------------------------------

// Keeps the optimiser from dropping work whose result is unused.
template <class T>
void escape(T* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// Each of these breaks the rule in one way, under the same mark as renderBlock.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
void allocates() noexcept VANTRO_REALTIME {
    auto p = std::make_unique<float[]>(BLOCK_SIZE);
    escape(p.get());
}

void locks() noexcept VANTRO_REALTIME {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    escape(&mutex);
}

void waits() noexcept VANTRO_REALTIME { std::this_thread::sleep_for(std::chrono::microseconds(1)); }
#pragma clang diagnostic pop

struct Violation {
    const char* name;
    void (*breaksRule)() noexcept;
    const char* reportPattern;  // what the report must name
};

TEST(RealtimeSanitizer, CatchesAllocationLockAndWaitInsideTheMarkedPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Violation cases[] = {
        {"allocation", allocates, "RealtimeSanitizer.*(malloc|operator new)"},
        {"lock", locks, "RealtimeSanitizer.*pthread_mutex_lock"},
        {"wait", waits, "RealtimeSanitizer.*nanosleep"},
    };
    for (const Violation& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.breaksRule(), c.reportPattern);
    }
}

// ---- the audio path under load ---------------------------------------------------

constexpr int BLOCKS = 3000;
constexpr int CONTROL_THREADS = 4;

// One callback, as platform's output callback runs it: flush-to-zero and
// denormals-are-zero, a monotonic mark, the mix, the elapsed time into a ring
// of atomics. Marked as a whole, so the timing around the mix is checked too.
struct CallbackTimes {
    std::array<std::atomic<std::int64_t>, 20> nanoseconds{};
    std::atomic<std::uint32_t> next{0};
};

void callbackBlock(Mixer& mixer, float* out, CallbackTimes& times) noexcept VANTRO_REALTIME {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    const auto start = std::chrono::steady_clock::now();
    mixer.renderBlock(out);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    const std::uint32_t slot = times.next.fetch_add(1, std::memory_order_relaxed) % times.nanoseconds.size();
    times.nanoseconds[slot].store(elapsed.count(), std::memory_order_relaxed);
}

// Several distinct frames per region, so that playback interpolates between
// frames and a release crossfades into a real exit.
std::shared_ptr<const Instrument::Instrument> smallRenderedInstrument() {
    const construction::EffectList effects{std::make_shared<construction::StaticGainEffect>(0.5f)};
    const auto sine = construction::Sine().generateFrame();
    const auto square = construction::Square().generateFrame();
    const auto triangle = construction::Triangle().generateFrame();
    return std::make_shared<Instrument::StandardInstrument>(construction::InstrumentMaker::makeFromTables(
        {sine, square, triangle}, {square, sine}, {triangle, sine, square, sine}, effects));
}

struct LoadFigures {
    int blocks = 0;
    int soundingBlocks = 0;  // blocks with any non-zero output sample
    int voicesFellQuiet = 0;  // a voice sounding after one block and not after the next: its notes ended
    std::int64_t controlRounds = 0;
};

// The audio thread renders BLOCKS blocks while control threads do everything
// the control side does: notes on and off (out of range too), preview notes,
// gain, pan, state, effect, spreading, vector switch, polyphony, recording tap,
// and new instruments published into the voices.
LoadFigures driveCallbackUnderLoad() {
    Mixer mixer;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).setState(VoiceState::ACTIVE);
    AmpInterface amp(mixer);
    const std::array<std::shared_ptr<const Instrument::Instrument>, 2> instruments{
        reporters::VoiceOverseer::defaultSawInstrument(), smallRenderedInstrument()};
    mixer.previewVoice().setInstrument(instruments[1]);

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> rounds{0};
    auto control = [&](unsigned seed, auto&& round) {
        return std::thread([&, seed, round] {
            std::mt19937 rng(seed);
            while (!done.load(std::memory_order_relaxed)) {
                round(rng);
                rounds.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
        });
    };
    auto pick = [](std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    std::vector<std::thread> threads;
    threads.push_back(control(1, [&](std::mt19937& rng) {  // keys
        const int note = pick(rng, -2, 130);
        amp.midiNoteOn(note);
        if (pick(rng, 0, 3) != 0) amp.midiNoteOff(pick(rng, 0, 1) ? note : pick(rng, 0, 127));
        if (pick(rng, 0, 15) == 0) mixer.tap().markFirstNote(note);
        if (pick(rng, 0, 63) == 0) {  // let every note end now and then
            for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).releaseAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }));
    threads.push_back(control(2, [&](std::mt19937& rng) {  // previews
        Voice& preview = mixer.previewVoice();
        preview.setState(pick(rng, 0, 4) == 0 ? VoiceState::MUTED : VoiceState::ACTIVE);
        const int note = pick(rng, 40, 90);
        preview.startNote(note, false);
        preview.releaseNote(note);
    }));
    threads.push_back(control(3, [&](std::mt19937& rng) {  // voice settings
        static constexpr std::array states{VoiceState::ACTIVE, VoiceState::ACTIVE, VoiceState::RECORDING,
                                           VoiceState::MUTED, VoiceState::GATE, VoiceState::PLAYING_SEQUENCE};
        Voice& voice = mixer.voice(pick(rng, 0, Mixer::VOICE_COUNT - 1));
        voice.setGain(static_cast<float>(pick(rng, 0, 150)) / 100.0f);
        voice.setPan(pick(rng, 0, 20) == 0 ? NAN : static_cast<float>(pick(rng, -120, 120)) / 100.0f);
        voice.setState(states[static_cast<std::size_t>(pick(rng, 0, states.size() - 1))]);
        voice.setPolyphonyCutoff(pick(rng, 0, Voice::NOTE_SLOTS));
        if (pick(rng, 0, 2) == 0) voice.setVoiceEffect(std::nullopt);
        else voice.setVoiceEffect(VoiceEffect{static_cast<float>(pick(rng, 0, 4)) / 4.0f, pick(rng, 0, 1) == 1, {}});
        if (pick(rng, 0, 7) == 0) mixer.updateVoiceSpreading();
        mixer.simdOptimization.store(pick(rng, 0, 1) == 1);
        switch (pick(rng, 0, 40)) {
            case 0: mixer.tap().startRecording(); break;
            case 1: mixer.tap().stopRecording(); break;
            default: break;
        }
    }));
    threads.push_back(control(4, [&](std::mt19937& rng) {  // instruments
        Voice& voice = mixer.voice(pick(rng, 0, Mixer::VOICE_COUNT - 1));
        voice.setInstrument(instruments[static_cast<std::size_t>(pick(rng, 0, 1))]);
        if (pick(rng, 0, 30) == 0) voice.setInstrument(reporters::VoiceOverseer::defaultSawInstrument());
        if (pick(rng, 0, 20) == 0) voice.releaseAll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    static_assert(CONTROL_THREADS == 4);

    LoadFigures figures;
    CallbackTimes times;
    std::thread audio([&] {
        std::array<float, Mixer::INTERLEAVED_SIZE> out{};
        std::array<bool, Mixer::VOICE_COUNT> sounded{};
        for (int b = 0; b < BLOCKS; ++b) {
            callbackBlock(mixer, out.data(), times);
            bool sounding = false;
            for (float x : out) sounding = sounding || x != 0.0f;
            figures.soundingBlocks += sounding ? 1 : 0;
            for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) {
                const bool now = mixer.voice(i).hasSoundingNote();
                figures.voicesFellQuiet += (sounded[static_cast<std::size_t>(i)] && !now) ? 1 : 0;
                sounded[static_cast<std::size_t>(i)] = now;
            }
            ++figures.blocks;
        }
    });
    audio.join();
    done.store(true);
    for (std::thread& t : threads) t.join();
    figures.controlRounds = rounds.load();
    return figures;
}

TEST(RenderBlockRealtime, NoAllocationLockOrWaitWhileControlThreadsChangeEverything) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only when every block rendered with no report and the
    // load really played and ended notes; a report aborts it and shows here.
    EXPECT_EXIT(
        {
            const LoadFigures f = driveCallbackUnderLoad();
            std::fprintf(stderr, "blocks %d, sounding %d, voices fell quiet %d, control rounds %lld\n", f.blocks,
                         f.soundingBlocks, f.voicesFellQuiet, static_cast<long long>(f.controlRounds));
            const bool exercised = f.blocks == BLOCKS && f.soundingBlocks > 0 && f.voicesFellQuiet > 0 &&
                                   f.controlRounds > BLOCKS;
            std::fflush(stderr);
            std::_Exit(exercised ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "The audio path allocated, locked or blocked (RealtimeSanitizer report above), "
           "or the load did not play and end notes (exit code 2, figures above).";
}

}  // namespace
}  // namespace engine
