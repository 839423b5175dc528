// Two real server processes, each on port 8080 in a network namespace of its
// own, joined by a veth pair: A (10.77.0.1) lists B (10.77.0.2) as its peer,
// so B follows A's notes, and A's mapped keys act on B's voices. B plays into
// the ALSA file tap; A's keys come from a named pipe at /dev/input/event0.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "support/AudioTapAnalysis.hpp"
#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/InputEventPipe.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::kServerPort;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.2";
// The test goes on only once the tap is longer than this, so later frame counts start beyond the
// padding.
constexpr std::size_t kPrefill = 2048;  // PortAudio's zero frames at the head of the tap

// The sign is ignored, so a negative half-wave counts as sound too. The onset search, the check
// before the kill and the silence check share this threshold, so "sounds" and "silent" mean the
// same thing throughout.
bool audible(float sample) { return std::abs(sample) > 1e-4f; }

// Names just the parts of the /serverTree reply that the test reads: the voices' states and the
// cursor. The JSON codec finds the members through fields().
struct TreeProbe {
    struct Tree {
        api::tree::VoiceSnapshots voiceSnapshots;
        api::tree::CursorState cursorState;
        static constexpr auto fields() {
            return std::tuple{codec::json::field("voiceSnapshots", &Tree::voiceSnapshots),
                              codec::json::field("cursorState", &Tree::cursorState)};
        }
    };
    Tree serverTree;
    static constexpr auto fields() { return std::tuple{codec::json::field("serverTree", &TreeProbe::serverTree)}; }
};

