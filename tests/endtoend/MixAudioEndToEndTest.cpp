// Recording what the engine plays and playing it back from a mix slot,
// through the real audio path: the server process plays into an ALSA file tap
// clocked by a dummy JACK server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/SharedModels/MixMessages.hpp"
#include "codec/Json.hpp"
#include "reporters/MixReporter.hpp"
#include "support/AudioTapAnalysis.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::kServerPort;

// Proves by exact sample comparison that a recorded note and its later slot playback both appear
// in the tap file. The test drives the server over HTTP, decodes the stored mix, and reads the tap
// only once the server has ended. The raw bytes are then split into two channels of equal length,
// and the mix is searched for twice, the second time beyond the first match. Frame positions in
// the tap thus stand in for time: they show which match came from the recording and which from the
// slot.
struct Stereo {
    std::vector<float> left, right;
};

// The tap is read as interleaved float32 pairs, 8 bytes a frame with left first. An incomplete
// last frame is dropped: 20 bytes give 2 frames and the last 4 bytes are ignored.
Stereo channelsOf(const std::string& bytes) {
    Stereo out;
    const std::size_t frames = bytes.size() / 8;
    out.left.resize(frames);
    out.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Copied rather than cast, since a char buffer promises neither float alignment nor legal
        // access through a float pointer.
        std::memcpy(&out.left[i], bytes.data() + i * 8, sizeof(float));
        std::memcpy(&out.right[i], bytes.data() + i * 8 + 4, sizeof(float));
    }
    return out;
}

// Stricter than comparing with ==: 0.0 and -0.0 differ here, while NaNs with the same bits match.
bool sameBits(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// Where the mix's frames occur whole, bit for bit, in what was played, from `from` on.
std::optional<std::size_t> findRun(const Stereo& played, const reporters::CachedMix& mix, std::size_t from) {
    const std::vector<float>& left = *mix.left;
    const std::vector<float>& right = *mix.right;
    // An empty mix would otherwise match at once, at any position.
    if (left.empty() || played.left.size() < left.size()) return std::nullopt;
    // The bound comes from the left channel alone, so the mix's right channel must be no longer
    // than its left.
    for (std::size_t at = from; at + left.size() <= played.left.size(); ++at) {
        // One sample rules out most positions cheaply before both channels are compared in full.
        if (!sameBits(&played.left[at], left.data(), 1)) continue;
        if (sameBits(&played.left[at], left.data(), left.size()) &&
            sameBits(&played.right[at], right.data(), right.size()))
            return at;
    }
    return std::nullopt;
}

TEST(MixAudioEndToEnd, ARecordedNoteStoredAsAMixPlaysBackBitForBitFromASlot) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    // A new network namespace starts with its loopback interface down, so the server could not be
    // reached without this.
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-mixes", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
    const auto tap = tmp.path() / "played.raw";
    const auto root = tmp.path() / "VantroEngine";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());

    const std::string success = R"({"isSuccessful":true,"error":null})";
    std::string id;
    std::optional<reporters::CachedMix> mix;
    // Declared outside the server's block, like the mix, because the tap is searched after the
    // server has ended.
    std::size_t playedBeforeSlot = 0;
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt", env, tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing());
        // More than 2048 frames of 8 bytes in the tap show that audio is flowing before the
        // recording starts.
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::file_size(tap) > 2048u * 8u; }));

        EXPECT_EQ(testsupport::postJson(kServerPort, "/mixerRecordingControl", R"({"start":true,"stereo":true})").body,
                  success);
        testsupport::postJson(kServerPort, "/midiNoteOn", R"({"note":69})");
        // Real time: the tap is clocked by the audio device.
        std::this_thread::sleep_for(1s);
        testsupport::postJson(kServerPort, "/midiNoteOff", R"({"note":69})");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(testsupport::postJson(kServerPort, "/mixerRecordingControl", R"({"start":false,"stereo":true})").body,
                  success);
        const auto reply = testsupport::httpRequest(kServerPort, "GET", "/finalizeMixerRecordingAsMix");
        const auto answer = codec::json::decode<api::FinalizeMixerRecordingAsMixResponse>(reply.body);
        ASSERT_TRUE(answer.isSuccessful) << reply.body;
        ASSERT_TRUE(answer.mixId);
        id = *answer.mixId;
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));

        // The mix's file follows about two seconds later.
        const auto file = root / ("mix_" + id);
        ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(file); }, 15s));
        mix = codec::json::decode<reporters::CachedMix>(testsupport::readFile(file));
        EXPECT_EQ(mix->id, id);
        EXPECT_FALSE(mix->name.empty());
        // From the block after the note-on to the stop: about 1.3 s.
        EXPECT_GT(mix->left->size(), 48000u);
        EXPECT_LT(mix->left->size(), 4u * 48000u);
        // The length is a whole number of 1024-frame blocks: 61 blocks make 62464 frames, about
        // 1.3 s.
        EXPECT_EQ(mix->left->size() % 1024, 0u);
        EXPECT_EQ(mix->right->size(), mix->left->size());

        // Taken before the slot request, in frames, to separate what was played live from the
        // replay.
        playedBeforeSlot = std::filesystem::file_size(tap) / 8;
        EXPECT_EQ(testsupport::postJson(kServerPort, "/sendMixToMixVoice",
                                        R"({"mixId":")" + id + R"(","concreteMixSpec":null,"slotIndex":0})")
                      .body,
                  success);
        // For 62464 frames this is 1301 ms. The extra 700 ms lets playback finish, as the reply
        // below must give the full length and an inactive slot.
        const auto duration = std::chrono::milliseconds(mix->left->size() * 1000 / 48000);
        std::this_thread::sleep_for(duration + 700ms);
        EXPECT_EQ(
            testsupport::postJson(kServerPort, "/getMixPlaybackPosition", R"({"slotIndex":0})").body,
            R"({"isSuccessful":true,"positionFrames":)" + std::to_string(mix->left->size()) + R"(,"active":false})");
        server.terminate();
    }

    ASSERT_TRUE(mix);
    const Stereo played = channelsOf(testsupport::readFile(tap));
    // Once as it was played while recording, and once more from the slot.
    const auto recorded = findRun(played, *mix, 0);
    ASSERT_TRUE(recorded) << "the recording is not what was played";
    // The first match must end before the slot was asked to play, or it could be the replay
    // itself.
    EXPECT_LT(*recorded + mix->left->size(), playedBeforeSlot);
    // Searching from the end of the first match keeps it from being found again: a match at 30000
    // of 62464 frames moves the start to 92464.
    const auto replayed = findRun(played, *mix, *recorded + mix->left->size());
    ASSERT_TRUE(replayed) << "the slot did not play the mix back bit for bit";
    EXPECT_GE(*replayed, playedBeforeSlot - 4096);
}

}  // namespace
