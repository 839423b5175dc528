// The client's Samples view in headless Chromium against the real server
// executable: the driver (tests/browser/client_samples.mjs) starts the server
// on a scratch storage root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kClientDir = fs::path(VANTRO_SOURCE_DIR) / "client";

bool browserAtHand() {
    return testsupport::findProgram("chromium") && testsupport::findProgram("node") &&
           fs::exists(kClientDir / "node_modules/playwright-core");
}

// 20 s of a 440 Hz tone at 0.5 as mono float32, what the capture device reads.
void writeTone(const fs::path& path) {
    std::vector<float> samples(20 * 48000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

class SamplesViewInChromium : public testing::TestWithParam<const char*> {};

TEST_P(SamplesViewInChromium, MainAndErrorPaths) {
    if (!browserAtHand()) GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";

    testsupport::PortLock lock;
    testsupport::TempDir scratch;
    const std::string caseName = GetParam();
    // The microphone needs audio running: a capture device that reads a tone
    // file, clocked by a dummy JACK server (its name shared with the
    // microphone test, whose lock keeps the two apart).
    std::optional<testsupport::DummyJackServer> jack;
    testsupport::EnvOverrides env;
    fs::path alsaConfig = testsupport::alsaNoDeviceConfig();
    if (caseName == "microphone") {
        ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
        jack.emplace("vantro-test-preview", scratch.path() / "jackd.log");
        ASSERT_TRUE(jack->ready()) << testsupport::readFile(scratch.path() / "jackd.log");
        env = jack->env();
        alsaConfig = testsupport::alsaTapConfig();
        writeTone(scratch.path() / "tone.f32");
        env.emplace_back("AUDIO_TAP_IN", (scratch.path() / "tone.f32").string());
    }
    const fs::path report = scratch.path() / "driver-report.txt";
    testsupport::ChildProcess driver(
        {testsupport::findProgram("node")->string(),
         (fs::path(VANTRO_SOURCE_DIR) / "tests/browser/client_samples.mjs").string(), kClientDir.string(),
         testsupport::findProgram("chromium")->string(), VANTRO_SERVER_EXECUTABLE, scratch.path().string(),
         alsaConfig.string(), caseName},
        testsupport::ChildOptions{std::move(env), report, report});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
}

INSTANTIATE_TEST_SUITE_P(Views, SamplesViewInChromium,
                         testing::Values("primitives", "trim", "microphone", "samples-error"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c) name += (*c == '-') ? '_' : *c;
                             return name;
                         });

}  // namespace