// An exception from the request or from the decoding becomes nullopt, which lets waitUntil poll a
// server that does not answer yet.
std::optional<TreeProbe::Tree> treeOf(const std::string& address) {
    try {
        return codec::json::decode<TreeProbe>(
                   testsupport::httpRequestTo(address, kServerPort, "GET", "/serverTree").body)
            .serverTree;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing tree or a voice beyond the list gives nullopt, which equals no VoiceState, so a
// polling comparison just stays false and tries again.
std::optional<engine::VoiceState> stateOfVoice(const std::optional<TreeProbe::Tree>& tree, std::size_t voice) {
    if (!tree || tree->voiceSnapshots.size() <= voice) return std::nullopt;
    return tree->voiceSnapshots[voice].voiceState;
}

// The "[PEER]" lines a server has printed so far, without the tag.
std::vector<std::string> peerLines(const std::filesystem::path& output) {
    std::istringstream text(testsupport::readFile(output));
    std::vector<std::string> lines;
    // rfind with position 0 matches at the start of the line only, and 7 is the length of "[PEER]
    // ", space included.
    for (std::string line; std::getline(text, line);)
        if (line.rfind("[PEER] ", 0) == 0) lines.push_back(line.substr(7));
    return lines;
}

// The whole line must match once the tag is off. The output is read afresh on each call, so this
// can be polled.
bool printed(const std::filesystem::path& output, const std::string& line) {
    const auto lines = peerLines(output);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TwoInstances, APeerFollowsTheMastersNotesTakesItsMappedKeysAndFallsSilentWhenTheMasterDies) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    RUN_IN_PRIVATE_NAMESPACE();

    // What the namespace cannot give skips the test: the machine lacks it, the system is not at fault.
    testsupport::TempDir tmp;
    if (!testsupport::bringUpLoopback()) GTEST_SKIP() << "the namespace's loopback interface does not come up";
    const std::string devices = testsupport::useOwnDevices(tmp.path());
    if (!devices.empty()) GTEST_SKIP() << "a /dev of the namespace's own cannot be made here: " << devices;

    // Declared before serverB, so it is destroyed after it and the JACK server outlives its
    // client.
    testsupport::DummyJackServer jack("vantro-test-two-instances", tmp.path() / "jackd.log");
    if (!jack.ready())
        GTEST_SKIP() << "jackd does not start in the namespace: "
                     << testsupport::readFile(tmp.path() / "jackd.log.err");

    // B: its own network (and mount) namespace, the audio tap, no input device.
    const auto tap = tmp.path() / "played.raw";
    const auto outputB = tmp.path() / "b.out";
    std::filesystem::create_directories(tmp.path() / "b");
    testsupport::EnvOverrides envB = jack.env();
    envB.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    envB.emplace_back("AUDIO_TAP_OUT", tap.string());
    // Each server gets a data directory of its own; A's is "a" below.
    envB.emplace_back("XDG_DATA_HOME", (tmp.path() / "b").string());
    // The network namespace lets B take port 8080 beside A. Without --fork, unshare turns into the
    // server by exec, so serverB.pid() is the server itself and also names the namespace to link.
    testsupport::ChildProcess serverB({"unshare", "--net", "--mount", testsupport::serverExecutable().string()},
                                      testsupport::ChildOptions{envB, outputB, tmp.path() / "b.err"});
    ASSERT_TRUE(serverB.started());
    // Until unshare has taken effect, the pid still belongs to the test's own network namespace,
    // and the veth end would not land in one of B's own.
    if (!testsupport::waitForOwnNetwork(serverB.pid()))
        GTEST_SKIP() << "unshare --net --mount does not work in the namespace: "
                     << testsupport::readFile(tmp.path() / "b.err");
    const std::string link = testsupport::linkByVeth(serverB.pid(), "veth-a", std::string(kAddressA) + "/24", "veth-b",
                                                     std::string(kAddressB) + "/24");
    if (!link.empty()) GTEST_SKIP() << "the two namespaces cannot be joined by a veth pair here: " << link << " failed";
    // Also ends when B exits, so a failed start is reported at once with its error output instead
    // of after 60 s.
    ASSERT_TRUE(testsupport::waitUntil([&] { return treeOf(kAddressB).has_value() || !serverB.running(); }, 60s));
    ASSERT_TRUE(serverB.running()) << testsupport::readFile(tmp.path() / "b.err");
    // A frame is 8 bytes, two 4-byte samples: 16384 bytes are 2048 frames. file_size throws when
    // the file is missing, so the wait below checks that it exists first.
    const auto tapFrames = [&] { return static_cast<std::size_t>(std::filesystem::file_size(tap) / 8); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(tap) && tapFrames() > kPrefill; }, 30s));

    // A: the one input device is a pipe; no audio device.
    std::filesystem::create_directory("/dev/input");
    testsupport::InputEventPipe keys("/dev/input/event0");
    const auto outputA = tmp.path() / "a.out";
    std::filesystem::create_directories(tmp.path() / "a");
    testsupport::RunningServer serverA((tmp.path() / "a").string(), outputA,
                                       {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}},
                                       tmp.path() / "a.err");
    ASSERT_TRUE(serverA.waitUntilServing()) << testsupport::readFile(tmp.path() / "a.err");

    const std::string peerB = "http://" + std::string(kAddressB) + ":8080";
    const std::string masterUrl = "ws://" + std::string(kAddressA) + ":8080/ws/midi";
    // The key code goes in as a JSON string: mapping(16, ...) yields "code":"16". The codes 16, 17
    // and 18 must match those written to the pipe further down.
    const auto mapping = [](int code, const char* action) {
        return R"({"trigger":{"type":"KeyboardKey","code":")" + std::to_string(code) + R"("},"action":")" + action +
               R"(","releaseAction":null})";
    };
    const std::string config = R"({"config":{"mappings":[)" + mapping(16, "SelectPeerFromBankSlot0") + "," +
                               mapping(17, "SelectVoice1") + "," + mapping(18, "ToggleMuteCursoredVoice") +
                               R"(],"peers":[{"address":")" + peerB + R"(","name":"B"}]}})";
    ASSERT_EQ(testsupport::postJson(kServerPort, "/setControlMapping", config).body,
              R"({"isSuccessful":true,"error":null})");

    // B is asked to follow A, and does.
    ASSERT_TRUE(testsupport::waitUntil([&] { return printed(outputB, "connected to " + masterUrl); }, 30s))
        << testsupport::readFile(outputA) << testsupport::readFile(outputB);
    // Checked without waiting: B has to have received the request before it can report the
    // connection waited for above.
    EXPECT_TRUE(
        printed(outputB, "subscribeToPeerHost received, hostAddress=http://" + std::string(kAddressA) + ":8080"));
    // A prints its line once B has answered, which can be after B has connected.
    EXPECT_TRUE(testsupport::waitUntil([&] { return printed(outputA, "subscribeToPeerHost sent OK to " + peerB); }));

    // Peer slot 0, voice 1, toggle mute: the toggle goes to B's voice 1.
    ASSERT_EQ(stateOfVoice(treeOf(kAddressB), 1), engine::VoiceState::MUTED);
    // Each key goes down (1) and up (0). The order matters: the peer and the voice must be chosen
    // before the toggle has a target.
    for (const std::uint16_t code : {16, 17, 18}) {
        keys.key(code, 1);
        keys.key(code, 0);
    }
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return stateOfVoice(treeOf(kAddressB), 1) == engine::VoiceState::ACTIVE; }, 20s))
        << testsupport::readFile(outputA);
    // A's own voice 1 must still be muted, which shows that the toggle went to B and was not
    // applied on A as well.
    const auto treeA = treeOf("127.0.0.1");
    ASSERT_TRUE(treeA.has_value());
    EXPECT_EQ(stateOfVoice(treeA, 1), engine::VoiceState::MUTED);
    // Bank slot 0 is expected as peer index 1, not 0.
    EXPECT_EQ(treeA->cursorState.cursoredPeerIndex, 1);
    EXPECT_EQ(treeA->cursorState.cursoredVoiceIndex, 1);

    // A note played on A sounds on B, held until A dies.
    const std::size_t framesBeforeNote = tapFrames();
    // Returns a position counted from the start of the tap, not from the given frame, so it can be
    // compared with tapFrames() directly. It is nullopt while nothing audible has been written
    // past that frame.
    const auto firstSoundAfter = [&](std::size_t from) -> std::optional<std::size_t> {
        const auto left = testsupport::leftChannel(testsupport::readFile(tap));
        if (left.size() <= from) return std::nullopt;
        const auto found = std::find_if(left.begin() + static_cast<std::ptrdiff_t>(from), left.end(), audible);
        if (found == left.end()) return std::nullopt;
        return static_cast<std::size_t>(found - left.begin());
    };
    // Note 69 is the A at 440 Hz, which the frequency check relies on. No note-off is ever sent,
    // so only A's death can end the note.
    testsupport::postJson(kServerPort, "/midiNoteOn", R"({"note":69})");
    std::optional<std::size_t> onset;
    // The assignment inside the condition keeps the onset that ended the wait for the checks
    // below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return (onset = firstSoundAfter(framesBeforeNote)).has_value(); }, 20s))
        << "the note never sounded on B\n"
        << testsupport::readFile(outputB);
    // At least 0.5 s of the held note before A goes.
    ASSERT_TRUE(testsupport::waitUntil([&] { return tapFrames() > *onset + 24000; }, 20s));

    // Both marks are taken before the kill: frames up to framesAtKill were played while A still
    // ran, and peer lines before peerLinesAtKill, such as those of the first connection, are not
    // counted as retries.
    const std::size_t framesAtKill = tapFrames();
    const std::size_t peerLinesAtKill = peerLines(outputB).size();
    // SIGKILL cannot be handled, so A has no chance to send a note-off; B must notice the loss
    // itself.
    serverA.stop(SIGKILL);
    const auto killedAt = Clock::now();

    // B reconnects again and again: note when each attempt starts.
    std::vector<Clock::duration> attempts;
    const std::string connecting = "connecting to " + masterUrl;
    // The index of the next unread line carries over between polls, so each line is timed once, at
    // about the 10 ms of the polling. If fewer than four attempts show up in 30 s, the size check
    // below fails.
    for (std::size_t seen = peerLinesAtKill; attempts.size() < 4 && Clock::now() - killedAt < 30s;) {
        const auto lines = peerLines(outputB);
        for (; seen < lines.size(); ++seen)
            if (lines[seen] == connecting) attempts.push_back(Clock::now() - killedAt);
        std::this_thread::sleep_for(10ms);
    }
    // One second of grace (48000 frames) plus the half second that is examined (24000). The
    // iterators below reach that far, so the tap must be this long before it is read.
    ASSERT_TRUE(testsupport::waitUntil([&] { return tapFrames() > framesAtKill + 48000 + 24000; }, 20s));

    const auto left = testsupport::leftChannel(testsupport::readFile(tap));
    // Skips the first 0.1 s after the onset and analyses 0.3 s. The window ends at onset + 19200,
    // inside the 24000 frames of held note awaited before the kill.
    EXPECT_NEAR(testsupport::strongestFrequency(left, *onset + 4800, 14400), 440.0, 1.0);
    // Looks at the last 0.1 s before the kill. Without it, a note that had died away by itself
    // would pass the silence check.
    EXPECT_TRUE(std::any_of(left.begin() + static_cast<std::ptrdiff_t>(framesAtKill - 4800),
                            left.begin() + static_cast<std::ptrdiff_t>(framesAtKill), audible))
        << "the note had stopped before A was killed";
    // Within a second of the kill, B is silent.
    const auto loudest = std::max_element(left.begin() + static_cast<std::ptrdiff_t>(framesAtKill + 48000),
                                          left.begin() + static_cast<std::ptrdiff_t>(framesAtKill + 48000 + 24000),
                                          [](float a, float b) { return std::abs(a) < std::abs(b); });
    // The largest sample by magnitude stands for the whole half second: if it is inaudible, so are
    // the others.
    EXPECT_FALSE(audible(*loudest)) << *loudest;

    // One attempt about every 2 s (loose bounds: the machine is shared).
    const auto peerText = [&] {
        std::string text;
        for (const auto& line : peerLines(outputB)) text += line + "\n";
        return text;
    };
    ASSERT_EQ(attempts.size(), 4u) << peerText();
    const auto afterKill = peerLines(outputB);
    // Any other peer line after the kill fails, so B may only alternate between attempts and
    // announced retries.
    for (std::size_t k = peerLinesAtKill; k < afterKill.size(); ++k) {
        const std::string& line = afterKill[k];
        const bool retrying = line.rfind("ws error: ", 0) == 0 && line.ends_with(" \u2014 retrying in 2s");
        EXPECT_TRUE(line == connecting || retrying) << line;
    }
    // Four attempts give three gaps; starts at 2.0 s and 4.1 s make one of 2100 ms, which passes.
    // The lower bound catches retries without a pause, the upper one a stalled loop.
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]);
        EXPECT_GE(gap.count(), 1500) << peerText();
        EXPECT_LE(gap.count(), 6000) << peerText();
    }
    serverB.stop(SIGTERM);
}

}  // namespace
