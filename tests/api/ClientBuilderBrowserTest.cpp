// The builder, collection and random views in headless Chromium against the
// real server executable: the driver (tests/browser/client_builder.mjs)
// starts the server on a scratch storage root, runs one case, and prints
// what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;

// Each parameter is a case name that the driver takes as its last argument, so a new case needs a
// name in the list below and a branch of that name in the driver.
class BuilderViewsInChromium : public testing::TestWithParam<const char*> {};

TEST_P(BuilderViewsInChromium, MainAndErrorPaths) {
    const fs::path clientDir = fs::path(VANTRO_SOURCE_DIR) / "client";
    const auto chromium = testsupport::findProgram("chromium");
    const auto node = testsupport::findProgram("node");
    if (!chromium || !node || !fs::exists(clientDir / "node_modules/playwright-core"))
        GTEST_SKIP() << "needs chromium, node and client/node_modules (scripts/setup.sh)";

    // Declared first, so destroyed last: the driver goes before the scratch directory, and the
    // lock is released only after both.
    testsupport::PortLock lock;
    testsupport::TempDir scratch;
    const fs::path report = scratch.path() / "driver-report.txt";
    // The script reads its arguments by position, so their order here must match what it expects.
    // No environment overrides are passed, and the same report path is given for both outputs.
    testsupport::ChildProcess driver(
        {node->string(), (fs::path(VANTRO_SOURCE_DIR) / "tests/browser/client_builder.mjs").string(),
         clientDir.string(), chromium->string(), VANTRO_SERVER_EXECUTABLE, scratch.path().string(),
         testsupport::alsaNoDeviceConfig().string(), GetParam()},
        testsupport::ChildOptions{{}, report, report});
    ASSERT_TRUE(driver.started());
    // The wait is bounded so that a hung browser fails the test; without a status there is nothing
    // to dereference below.
    const auto status = driver.waitForExit(std::chrono::minutes(4));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first, and a driver
    // killed by a signal fails too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testsupport::readFile(report);
}

INSTANTIATE_TEST_SUITE_P(Views, BuilderViewsInChromium,
                         testing::Values("builder", "builder-error", "collection", "collection-error", "random",
                                         "random-error"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows no dash in a parameter name: "builder-error"
                             // becomes "builder_error".
                             std::string name;
                             for (const char* c = info.param; *c; ++c) name += (*c == '-') ? '_' : *c;
                             return name;
                         });

}  // namespace
