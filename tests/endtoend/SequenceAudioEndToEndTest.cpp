// A sequence through the real audio path: the server process plays into an
// ALSA file tap clocked by a dummy JACK server; the sequence arrives and is
// played over HTTP, the voice snapshots come over "/ws". And the same process
// with no audio device at all, whose players keep time all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "support/AudioTapAnalysis.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::kServerPort;

constexpr std::size_t PREFILL = 2048;  // PortAudio's zero frames at the head of the tap

std::optional<std::string> activeSequenceOfVoiceOne(const std::string& frame) {
    struct Probe {
        api::tree::VoiceSnapshots voiceSnapshots;
        static constexpr auto fields() {
            return std::tuple{codec::json::field("voiceSnapshots", &Probe::voiceSnapshots)};
        }
    };
    return codec::json::decode<Probe>(frame).voiceSnapshots.at(1).activeSequenceId;
}

bool audible(float sample) { return std::abs(sample) > 1e-4f; }

// Each voice's "activeSequenceId" as GET /serverTree answers it.
std::vector<std::optional<std::string>> activeSequencesServed() {
    const auto reply = testsupport::httpRequest(kServerPort, "GET", "/serverTree");
    const auto response = codec::json::decode<api::ServerTreeResponse>(reply.body);
    std::vector<std::optional<std::string>> ids;
    if (response.serverTree && response.serverTree->voiceSnapshots)
        for (const auto& snapshot : *response.serverTree->voiceSnapshots) ids.push_back(snapshot.activeSequenceId);
    return ids;
}

// Only a voice with a stored snapshot reports the sequence it plays; a voice
// still on its default snapshot (every voice of a fresh storage root) shows
// null while it plays. Without a device the player runs on its own clock: the
// id stays for the note's length and goes once the player has ended.
TEST(SequenceAudioEndToEnd, WithoutAnAudioDeviceAStoredVoiceShowsItsSequenceUntilThePlayerEnds) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const testsupport::EnvOverrides env{{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}};
    const std::string success = R"({"isSuccessful":true,"error":null})";
    testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt", env, tmp.path() / "err.txt");
    ASSERT_TRUE(server.waitUntilServing());
    testsupport::ChannelReader tree(kServerPort, "/ws");
    ASSERT_TRUE(tree.waitOpen());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !tree.frames().empty(); }));

    EXPECT_EQ(testsupport::postJson(kServerPort, "/toggleMute", R"({"voiceIndex":1})").body, success);
    EXPECT_EQ(testsupport::postJson(kServerPort, "/addSequence",
                                    R"({"sequence":{"name":"Long","id":"long","sequence":{"clockTime":0,"steps":[)"
                                    R"({"startTime":0,"children":[{"midiNote":60,"durationMs":3000}],"restMs":0}]}}})")
                  .body,
              success);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::postJson(kServerPort, "/playSequence", R"({"sequenceId":"long","voiceIndex":1})").body,
              success);
    EXPECT_EQ(testsupport::postJson(kServerPort, "/playSequenceOnVoiceFromStep",
                                    R"({"sequenceId":"long","voiceIndex":2,"stepIndex":0})")
                  .body,
              success);
    const auto ids = activeSequencesServed();
    ASSERT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids[1], "long");
    EXPECT_EQ(ids[2], std::nullopt);
    ASSERT_TRUE(testsupport::waitUntil([&] { return activeSequenceOfVoiceOne(tree.frames().back()) == "long"; }));

    ASSERT_TRUE(testsupport::waitUntil([&] { return !activeSequenceOfVoiceOne(tree.frames().back()); }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);
    EXPECT_EQ(activeSequencesServed()[1], std::nullopt);
    server.terminate();
}

TEST(SequenceAudioEndToEnd, TwoStepsASecondApartSoundASecondApartWhileTheVoiceShowsTheSequence) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-sequence", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");

    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    const auto tapFrames = [&] { return static_cast<std::size_t>(std::filesystem::file_size(tap) / 8); };
    const std::string success = R"({"isSuccessful":true,"error":null})";
    std::size_t framesAtPlay = 0;
    std::vector<std::optional<std::string>> shown;
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt", env, tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing());
        testsupport::ChannelReader tree(kServerPort, "/ws");
        ASSERT_TRUE(tree.waitOpen());
        ASSERT_TRUE(testsupport::waitUntil([&] { return !tree.frames().empty(); }));
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(tap) && tapFrames() > 2 * PREFILL; }));

        const std::size_t initial = tree.frames().size();
        // Voice 1 gets a stored snapshot (it is unmuted), so it shows its sequence.
        EXPECT_EQ(testsupport::postJson(kServerPort, "/toggleMute", R"({"voiceIndex":1})").body, success);
        EXPECT_EQ(
            testsupport::postJson(kServerPort, "/addSequence",
                                  R"({"sequence":{"name":"Two","id":"two","sequence":{"clockTime":0,"steps":[)"
                                  R"({"startTime":0,"children":[{"midiNote":60,"durationMs":200}],"restMs":0},)"
                                  R"({"startTime":1000,"children":[{"midiNote":60,"durationMs":200}],"restMs":0}]}}})")
                .body,
            success);
        ASSERT_TRUE(testsupport::waitUntil([&] { return tree.frames().size() == initial + 2; }));
        const std::size_t pushedBefore = initial + 2;
        framesAtPlay = tapFrames();
        EXPECT_EQ(testsupport::postJson(kServerPort, "/playSequence", R"({"sequenceId":"two","voiceIndex":1})").body,
                  success);
        // The id while it plays, then null once the player has ended.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const auto frames = tree.frames();
            return frames.size() > pushedBefore && !activeSequenceOfVoiceOne(frames.back());
        }));
        const auto frames = tree.frames();
        for (std::size_t i = pushedBefore; i < frames.size(); ++i) shown.push_back(activeSequenceOfVoiceOne(frames[i]));
        // The tap runs behind the callback by the device's buffers: let the
        // release of the second note reach it.
        const std::size_t written = tapFrames();
        ASSERT_TRUE(testsupport::waitUntil([&] { return tapFrames() > written + 48000; }));
        server.terminate();
    }
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{"two", std::nullopt}));

    const auto left = testsupport::leftChannel(testsupport::readFile(tap));
    const auto first = std::find_if(left.begin(), left.end(), audible);
    ASSERT_NE(first, left.end()) << "the sequence never sounded";
    // The first note's release has died away well before the second step.
    const auto silence = std::search_n(first, left.end(), 4800, 0.0f);
    ASSERT_NE(silence, left.end());
    const auto second = std::find_if(silence, left.end(), audible);
    ASSERT_NE(second, left.end()) << "the second step never sounded";
    const std::ptrdiff_t apart = second - first;
    EXPECT_NEAR(static_cast<double>(apart), 48000.0, 4800.0);

    // Lateness of the second onset against the first; the first's own, from
    // the moment the request was sent, includes the device's buffering.
    const std::ptrdiff_t onset = first - left.begin();
    std::printf(
        "[ sequence ] second onset %+td samples (%+.2f ms) from one second after the first; "
        "first onset %td samples (%.2f ms) after the tap's end at the request\n",
        apart - 48000, static_cast<double>(apart - 48000) / 48.0, onset - static_cast<std::ptrdiff_t>(framesAtPlay),
        static_cast<double>(onset - static_cast<std::ptrdiff_t>(framesAtPlay)) / 48.0);
    ::testing::Test::RecordProperty("secondOnsetLatenessSamples", static_cast<int>(apart - 48000));
}

}  // namespace
