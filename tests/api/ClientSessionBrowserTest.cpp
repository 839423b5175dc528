// The client's Sequences, Mixes and Controls views in headless Chromium
// against the real server executable: the driver
// (tests/browser/client_session.mjs) starts the server on a scratch storage
// root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/InputEventPipe.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kClientDir = fs::path(VANTRO_SOURCE_DIR) / "client";

bool browserAtHand() {
    return testsupport::findProgram("chromium") && testsupport::findProgram("node") &&
           fs::exists(kClientDir / "node_modules/playwright-core");
}

// Runs one case of the driver and fails the test with its report.
void runDriver(const fs::path& scratch, const std::string& caseName, const fs::path& alsaConfig,
               testsupport::EnvOverrides env) {
    const fs::path report = scratch / "driver-report.txt";
    testsupport::ChildProcess driver(
        {testsupport::findProgram("node")->string(),
         (fs::path(VANTRO_SOURCE_DIR) / "tests/browser/client_session.mjs").string(), kClientDir.string(),
         testsupport::findProgram("chromium")->string(), VANTRO_SERVER_EXECUTABLE, scratch.string(),
         alsaConfig.string(), caseName},
        testsupport::ChildOptions{std::move(env), report, report});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
}

class SessionViewsInChromium : public testing::TestWithParam<const char*> {};

// Learn: a key pressed on an input device shows as the learned trigger. The
// engine reads /dev/input/event0, which is a pipe of the test's in a /dev of
// its own; with a network of its own too, port 8080 is the test's alone.
TEST(SessionViewsInChromiumLearn, AKeyPressedOnAnInputDeviceIsLearnedAndMapped) {
    if (!browserAtHand()) GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";
    if (!testsupport::inPrivateNamespace()) {
        testsupport::TempDir tmp;
        const auto run = testsupport::rerunInPrivateNamespace(tmp.path());
        if (!run.ran || run.skipped) GTEST_SKIP() << run.whyNot;
        EXPECT_TRUE(run.passed) << run.output;
        return;
    }
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::TempDir scratch;
    ASSERT_EQ(testsupport::useOwnDevices(scratch.path()), "");
    testsupport::InputEventPipe input("/dev/input/event0");
    runDriver(scratch.path(), "learn", testsupport::alsaNoDeviceConfig(), {{"INPUT_EVENT_PIPE", input.path()}});
}

TEST_P(SessionViewsInChromium, MainAndErrorPaths) {
    if (!browserAtHand()) GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";

    testsupport::PortLock lock;
    testsupport::TempDir scratch;
    // Recording a mix needs audio running: that case gets an output device
    // clocked by a dummy JACK server (its name shared with the playback test,
    // whose lock keeps the two apart).
    const std::string caseName = GetParam();
    std::optional<testsupport::DummyJackServer> jack;
    testsupport::EnvOverrides env;
    fs::path alsaConfig = testsupport::alsaNoDeviceConfig();
    if (caseName == "mixes") {
        ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
        jack.emplace("vantro-test-playback", scratch.path() / "jackd.log");
        ASSERT_TRUE(jack->ready()) << testsupport::readFile(scratch.path() / "jackd.log");
        env = jack->env();
        alsaConfig = testsupport::alsaTapConfig();
    }
    runDriver(scratch.path(), caseName, alsaConfig, env);
}

INSTANTIATE_TEST_SUITE_P(Views, SessionViewsInChromium,
                         testing::Values("sequences", "sequences-error", "mixes", "mixes-error", "controls",
                                         "controls-error"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c) name += (*c == '-') ? '_' : *c;
                             return name;
                         });

}  // namespace
