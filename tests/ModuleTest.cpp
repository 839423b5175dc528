// Start-up of the real executable with its devices: without any device it
// prints what is missing and serves; with a device it plays at the device's
// pace. Standard error is kept out of the checks (ALSA and JACK are noisy).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/StandardInstrumentConstruction/FrameEffects.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using testsupport::kServerPort;

const char* const kPortAudioLinesWithoutDevice =
    "Success\n"
    "Default input device: -1, output device: -1\n"
    "[^\n]+\n"   // PortAudio's error for the missing device
    "[^\n]+\n";  // and for starting no stream
const char* const kPortMidiLinesWithoutDevice =
    "PortMidi Initialize: [^\n]*\n"
    "Number of MIDI devices: 0\n"
    "device index to open: -1\n"
    "No MIDI input device found.\n";
// The reader's own line, printed from its task; with event devices it counts them.
const char* const kHidLine =
    "\\[HID\\] (No input event devices found \u2014 ensure user is in 'input' group|Monitoring [0-9]+ input "
    "device\\(s\\))\n";

// The value of one top-level key of a pushed tree, as written.
std::string elementOf(const std::string& tree, const std::string& key, const std::string& nextKey) {
    const std::string open = "\"" + key + "\":";
    const std::string close = ",\"" + nextKey + "\":";
    const auto begin = tree.find(open);
    const auto end = tree.find(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
    return tree.substr(begin + open.size(), end - begin - open.size());
}

// The first tree a "/ws" client of the running executable gets.
std::string initialTree() {
    testsupport::ChannelReader client(kServerPort, "/ws");
    if (!testsupport::waitUntil([&] { return !client.frames().empty(); })) return "";
    return client.frames()[0];
}

std::uintmax_t sizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(Module, WithoutAnyDevicePrintsWhatIsMissingAndServes) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const auto out = tmp.path() / "out.txt";
    {
        // No ALSA device opens and no JACK server answers, whatever this machine has.
        testsupport::RunningServer server(tmp.str(), out,
                                          {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                           {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                           {"JACK_NO_START_SERVER", "1"}},
                                          tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(out);
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return testsupport::readFile(out).find("[HID]") != std::string::npos; }));
        const auto reply = testsupport::postJson(kServerPort, "/insertLog", R"({"message":"still serving"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        const int status = server.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string printed = testsupport::readFile(out);
    EXPECT_TRUE(
        std::regex_search(printed, std::regex(std::string("\\[VANTRO\\] cache extraction complete\n") +
                                              kPortAudioLinesWithoutDevice + kPortMidiLinesWithoutDevice + kHidLine)))
        << printed;
}

TEST(Module, PlaysTheOutputStreamAtTheDevicePace) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    testsupport::DummyJackServer jack("vantro-test-module", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");

    const auto out = tmp.path() / "out.txt";
    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    {
        testsupport::RunningServer server(tmp.str(), out, env, tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(out);
        constexpr std::uintmax_t kPrefillBytes = 2048 * 2 * sizeof(float);
        ASSERT_TRUE(testsupport::waitUntil([&] { return sizeOf(tap) > kPrefillBytes; }));

        // Paced by the JACK dummy clock (48 kHz), never free-running: over any stretch the file grows by no more
        // than the clock allows, with room for a late clock catching up. A busy machine may slow the clock down,
        // so the lower side only asks that playing goes on.
        const auto firstTime = std::chrono::steady_clock::now();
        const auto firstSize = sizeOf(tap);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto lastSize = sizeOf(tap);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - firstTime;
        constexpr double kFrameBytes = 2 * sizeof(float);
        const double framesWritten = static_cast<double>(lastSize - firstSize) / kFrameBytes;
        EXPECT_LE(framesWritten, 1.5 * 48000.0 * elapsed.count() + 8192.0);
        const std::uintmax_t oneMoreSecond = lastSize + static_cast<std::uintmax_t>(48000 * kFrameBytes);
        EXPECT_TRUE(testsupport::waitUntil([&] { return sizeOf(tap) > oneMoreSecond; }));

        EXPECT_EQ(testsupport::postJson(kServerPort, "/insertLog", R"({"message":"playing"})").status, 200);
        // The device going away does not stop the server.
        jack.stop();
        EXPECT_EQ(testsupport::postJson(kServerPort, "/insertLog", R"({"message":"device gone"})").status, 200);
        const int status = server.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string printed = testsupport::readFile(out);
    EXPECT_TRUE(std::regex_search(printed, std::regex("\\[VANTRO\\] cache extraction complete\n"
                                                      "Success\n"
                                                      "Default input device: [0-9]+, output device: [0-9]+\n"
                                                      "Success\n"
                                                      "Success\n"
                                                      "PortMidi Initialize: ")))
        << printed;

    // float32 stereo frames: PortAudio's 2,048-frame zero pre-fill, then what the callback wrote (silence).
    const std::string bytes = testsupport::readFile(tap);
    EXPECT_EQ(bytes.size() % 8, 0u);
    EXPECT_GT(bytes.size(), 48000u * 8u);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
}

// The eight snapshots of a store that has none, exactly as written.
std::string defaultVoiceSnapshots() {
    std::string list = "[";
    for (int i = 0; i < 8; ++i)
        list += std::string(i ? "," : "") + R"({"voiceIndex":)" + std::to_string(i) + R"(,"voiceState":")" +
                (i == 0 ? "ACTIVE" : "MUTED") +
                R"(","instrumentCacheId":"default_saw","instrumentType":"STANDARD","panBias":0.0,"gain":1.0,)"
                R"("voiceEffect":null,"instrumentName":"Saw","activeSequenceId":null,"sustainStart":null,)"
                R"("sustainEnd":null,"sampleLength":null})";
    return list + "]";
}

TEST(Module, AFreshStartShowsTheDefaultVoicesAndWritesNoLibraryFile) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const auto root = tmp.path() / "VantroEngine";
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt",
                                          {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                           {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                           {"JACK_NO_START_SERVER", "1"}},
                                          tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(tmp.path() / "out.txt");
        const std::string tree = initialTree();
        EXPECT_EQ(elementOf(tree, "voiceSnapshots", "treeBuilderMacros"), defaultVoiceSnapshots()) << tree;
        EXPECT_EQ(elementOf(tree, "collection", "sequences"), "{}");
        EXPECT_EQ(elementOf(tree, "lastTen", "primitivesCatalogue"), "{}");
        // Past the stores' 2 s save delay: start-up schedules no save.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        server.terminate();
    }
    for (const char* name : {"voices", "collection", "recents"})
        EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
}

