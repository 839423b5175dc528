// A preview through the real audio path: the server process plays into an
// ALSA file tap clocked by a dummy JACK server, previewing a sampler cached
// under the storage root it starts on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "reporters/CollectionReporter.hpp"
#include "support/AudioTapAnalysis.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LibraryStores.hpp"

namespace {

using testsupport::kServerPort;

TEST(PreviewAudioEndToEnd, ASamplerOfA440HzSinePreviewedAtNote81SoundsAt880HzAndFallsSilentAfterAStop) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    testsupport::PortLock lock;
    // The server starts on the library's storage root, where the sampler is cached.
    testsupport::TempLibrary library;
    std::vector<float> sine(96000);
    for (std::size_t n = 0; n < sine.size(); ++n)
        sine[n] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(n) / 48000.0f);
    const std::string id = reporters::CollectionReporter::shared().addSampler(
        "Sine", std::make_shared<const engine::Instrument::SampleTable>(std::move(sine)), 440.0f, 0, std::nullopt);
    reporters::CollectionReporter::shared().flush();

    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-preview", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    {
        testsupport::RunningServer server(library.root().parent_path().string(), tmp.path() / "out.txt", env,
                                          tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing());
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::file_size(tap) > 2048u * 8u; }));

        const std::string success = R"({"isSuccessful":true,"error":null})";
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
    const auto loudest = std::max_element(left.end() - 24000, left.end(),
                                          [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(*loudest, 0.0f);
}

}  // namespace
