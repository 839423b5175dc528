// The client's Sequences, Mixes and Controls views in headless Chromium
// against the real server executable: the driver
// (tests/browser/client_session.mjs) starts the server on a scratch storage
// root, runs one case, and prints what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;

class SessionViewsInChromium : public testing::TestWithParam<const char*> {};

TEST_P(SessionViewsInChromium, MainAndErrorPaths) {
    const fs::path clientDir = fs::path(VANTRO_SOURCE_DIR) / "client";
    const auto chromium = testsupport::findProgram("chromium");
    const auto node = testsupport::findProgram("node");
    if (!chromium || !node || !fs::exists(clientDir / "node_modules/playwright-core"))
        GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";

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
    const fs::path report = scratch.path() / "driver-report.txt";
    testsupport::ChildProcess driver(
        {node->string(), (fs::path(VANTRO_SOURCE_DIR) / "tests/browser/client_session.mjs").string(),
         clientDir.string(), chromium->string(), VANTRO_SERVER_EXECUTABLE, scratch.path().string(), alsaConfig.string(),
         caseName},
        testsupport::ChildOptions{env, report, report});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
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