namespace {

// |X(f)| of a Hann-windowed stretch of one channel of interleaved stereo.
double magnitudeAt(const std::vector<float>& stereo, int channel, double hz) {
    const std::size_t frames = stereo.size() / 2;
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (frames - 1));
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
        const double x = window * stereo[2 * n + static_cast<std::size_t>(channel)];
        re += x * std::cos(phase);
        im -= x * std::sin(phase);
    }
    return std::hypot(re, im);
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// Starts note 69 on the running executable and gives the last half of the
// second of sound that follows, as interleaved stereo; nothing when the tap
// does not grow.
std::vector<float> halfSecondOfNote69(const std::filesystem::path& tap) {
    if (!testsupport::waitUntil([&] { return sizeOf(tap) > 0; })) return {};
    const auto before = sizeOf(tap);
    EXPECT_EQ(testsupport::postJson(kServerPort, "/midiNoteOn", R"({"note":69})").status, 200);
    if (!testsupport::waitUntil([&] { return sizeOf(tap) > before + 48000u * 8u; })) return {};
    const std::string bytes = testsupport::readFile(tap);
    const std::size_t frames = 24000;
    const std::size_t whole = bytes.size() / 8 * 8;
    std::vector<float> played(frames * 2);
    std::memcpy(played.data(), bytes.data() + whole - frames * 8, frames * 8);
    return played;
}

