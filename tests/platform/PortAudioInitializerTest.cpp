#include "platform/PortAudioInitializer.hpp"

#include <portaudio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/AudioCallbacks.hpp"
#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

using platform::PortAudioInitializer;

TEST(PortAudioInitializer, StartsWithNoStreamsNoDevicesAndAnEmptyRing) {
    const auto state = std::make_unique<PortAudioInitializer>();
    EXPECT_EQ(state->outputStream.load(), nullptr);
    EXPECT_EQ(state->micStream.load(), nullptr);
    EXPECT_EQ(state->defaultInputDevice.load(), -1);
    EXPECT_EQ(state->defaultOutputDevice.load(), -1);
    EXPECT_EQ(state->micTake(), nullptr);  // no take before a start
    EXPECT_EQ(state->callbackCount.load(), 0);
    for (const auto& time : state->callbackTimes) EXPECT_EQ(time.load(), 0);
}

// The microphone's takes retire only into a reclaimer its owner handed in.
TEST(PortAudioInitializer, NoMicTakeBeforeAReclaimerIsHandedIn) {
    const auto state = std::make_unique<PortAudioInitializer>();
    EXPECT_THROW(state->newMicTake(), std::logic_error);
    EXPECT_EQ(state->micTake(), nullptr);
}

TEST(PortAudioInitializer, RingSlotFollowsTheCountAndStaysInRangeWhenItWraps) {
    const auto state = std::make_unique<PortAudioInitializer>();
    for (int i = 1; i <= 25; ++i) state->recordCallbackDuration(i);
    EXPECT_EQ(state->callbackCount.load(), 25);
    // Calls 21-25 overwrote slots 0-4; slots 5-19 keep calls 6-20.
    for (int slot = 0; slot < 20; ++slot) EXPECT_EQ(state->callbackTimes[slot].load(), slot < 5 ? 21 + slot : 1 + slot);

    // 2^31 - 2 and 2^31 - 1 take slots 6 and 7; after the wrap the slots go on at 8 and 9.
    state->callbackCount.store(std::numeric_limits<std::int32_t>::max() - 1);
    for (int i = 101; i <= 104; ++i) state->recordCallbackDuration(i);
    EXPECT_EQ(state->callbackCount.load(), std::numeric_limits<std::int32_t>::min() + 2);
    EXPECT_EQ(state->callbackTimes[6].load(), 101);
    EXPECT_EQ(state->callbackTimes[7].load(), 102);
    EXPECT_EQ(state->callbackTimes[8].load(), 103);
    EXPECT_EQ(state->callbackTimes[9].load(), 104);
}

TEST(PortAudioInitializer, KeepsTheLongestCallbackAndCountsThoseOverTheBlockTime) {
    const auto state = std::make_unique<PortAudioInitializer>();
    std::ostringstream before;
    state->writeCallbackSummary(before);
    EXPECT_EQ(before.str(), "");  // no callback yet: no line

    // 21,333,333 ns is exactly one block: only longer ones count.
    for (const std::int64_t ns : {1'000'000, 21'333'333, 25'500'000, 3'000'000, 21'333'334})
        state->recordCallbackDuration(ns);
    EXPECT_EQ(state->longestCallback.load(), 25'500'000);
    EXPECT_EQ(state->overBudgetCallbacks.load(), 2);
    std::ostringstream summary;
    state->writeCallbackSummary(summary);
    EXPECT_EQ(summary.str(),
              "[VANTRO] audio callbacks: 5, the longest 25.500 ms, 2 over the 21.33 ms budget, 0 output underflows\n");
}

// The callback sets flush-to-zero on the thread it runs on, as on PortAudio's
// own: here a thread of its own, so that the setting never stays on the
// test's thread, where later tests compute with denormals.
template <class F>
void onAudioThread(F f) {
    std::thread(f).join();
}

