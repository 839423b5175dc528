// The real-time-safety check of the audio path. Built only in build-rtsan
// (clang++-22 with -fsanitize=realtime): platform::audioStreamCallback, the
// output callback PortAudio calls, and platform::micStreamCallback, the
// microphone's, are VANTRO_REALTIME, so an allocation, a
// lock or a blocking call anywhere under it aborts the process with a
// RealtimeSanitizer report. Each check runs in a death-test child, so that
// report becomes the failure message here.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <portaudio.h>

#include <gtest/gtest.h>

#include "engine/AmpInterface.hpp"
#include "engine/Instrument/OneShotInstrument.hpp"
#include "engine/Instrument/SamplerInstrument.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "platform/AudioCallbacks.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "platform/RealTime.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/Stores.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/MicReclaimer.hpp"
#include "support/StorageTestEnv.hpp"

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

// Each of these breaks the rule in one way, under the same mark as the callback.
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

// At least BLOCKS callbacks, and on until the control threads have done as
// many rounds (a loaded machine may starve them), up to MAX_BLOCKS.
constexpr int BLOCKS = 3000;
constexpr int MAX_BLOCKS = 100 * BLOCKS;
constexpr int CONTROL_THREADS = 7;

using platform::PortAudioInitializer;

// The production callback, called the way PortAudio calls it.
PaStreamCallback* const outputCallback = &platform::audioStreamCallback;

// What the engine hands the output stream as its user data: the mixer to play.
platform::OutputRenderer rendererOf(Mixer& mixer) {
    const auto render = [](void* context, float* out) noexcept VANTRO_REALTIME {
        static_cast<Mixer*>(context)->renderBlock(out);
    };
    return {render, &mixer};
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

// Half a second of a decaying 220 Hz tone, the raw material of the sampler
// and one-shot instruments.
Instrument::SampleTable pluck(std::size_t length) {
    Instrument::SampleTable samples(length);
    for (std::size_t n = 0; n < length; ++n)
        samples[n] = 0.5f * std::exp(-4.0f * static_cast<float>(n) / static_cast<float>(length)) *
                     std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(n) / 48000.0f);
    return samples;
}

std::shared_ptr<const Instrument::Instrument> samplerInstrument() {
    auto table = std::make_shared<const Instrument::SampleTable>(pluck(24000));
    return std::make_shared<Instrument::SamplerInstrument>(std::move(table), 220.0f, 4800, 19200);
}

// Short and long samples, and a note with none of its own.
std::shared_ptr<const Instrument::Instrument> oneShotInstrument() {
    auto map = std::make_shared<Instrument::SampleMap>();
    map->insertOrAssign(60, pluck(3000));
    map->insertOrAssign(64, pluck(24000));
    map->insertOrAssign(67, Instrument::SampleTable{});
    return std::make_shared<Instrument::OneShotInstrument>(std::move(map));
}

// The sampler's envelopes, sustain points and playback flags in turn.
std::optional<engine::SamplerEffects> samplerEffects(int pick) {
    if (pick == 0) return std::nullopt;
    const construction::Envelope envelope{pick % 2 == 0 ? 20.0f : 0.0f, 30.0f, 0.7f, pick % 3 == 0 ? 0.0f : 60.0f};
    return engine::SamplerEffects{
        envelope,      50 * pick,     pick % 4 == 0 ? std::nullopt : std::optional<std::int32_t>(400),
        pick % 2 == 1, pick % 3 == 1, pick % 4 == 2};
}

struct LoadFigures {
    int blocks = 0;                      // callbacks that answered paContinue
    int oddBlocks = 0;                   // callbacks with a frame count the stream never asks for
    int silentOddBlocks = 0;             // those that answered paContinue and wrote only zeros
    std::int32_t recordedCallbacks = 0;  // calls counted in the duration ring
    bool ringFilled = false;             // every ring slot holds a duration
    int soundingBlocks = 0;              // blocks with any non-zero output sample
    int voicesFellQuiet = 0;             // a voice sounding after one block and not after the next: its notes ended
    std::int64_t controlRounds = 0;
    std::size_t storedVoices = 0;  // voices the store recorded an assignment or reset for
    int mixAssignments = 0;        // mixes put into slots
    int slotBlocks = 0;            // blocks in which a slot played
};