reporters::VoiceSnapshot storedVoice(int voiceIndex, std::string cacheId, float pan) {
    reporters::VoiceSnapshot snapshot;
    snapshot.voiceIndex = voiceIndex;
    snapshot.voiceState = engine::VoiceState::ACTIVE;
    snapshot.instrumentCacheId = std::move(cacheId);
    snapshot.panBias = pan;
    snapshot.instrumentName = "stored";
    return snapshot;
}

}  // namespace

// Voice 0 stores a collection member rendered from a square, voice 1 one
// whose cache record has no hold frames. Panned hard apart, the left channel
// is voice 0 alone and the right voice 1 alone: the square has no second
// harmonic, the default saw's is 6 dB under its fundamental.
TEST(Module, ARestartPlaysTheStoredInstrumentsAndShowsTheLibrary) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const auto root = tmp.path() / "VantroEngine";
    std::filesystem::create_directories(root);

    namespace sic = engine::StandardInstrumentConstruction;
    const std::string member = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    const std::string broken = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string recent = "transient_7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
    const auto square = sic::InstrumentMaker::makeFromPrimitive(
        sic::Square().generateFrame(), sic::EffectList{std::make_shared<sic::StaticGainEffect>(1.0f)});
    const std::string squareNode = R"({"children":[],"transformation":null,"primitive":{"key":"Square"},"effects":[]})";
    const std::string collection =
        "{\"" + member + R"(":{"type":"Standard","id":")" + member + R"(","name":"Sq","diagram":)" + squareNode + "}}";
    const std::string recents =
        "{\"" + recent + R"(":{"id":")" + recent + R"(","name":"Lately","node":)" + squareNode + "}}";
    const std::string brokenRecord =
        R"({"id":")" + broken + R"(","name":"Hollow","onsetFrames":[],"holdFrames":[],"exitFrames":[]})";
    testsupport::writeFile(root / "collection", collection);
    testsupport::writeFile(root / "recents", recents);
    testsupport::writeFile(root / ("cache_" + member),
                           reporters::encodeCacheRecord(reporters::toCached(square, member, "Sq")));
    testsupport::writeFile(root / ("cache_" + broken), brokenRecord);
    reporters::VoiceOverseer::SnapshotMap voices;
    voices.insertOrAssign("0", storedVoice(0, member, -1.0f));
    voices.insertOrAssign("1", storedVoice(1, broken, 1.0f));
    testsupport::writeFile(root / "voices", codec::json::encode(voices));

    testsupport::DummyJackServer jack("vantro-test-restore", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
    const auto tap = tmp.path() / "played.raw";
    testsupport::EnvOverrides env = jack.env();
    env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
    env.emplace_back("AUDIO_TAP_OUT", tap.string());
    std::vector<float> played;
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out.txt", env, tmp.path() / "err.txt");
        ASSERT_TRUE(server.waitUntilServing()) << testsupport::readFile(tmp.path() / "out.txt");
        const std::string tree = initialTree();
        EXPECT_EQ(elementOf(tree, "collection", "sequences"), collection);
        EXPECT_EQ(elementOf(tree, "lastTen", "primitivesCatalogue"), recents);
        const auto shown = codec::json::decode<std::vector<reporters::VoiceSnapshot>>(
            elementOf(tree, "voiceSnapshots", "treeBuilderMacros"));
        ASSERT_EQ(shown.size(), 8u);
        EXPECT_EQ(shown[0], voices.at("0"));
        EXPECT_EQ(shown[1], voices.at("1"));

        played = halfSecondOfNote69(tap);
        ASSERT_FALSE(played.empty());
        server.terminate();
    }
    const double left440 = magnitudeAt(played, 0, 440.0);
    const double right440 = magnitudeAt(played, 1, 440.0);
    ASSERT_GT(left440, 100.0);  // a tone, not silence (a full-scale sine gives about 6,000)
    ASSERT_GT(right440, 100.0);
    EXPECT_LT(decibels(magnitudeAt(played, 0, 880.0) / left440), -30.0);
    EXPECT_NEAR(decibels(magnitudeAt(played, 1, 880.0) / right440), -6.0, 3.0);
    // The unplayable record is left as it was.
    EXPECT_EQ(testsupport::readFile(root / ("cache_" + broken)), brokenRecord);
}

