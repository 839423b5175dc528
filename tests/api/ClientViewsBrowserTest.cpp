// The browser client in headless Chromium against the real server executable:
// the driver (tests/browser/client_views.mjs) starts the server on a scratch
// storage root, runs one case, and prints what failed.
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

class ClientInChromium : public testing::TestWithParam<const char*> {};

TEST_P(ClientInChromium, MainAndErrorPaths) {
    const fs::path clientDir = fs::path(VANTRO_SOURCE_DIR) / "client";
    const auto chromium = testsupport::findProgram("chromium");
    const auto node = testsupport::findProgram("node");
    if (!chromium || !node || !fs::exists(clientDir / "node_modules/playwright-core"))
        GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";

    testsupport::PortLock lock;
    testsupport::TempDir scratch;
    // The engine reports its load only while audio runs: those cases get an
    // output device clocked by a dummy JACK server (the name is shared with
    // the playback test, whose lock keeps the two apart).
    const std::string caseName = GetParam();
    std::optional<testsupport::DummyJackServer> jack;
    testsupport::EnvOverrides env;
    fs::path alsaConfig = testsupport::alsaNoDeviceConfig();
    if (caseName.starts_with("engine")) {
        ASSERT_TRUE(testsupport::DummyJackServer::available()) << testsupport::DummyJackServer::kMissing;
        jack.emplace("vantro-test-playback", scratch.path() / "jackd.log");
        ASSERT_TRUE(jack->ready()) << testsupport::readFile(scratch.path() / "jackd.log");
        env = jack->env();
        alsaConfig = testsupport::alsaTapConfig();
    }
    const fs::path report = scratch.path() / "driver-report.txt";
    testsupport::ChildProcess driver(
        {node->string(), (fs::path(VANTRO_SOURCE_DIR) / "tests/browser/client_views.mjs").string(), clientDir.string(),
         chromium->string(), VANTRO_SERVER_EXECUTABLE, scratch.path().string(), alsaConfig.string(), caseName},
        testsupport::ChildOptions{env, report, report});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
}

INSTANTIATE_TEST_SUITE_P(Views, ClientInChromium,
                         testing::Values("play", "play-error", "voices", "voices-error", "engine", "engine-error",
                                         "reconnect"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c) name += (*c == '-') ? '_' : *c;
                             return name;
                         });

}  // namespace