// The audio thread calls the output callback on the stores' mixer (now and
// then with a frame count the stream never asks for) while control threads do
// everything the control side does: notes on and off (out of range too),
// preview notes, gain, pan, state, effect, spreading, vector switch,
// polyphony, recording tap, new instruments published into the voices,
// directly and through the voice store, mute and gate lock, the preview
// operations with their background tasks, and mixes put into slots, started,
// stopped and deleted while recordings start and stop.
// The stores are those of `root`; they go at the end, writing what is pending.
LoadFigures driveCallbackUnderLoad(const std::filesystem::path& root) {
    // The mixer the voice store acts on, built here from the voice store,
    // before the first block, as the engine builds its own before the stream
    // opens; the callback gets it as user data. It outlives the stores.
    std::optional<Mixer> mixerPlace;
    reporters::Stores stores(root);
    Mixer& mixer = mixerPlace.emplace(stores.voices.restoreSetups());
    stores.attachMixer(mixer, PortAudioInitializer::instance().callbackTimes);
    platform::OutputRenderer renderer = rendererOf(mixer);
    reporters::VoiceOverseer& overseer = stores.voices;
    for (std::int32_t i = 0; i < Mixer::VOICE_COUNT; ++i) mixer.voice(i).setState(VoiceState::ACTIVE);
    AmpInterface amp(mixer);
    // All three kinds, swapped on the voices while blocks render.
    const std::array<std::shared_ptr<const Instrument::Instrument>, 4> instruments{
        engine::defaultSawInstrument(), smallRenderedInstrument(), samplerInstrument(), oneShotInstrument()};
    mixer.previewVoice().setInstrument(instruments[2]);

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
                                           VoiceState::MUTED,  VoiceState::GATE,   VoiceState::PLAYING_SEQUENCE};
        Voice& voice = mixer.voice(pick(rng, 0, Mixer::VOICE_COUNT - 1));
        voice.setGain(static_cast<float>(pick(rng, 0, 150)) / 100.0f);
        voice.setPan(pick(rng, 0, 20) == 0 ? NAN : static_cast<float>(pick(rng, -120, 120)) / 100.0f);
        voice.setState(states[static_cast<std::size_t>(pick(rng, 0, states.size() - 1))]);
        voice.setPolyphonyCutoff(pick(rng, 0, Voice::NOTE_SLOTS));
        if (pick(rng, 0, 2) == 0)
            voice.setVoiceEffect(std::nullopt);
        else
            voice.setVoiceEffect(VoiceEffect{static_cast<float>(pick(rng, 0, 4)) / 4.0f, pick(rng, 0, 1) == 1,
                                             samplerEffects(pick(rng, 0, 5))});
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
        voice.setInstrument(instruments[static_cast<std::size_t>(pick(rng, 0, instruments.size() - 1))]);
        if (pick(rng, 0, 10) == 0)
            mixer.previewVoice().setInstrument(
                instruments[static_cast<std::size_t>(pick(rng, 0, instruments.size() - 1))]);
        if (pick(rng, 0, 30) == 0) voice.setInstrument(engine::defaultSawInstrument());
        if (pick(rng, 0, 20) == 0) voice.releaseAll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    threads.push_back(control(5, [&](std::mt19937& rng) {  // the voice store's operations
        static constexpr std::array kinds{model::InstrumentType::STANDARD, model::InstrumentType::STANDARD,
                                          model::InstrumentType::SAMPLER, model::InstrumentType::ONE_SHOT};
        const std::int32_t v = pick(rng, 0, Mixer::VOICE_COUNT - 1);
        switch (pick(rng, 0, 5)) {
            case 0:
            case 1: {
                const std::size_t k = static_cast<std::size_t>(pick(rng, 0, instruments.size() - 1));
                reporters::VoiceOverseer::Placement placement("transient_" + std::to_string(v), kinds[k], "N");
                if (kinds[k] == model::InstrumentType::SAMPLER)
                    placement.voiceEffect = [&](const std::optional<VoiceEffect>& before) {
                        return std::optional(VoiceEffect{before ? before->flange : 0.0f, before && before->unison,
                                                         samplerEffects(pick(rng, 0, 5))});
                    };
                overseer.placeInstrument(v, instruments[k], placement);
                break;
            }
            case 2: overseer.setVoiceGain(v, static_cast<float>(pick(rng, 0, 150)) / 100.0f); break;
            case 3:
                overseer.setVoiceEffect(v, static_cast<float>(pick(rng, 0, 4)) / 4.0f, pick(rng, 0, 1) == 1,
                                        samplerEffects(pick(rng, 0, 5)));
                break;
            case 4: overseer.setVoicePan(v, static_cast<float>(pick(rng, -100, 100)) / 100.0f); break;
            default:
                if (pick(rng, 0, 3) == 0)
                    overseer.resetVoicesPlaying("transient_" + std::to_string(v));
                else
                    overseer.syncPanBiases();
                break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    threads.push_back(control(6, [&](std::mt19937& rng) {  // voice modes and previews
        const std::int32_t v = pick(rng, 0, Mixer::VOICE_COUNT - 1);
        switch (pick(rng, 0, 6)) {
            case 0: overseer.toggleMuteOnVoice(v); break;
            case 1: overseer.toggleGateLockOnVoice(v); break;
            case 2: overseer.togglePassDirectlyToHold(v); break;
            case 3:
                overseer.playPreviewNote(
                    pick(rng, 0, 1) ? instruments[static_cast<std::size_t>(pick(rng, 0, instruments.size() - 1))]
                                    : nullptr,
                    pick(rng, 40, 90));
                break;
            case 4:
                overseer.previewDurationMs.store(pick(rng, 0, 20));
                overseer.playPreviewVoiceDirectly();
                break;
            case 5:
                overseer.playSingleNoteLife(
                    std::static_pointer_cast<const Instrument::StandardInstrument>(instruments[pick(rng, 0, 1)]));
                break;
            default: overseer.stopPreview(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    std::vector<std::string> mixIds;  // thread 7's
    std::atomic<int> mixAssignments{0};
    threads.push_back(control(7, [&](std::mt19937& rng) {  // mix slots and the recording
        reporters::MixReporter& mixes = stores.mixes;
        const std::int32_t slot = pick(rng, 0, reporters::MixReporter::SLOT_COUNT - 1);
        switch (pick(rng, 0, 7)) {
            case 0:
                if (mixIds.size() < 6) {
                    // Now and then a right channel shorter than the left.
                    const auto length = static_cast<std::size_t>(pick(rng, 500, 6000));
                    mixIds.push_back(mixes.addMix(
                        std::make_shared<const std::vector<float>>(pluck(length)),
                        std::make_shared<const std::vector<float>>(pluck(pick(rng, 0, 3) == 0 ? length / 2 : length)),
                        "M"));
                }
                break;
            case 1:
            case 2:
                if (!mixIds.empty() &&
                    mixes.assignMixAsVoice(slot, mixIds[static_cast<std::size_t>(pick(rng, 0, mixIds.size() - 1))]))
                    mixAssignments.fetch_add(1);
                break;
            case 3:
            case 4: mixes.controlPlay(slot, pick(rng, 0, 1) == 1); break;
            case 5:
                if (!mixIds.empty() && pick(rng, 0, 3) == 0) {
                    const std::size_t k = static_cast<std::size_t>(pick(rng, 0, mixIds.size() - 1));
                    mixes.deleteMix(mixIds[k]);
                    mixIds.erase(mixIds.begin() + static_cast<std::ptrdiff_t>(k));
                }
                break;
            case 6: mixer.tap().startRecording(); break;
            default: mixer.tap().stopRecording(); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    static_assert(CONTROL_THREADS == 7);

    LoadFigures figures;
    PortAudioInitializer& audioState = PortAudioInitializer::instance();
    const std::int32_t countBefore = audioState.callbackCount.load();
    std::thread audio([&] {
        // PortAudio's buffer for the stream: 1,024 interleaved stereo frames.
        std::array<float, Mixer::INTERLEAVED_SIZE> out{};
        static_assert(out.size() == 2 * PortAudioInitializer::kFramesPerBuffer);
        PaStreamCallbackTimeInfo timeInfo{};
        std::array<bool, Mixer::VOICE_COUNT> sounded{};
        for (int b = 0; b < BLOCKS || (rounds.load() < BLOCKS && b < MAX_BLOCKS); ++b) {
            if (b % 100 == 50) {  // a short block plays silence
                ++figures.oddBlocks;
                out.fill(1.0f);
                const unsigned long half = PortAudioInitializer::kFramesPerBuffer / 2;
                if (outputCallback(nullptr, out.data(), half, &timeInfo, 0, &renderer) == paContinue) {
                    bool silent = true;
                    for (std::size_t k = 0; k < 2 * half; ++k) silent = silent && out[k] == 0.0f;
                    figures.silentOddBlocks += silent && out[2 * half] == 1.0f ? 1 : 0;
                }
            }
            if (outputCallback(nullptr, out.data(), PortAudioInitializer::kFramesPerBuffer, &timeInfo, 0, &renderer) !=
                paContinue)
                continue;
            bool sounding = false;
            for (float x : out) sounding = sounding || x != 0.0f;
            figures.soundingBlocks += sounding ? 1 : 0;
            bool slotsPlayed = false;
            for (const float x : mixer.mixSlots().slotBuffers()[0]) slotsPlayed = slotsPlayed || x != 0.0f;
            figures.slotBlocks += slotsPlayed ? 1 : 0;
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
    figures.storedVoices = overseer.snapshots()->size();
    figures.mixAssignments = mixAssignments.load();
    figures.recordedCallbacks = audioState.callbackCount.load() - countBefore;
    figures.ringFilled = true;
    for (const auto& time : audioState.callbackTimes) figures.ringFilled = figures.ringFilled && time.load() > 0;
    return figures;
}

TEST(AudioStreamCallbackRealtime, NoAllocationLockOrWaitWhileControlThreadsChangeEverything) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The voice store reads and writes here (the child makes its own and removes it).
    testsupport::TempStorage storage;
    // The child exits 0 only when every callback ran with no report, recorded
    // its duration, and the load really played and ended notes; a report
    // aborts it and shows here.
    EXPECT_EXIT(
        {
            const LoadFigures f = driveCallbackUnderLoad(storage.root());
            std::error_code ec;
            std::filesystem::remove_all(storage.base().path(), ec);
            std::fprintf(stderr,
                         "blocks %d, odd blocks %d (silent %d), recorded callbacks %d, ring filled %d, sounding %d, "
                         "voices fell quiet %d, control rounds %lld, stored voices %zu, mixes assigned %d, "
                         "blocks with slots playing %d\n",
                         f.blocks, f.oddBlocks, f.silentOddBlocks, static_cast<int>(f.recordedCallbacks),
                         f.ringFilled ? 1 : 0, f.soundingBlocks, f.voicesFellQuiet,
                         static_cast<long long>(f.controlRounds), f.storedVoices, f.mixAssignments, f.slotBlocks);
            const bool exercised = f.blocks >= BLOCKS && f.oddBlocks >= BLOCKS / 100 &&
                                   f.silentOddBlocks == f.oddBlocks && f.recordedCallbacks == f.blocks + f.oddBlocks &&
                                   f.ringFilled && f.soundingBlocks > 0 && f.voicesFellQuiet > 0 &&
                                   f.controlRounds >= BLOCKS && f.storedVoices > 0 && f.mixAssignments > 0 &&
                                   f.slotBlocks > 0;
            std::fflush(stderr);
            std::_Exit(exercised ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "The audio path allocated, locked or blocked (RealtimeSanitizer report above), "
           "or the load did not play and end notes (exit code 2, figures above).";
}

// The output callback writing the recording tap into takes started between
// its blocks, each the first block of a fresh take, while a control thread
// starts, stops and reads takes during blocks (so that takes retire while the
// callback may still write into them).
TEST(AudioStreamCallbackRealtime, TheTapWritesIntoFreshTakesStartedBetweenBlocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempStorage storage;
    EXPECT_EXIT(
        {
            const auto owned = std::make_unique<Mixer>();
            Mixer& mixer = *owned;
            platform::OutputRenderer renderer = rendererOf(mixer);
            engine::BufferTap& tap = mixer.tap();
            std::atomic<bool> done{false};
            std::atomic<int> rounds{0};
            std::atomic<long long> reads{0};  // of takes holding samples
            std::thread control([&] {
                std::mt19937 rng(9);
                while (!done.load()) {
                    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
                        case 0: tap.startRecording(); break;
                        case 1: tap.stopRecording(); break;
                        default: tap.markFirstNote(60); break;
                    }
                    if (const auto take = tap.take()) reads += take->left().empty() ? 0 : 1;
                    rounds.fetch_add(1);
                    std::this_thread::yield();
                }
            });
            float out[Mixer::INTERLEAVED_SIZE]{};  // PortAudio's buffer (no template commas in the macro)
            int calls = 0;
            int freshTakesWritten = 0;  // a take started just before the block that held that block after it
            for (int k = 0; k < BLOCKS; ++k) {
                while (rounds.load() < k / 10) std::this_thread::yield();  // the control thread keeps up
                const bool fresh = k % 3 == 0;
                if (fresh) {
                    tap.startRecording();
                    tap.markFirstNote(64);
                }
                const auto before = tap.take();
                calls += outputCallback(nullptr, out, PortAudioInitializer::kFramesPerBuffer, nullptr, 0, &renderer) ==
                         paContinue;
                freshTakesWritten += fresh && before->writePosition() == static_cast<std::int32_t>(BLOCK_SIZE);
            }
            done.store(true);
            control.join();
            mixer.reclaimer().collect();
            std::fprintf(stderr, "calls %d, fresh takes written %d, control rounds %d (reads %lld), lost blocks %llu\n",
                         calls, freshTakesWritten, rounds.load(), reads.load(),
                         static_cast<unsigned long long>(tap.lostBlocks()));
            std::fflush(stderr);
            std::_Exit(calls == BLOCKS && freshTakesWritten > 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "The tap's write path allocated, locked or blocked (RealtimeSanitizer report above), "
           "or no fresh take was written (exit code 2, figures above).";
}

// The microphone callback, called the way PortAudio calls it, writing into
// takes started between its calls, while a control thread starts takes during
// calls and reads them (as a send does).
TEST(MicStreamCallbackRealtime, NoAllocationLockOrWaitWhileTakesStartAndAreRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& mic = platform::PortAudioInitializer::instance();
            testsupport::handMicReclaimer();
            PaStreamCallback* const micCallback = &platform::micStreamCallback;
            std::vector<float> input(2 * platform::PortAudioInitializer::kFramesPerBuffer, 0.25f);
            std::atomic<bool> done{false};
            std::atomic<int> rounds{0};
            std::atomic<long long> reads{0};  // of takes holding samples
            mic.newMicTake();
            std::thread control([&] {
                while (!done.load()) {
                    if (const auto take = mic.micTake()) {
                        if (take->writePosition() > 200'000) mic.newMicTake();
                        reads += take->samples().empty() ? 0 : 1;
                    }
                    rounds.fetch_add(1);
                    std::this_thread::yield();
                }
            });
            int calls = 0;
            int freshTakesWritten = 0;
            for (int k = 0; k < BLOCKS; ++k) {
                while (rounds.load() < k / 10) std::this_thread::yield();  // the control thread keeps up
                const bool fresh = k % 7 == 0;
                if (fresh) mic.newMicTake();
                const auto before = mic.micTake();
                const unsigned long frames = 1 + static_cast<unsigned long>(k * 37) % input.size();
                calls += micCallback(k % 50 == 0 ? nullptr : input.data(), nullptr, frames, nullptr, 0, nullptr) ==
                         paContinue;
                freshTakesWritten += fresh && before->writePosition() == static_cast<std::int32_t>(frames);
            }
            done.store(true);
            control.join();
            // Then past the end of a take: it fills and the rest is dropped.
            mic.newMicTake();
            for (int k = 0; k < 1'000; ++k)
                calls += micCallback(input.data(), nullptr, input.size(), nullptr, 0, nullptr) == paContinue;
            const bool full = mic.micTake()->writePosition() == platform::PortAudioInitializer::kMicCapacity;
            std::fprintf(stderr, "calls %d, fresh takes written %d, control rounds %d (reads %lld), full %d\n", calls,
                         freshTakesWritten, rounds.load(), reads.load(), full ? 1 : 0);
            std::fflush(stderr);
            std::_Exit(calls == BLOCKS + 1'000 && freshTakesWritten > 0 && full ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "The microphone callback allocated, locked or blocked (RealtimeSanitizer report above), "
           "or it did not write fresh takes and fill one (exit code 2, figures above).";
}

}  // namespace
}  // namespace engine