// A diagram set on a voice is cached in memory only. After a restart the
// voice keeps its snapshot (the voice's transient id, the name written as
// null) and plays the default saw. Voice 0 is stored muted, so voice 3 sounds
// alone, centred: the square before the restart has no second harmonic, the
// saw after it one 6 dB under its fundamental.
TEST(Module, ADiagramSetOnAVoicePlaysTheDefaultSawAfterARestart) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const auto root = tmp.path() / "VantroEngine";
    std::filesystem::create_directories(root);
    reporters::VoiceOverseer::SnapshotMap stored;
    reporters::VoiceSnapshot muted = reporters::VoiceOverseer::defaultSnapshot(0);
    muted.voiceState = engine::VoiceState::MUTED;
    stored.insertOrAssign("0", muted);
    testsupport::writeFile(root / "voices", codec::json::encode(stored));

    testsupport::DummyJackServer jack("vantro-test-transient", tmp.path() / "jackd.log");
    ASSERT_TRUE(jack.ready()) << testsupport::readFile(tmp.path() / "jackd.log.err");
    const auto run = [&](const std::string& name) {
        testsupport::EnvOverrides env = jack.env();
        env.emplace_back("ALSA_CONFIG_PATH", testsupport::alsaTapConfig().string());
        env.emplace_back("AUDIO_TAP_OUT", (tmp.path() / (name + ".raw")).string());
        return std::make_unique<testsupport::RunningServer>(tmp.str(), tmp.path() / (name + ".txt"), env,
                                                            tmp.path() / (name + ".err"));
    };

    std::vector<float> before;
    {
        const auto server = run("first");
        ASSERT_TRUE(server->waitUntilServing()) << testsupport::readFile(tmp.path() / "first.txt");
        const auto reply = testsupport::postJson(
            kServerPort, "/setAsInstrument",
            R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
            R"({"id":"x","name":"Sq","node":{"primitive":{"key":"Square"}}}},"voiceIndex":3})");
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        before = halfSecondOfNote69(tmp.path() / "first.raw");
        ASSERT_FALSE(before.empty());
        server->terminate();  // writes the pending save
    }
    ASSERT_GT(magnitudeAt(before, 0, 440.0), 100.0);
    EXPECT_LT(decibels(magnitudeAt(before, 0, 880.0) / magnitudeAt(before, 0, 440.0)), -30.0);
    const auto saved =
        codec::json::decode<reporters::VoiceOverseer::SnapshotMap>(testsupport::readFile(root / "voices"));
    ASSERT_NE(saved.find("3"), nullptr);
    EXPECT_EQ(saved.find("3")->instrumentCacheId, "transient_3");
    EXPECT_EQ(saved.find("3")->instrumentName, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(root / "cache_transient_3"));

    std::vector<float> after;
    {
        const auto server = run("second");
        ASSERT_TRUE(server->waitUntilServing()) << testsupport::readFile(tmp.path() / "second.txt");
        const auto shown = codec::json::decode<std::vector<reporters::VoiceSnapshot>>(
            elementOf(initialTree(), "voiceSnapshots", "treeBuilderMacros"));
        ASSERT_EQ(shown.size(), 8u);
        EXPECT_EQ(shown[3], *saved.find("3"));
        EXPECT_EQ(shown[3].voiceState, engine::VoiceState::ACTIVE);
        EXPECT_EQ(shown[0].voiceState, engine::VoiceState::MUTED);
        after = halfSecondOfNote69(tmp.path() / "second.raw");
        ASSERT_FALSE(after.empty());
        server->terminate();
    }
    const double fundamental = magnitudeAt(after, 0, 440.0);
    ASSERT_GT(fundamental, 100.0);
    EXPECT_NEAR(decibels(magnitudeAt(after, 0, 880.0) / fundamental), -6.0, 3.0);
}

}  // namespace
