// End to end through the real audio path: the server process plays into an
// ALSA file tap clocked by a dummy JACK server; notes arrive over HTTP and
// their events and the performance reports over WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "support/AudioTapAnalysis.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using testsupport::kServerPort;
using testsupport::leftChannel;
using testsupport::strongestFrequency;

TEST(AudioEndToEnd, ANoteOverHttpSoundsAt440HzAndDecaysToSilence) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-playback", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");

    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    std::vector<std::string> midiFrames, performanceFrames;
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt", env, tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing());
        testsupport::ChannelReader midi(kServerPort, "/ws/midi");
        testsupport::ChannelReader performance(kServerPort, "/ws/performance");
        ASSERT_TRUE(midi.waitOpen() && performance.waitOpen());
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::file_size(tap) > 2048u * 8u; }));

        // The server joins a session to its channel just after the handshake: note-offs of a
        // note nobody plays show when "/ws/midi" delivers.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                testsupport::postJson(kServerPort, "/midiNoteOff", R"({"note":12})");
                return testsupport::waitUntil([&] { return !midi.frames().empty(); }, std::chrono::milliseconds(200));
            },
            std::chrono::seconds(30)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !performance.frames().empty(); }, std::chrono::seconds(30)));
        const std::size_t reportsBefore = performance.frames().size();

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testsupport::postJson(kServerPort, "/midiNoteOn", R"({"note":69})").body,
                  R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testsupport::postJson(kServerPort, "/midiNoteOff", R"({"note":69})");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const std::chrono::duration<double> listened = std::chrono::steady_clock::now() - start;

        // The events of note 69, leaving out the probes (which may still be arriving).
        const auto ofTheNote = [&] {
            std::vector<std::string> frames;
            for (const auto& frame : midi.frames())
                if (frame.find(R"("note":69)") != std::string::npos) frames.push_back(frame);
            return frames;
        };
        ASSERT_TRUE(testsupport::waitUntil([&] { return ofTheNote().size() >= 2; }, std::chrono::seconds(30)));
        midiFrames = ofTheNote();
        performanceFrames = performance.frames();
        performanceFrames.erase(performanceFrames.begin(),
                                performanceFrames.begin() + static_cast<std::ptrdiff_t>(reportsBefore));
        // A report about every 250 ms over the time listened (loose bounds: a loaded machine).
        const double expected = listened.count() / 0.25;
        EXPECT_GE(performanceFrames.size(), static_cast<std::size_t>(expected * 0.6));
        EXPECT_LE(performanceFrames.size(), static_cast<std::size_t>(expected * 1.5) + 2);
        server.terminate();
    }
    EXPECT_EQ(midiFrames, (std::vector<std::string>{R"({"on":true,"note":69})", R"({"on":false,"note":69})"}));
    ASSERT_FALSE(performanceFrames.empty());
    EXPECT_EQ(performanceFrames.back().rfind(R"({"averageUsage":)", 0), 0u);

    const auto left = leftChannel(testsupport::readFile(tap));
    const auto firstSound = std::find_if(left.begin(), left.end(), [](float s) { return std::abs(s) > 1e-4f; });
    ASSERT_NE(firstSound, left.end()) << "the note never sounded";
    const std::size_t onset = static_cast<std::size_t>(firstSound - left.begin());
    // 0.3 s while the note holds, a little after its start.
    ASSERT_GT(left.size(), onset + 4800 + 14400);
    EXPECT_NEAR(strongestFrequency(left, onset + 4800, 14400), 440.0, 1.0);

    // The release ends in silence: the last half second is quiet.
    ASSERT_GT(left.size(), onset + 2 * 48000u);
    const auto tail =
        std::max_element(left.end() - 24000, left.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_LT(std::abs(*tail), 1e-4f);
}

}  // namespace
