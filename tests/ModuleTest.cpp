// Start-up of the real executable with its devices: without any device it
// prints what is missing and serves; with a device it plays at the device's
// pace. Standard error is kept out of the checks (ALSA and JACK are noisy).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

using testsupport::kServerPort;

const char* const kPortAudioLinesWithoutDevice =
    "Success\n"
    "Default input device: -1, output device: -1\n"
    "[^\n]+\n"  // PortAudio's error for the missing device
    "[^\n]+\n";  // and for starting no stream
const char* const kPortMidiLinesWithoutDevice =
    "PortMidi Initialize: [^\n]*\n"
    "Number of MIDI devices: 0\n"
    "device index to open: -1\n"
    "No MIDI input device found.\n";
// The reader's own line, printed from its task; with event devices it counts them.
const char* const kHidLine =
    "\\[HID\\] (No input event devices found \u2014 ensure user is in 'input' group|Monitoring [0-9]+ input device\\(s\\))\n";

std::uintmax_t sizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(Module, WithoutAnyDevicePrintsWhatIsMissingAndServes) {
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
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::readFile(out).find("[HID]") != std::string::npos; }));
        const auto reply = testsupport::postJson(kServerPort, "/insertLog", R"({"message":"still serving"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        const int status = server.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string printed = testsupport::readFile(out);
    EXPECT_TRUE(std::regex_search(printed, std::regex(std::string("\\[VANTRO\\] cache extraction complete\n") +
                                                      kPortAudioLinesWithoutDevice + kPortMidiLinesWithoutDevice +
                                                      kHidLine)))
        << printed;
}

TEST(Module, PlaysTheOutputStreamAtTheDevicePace) {
    ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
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

        // The JACK dummy clock runs at 48 kHz: so must the file grow.
        const auto firstSize = sizeOf(tap);
        const auto firstTime = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto lastSize = sizeOf(tap);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - firstTime;
        const double framesPerSecond = static_cast<double>(lastSize - firstSize) / 8.0 / elapsed.count();
        EXPECT_NEAR(framesPerSecond, 48000.0, 4800.0);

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

}  // namespace
