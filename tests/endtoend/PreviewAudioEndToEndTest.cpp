// A preview through the real audio path: the server process plays into an
// ALSA file tap clocked by a dummy JACK server, previewing a sampler made over
// HTTP from a sine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/AudioTapAnalysis.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using testsupport::kServerPort;

TEST(PreviewAudioEndToEnd, ASamplerOfA440HzSinePreviewedAtNote81SoundsAt880HzAndFallsSilentAfterAStop) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempStorage storage;
    std::string samples;
    for (int n = 0; n < 96000; ++n) {
        samples += n == 0 ? "[" : ",";
        samples += std::to_string(
            0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(n) / 48000.0f));
    }
    samples += "]";

    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-preview", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    {
        testsupport::RunningServer server(storage.root().parent_path().string(), tmp.path() / "out.txt", env,
                                          tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing());
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::file_size(tap) > 2048u * 8u; }));

        const std::string success = R"({"isSuccessful":true,"error":null})";
        ASSERT_EQ(testsupport::postJson(
                      kServerPort, "/addSamplerFromSample",
                      R"({"samples":)" + samples +
                          R"(,"name":"Sine","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})")
                      .body,
                  success);
        // The new member's cache id, from the collection in the state tree.
        const std::string tree = testsupport::httpRequest(kServerPort, "GET", "/serverTree", "").body;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(tree, found, std::regex(R"re("cacheId":"([0-9a-f-]{36})")re"))) << tree;
        const std::string id = found[1];
        EXPECT_EQ(testsupport::postJson(kServerPort, "/playPreview",
                                        R"({"cacheId":")" + id + R"(","instrumentType":"SAMPLER","midiNote":81})")
                      .body,
                  success);
        // Real time: the tap is clocked by the audio device.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(testsupport::postJson(kServerPort, "/stopPreview", "{}").body, success);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        server.terminate();
    }

    const auto left = testsupport::leftChannel(testsupport::readFile(tap));
    const auto firstSound = std::find_if(left.begin(), left.end(), [](float s) { return std::abs(s) > 1e-4f; });
    ASSERT_NE(firstSound, left.end()) << "the preview never sounded";
    const std::size_t onset = static_cast<std::size_t>(firstSound - left.begin());
    // 0.3 s while the note holds, a little after its start.
    ASSERT_GT(left.size(), onset + 4800 + 14400);
    EXPECT_NEAR(testsupport::strongestFrequency(left, onset + 4800, 14400), 880.0, 1.0);

    // Muted 500 ms after the stop: the last half second is silent.
    ASSERT_GT(left.size(), onset + 48000u + 24000u);
    const auto loudest =
        std::max_element(left.end() - 24000, left.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(*loudest, 0.0f);
}

}  // namespace