TEST(AudioStreamCallback, WritesSilenceOverTheWholeBlockAndRecordsItsDuration) {
    auto& state = PortAudioInitializer::instance();
    // One guard frame past the block must stay untouched.
    std::vector<float> block(2 * 1024 + 2, std::numeric_limits<float>::quiet_NaN());
    const std::int32_t before = state.callbackCount.load();
    onAudioThread([&] {
        for (int call = 0; call < 20; ++call) {
            EXPECT_EQ(platform::audioStreamCallback(nullptr, block.data(), 1024, nullptr, 0, nullptr), paContinue);
        }
    });
    EXPECT_EQ(state.callbackCount.load(), before + 20);
    EXPECT_TRUE(std::all_of(block.begin(), block.end() - 2, [](float s) { return s == 0.0f && !std::signbit(s); }));
    EXPECT_TRUE(std::isnan(block[2048]) && std::isnan(block[2049]));
    for (const auto& time : state.callbackTimes) EXPECT_GT(time.load(), 0);

    // PortAudio's word that the device ran out of output is counted.
    const std::int32_t underflows = state.outputUnderflows.load();
    onAudioThread(
        [&] { platform::audioStreamCallback(nullptr, block.data(), 1024, nullptr, paOutputUnderflow, nullptr); });
    EXPECT_EQ(state.outputUnderflows.load(), underflows + 1);
}

// The user data is what the owner handed in: a block of the stream's size
// is the renderer's, with its own context; anything else is silence.
TEST(AudioStreamCallback, PlaysTheRendererHandedInAsUserData) {
    struct Played {
        int calls = 0;
    };
    const auto render = [](void* context, float* out) noexcept VANTRO_REALTIME {
        auto* played = static_cast<Played*>(context);
        ++played->calls;
        for (int i = 0; i < 2 * PortAudioInitializer::kFramesPerBuffer; ++i) out[i] = 0.25f + static_cast<float>(i);
    };
    const struct {
        unsigned long frames;
        bool withRender;
        int calls;
    } cases[] = {{1024, true, 1}, {512, true, 0}, {1024, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, render " << c.withRender);
        Played played;
        platform::OutputRenderer renderer{c.withRender ? +render : nullptr, &played};
        std::vector<float> block(2 * c.frames + 2, std::numeric_limits<float>::quiet_NaN());
        onAudioThread([&] {
            EXPECT_EQ(platform::audioStreamCallback(nullptr, block.data(), c.frames, nullptr, 0, &renderer),
                      paContinue);
        });
        EXPECT_EQ(played.calls, c.calls);
        for (std::size_t i = 0; i < 2 * c.frames; ++i)
            ASSERT_EQ(block[i], c.calls == 1 ? 0.25f + static_cast<float>(i) : 0.0f) << i;
        EXPECT_TRUE(std::isnan(block[2 * c.frames]) && std::isnan(block[2 * c.frames + 1]));
    }
}

// The real device path: PortAudio through ALSA into a file, paced by a dummy JACK clock.
TEST(PortAudioInitializer, OpenOutputPlaysTheCallbackIntoTheDefaultDevice) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-output", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");

    const auto tap = tmp.path() / "played.raw";
    testsupport::ScopedEnv config("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    testsupport::ScopedEnv out("AUDIO_TAP_OUT", tap.string());
    testsupport::ScopedEnv server("JACK_DEFAULT_SERVER", jack.name());
    testsupport::ScopedEnv noStart("JACK_NO_START_SERVER", "1");

    auto& state = PortAudioInitializer::instance();
    // Calls of the callback by other tests count too: only this stream's are waited for.
    const std::int32_t before = state.callbackCount.load();
    std::ostringstream printed;
    state.openOutput({}, printed);  // nothing to play: silence
    EXPECT_TRUE(std::regex_match(
        printed.str(), std::regex("Success\nDefault input device: [0-9]+, output device: [0-9]+\nSuccess\nSuccess\n")))
        << printed.str();
    ASSERT_NE(state.outputStream.load(), nullptr);

    // Twenty callbacks fill the ring of durations.
    EXPECT_TRUE(testsupport::waitUntil([&] { return state.callbackCount.load() - before >= 25; }));
    for (const auto& time : state.callbackTimes) EXPECT_GT(time.load(), 0);

    // The device never stops in the product; the test ends it so the file is final.
    Pa_StopStream(state.outputStream.load());
    Pa_CloseStream(state.outputStream.load());
    Pa_Terminate();
    state.outputStream.store(nullptr);

    // float32 stereo: 2,048 frames of pre-fill, then the callbacks' silence.
    const std::string bytes = testsupport::readFile(tap);
    EXPECT_EQ(bytes.size() % 8, 0u);
    EXPECT_GE(bytes.size(), (2048u + 20u * 1024u) * 8u);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
