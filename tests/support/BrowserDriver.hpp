#pragma once
// The client's pages in headless Chromium: a node driver under tests/browser
// (playwright-core from client/node_modules) talks to the real server.
// Drivers of the client's views start the server executable themselves on a
// scratch storage root, run one named case, and print what failed:
//   node <driver>.mjs <client dir> <chromium> <server> <scratch dir> <alsa config> <case>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

inline std::filesystem::path clientSourceDir() { return sourceDir() / "client"; }

// Chromium, node and the client's node modules are installed (scripts/setup.sh installs them).
inline bool browserAtHand() {
    return findProgram("chromium") && findProgram("node") &&
           std::filesystem::exists(clientSourceDir() / "node_modules/playwright-core");
}
inline constexpr const char* kBrowserMissing = "needs chromium, node and client/node_modules (scripts/setup.sh)";

// One browser case at a time in the whole suite: each loads the machine
// heavily, and some hold a page to answering within a second. BrowserCase
// takes it as the port lock in its namespace; a case whose server is on a
// free loopback port outside one takes the same lock with this.
class BrowserLock {
public:
    BrowserLock() : fd_(::open(kPortLockPath, O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~BrowserLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    BrowserLock(const BrowserLock&) = delete;
    BrowserLock& operator=(const BrowserLock&) = delete;

private:
    int fd_;
};

// Runs `args` after node and the driver's path; the test fails with the driver's report.
inline void runBrowserDriver(const std::string& driver, std::vector<std::string> args,
                             const std::filesystem::path& report, EnvOverrides env = {},
                             std::chrono::minutes limit = std::chrono::minutes(4)) {
    std::vector<std::string> argv{findProgram("node")->string(), (sourceDir() / "tests/browser" / driver).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(std::move(argv), ChildOptions{std::move(env), report, report});
    ASSERT_TRUE(child.started());
    const auto status = child.waitForExit(limit);
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(report);
}

// One case of a client-view driver. With `withAudio` the server plays into
// (and records from) the ALSA tap clocked by a dummy JACK server whose name
// is shared with an audio test, whose lock keeps the two apart; else it has
// no device.
inline void runClientCase(const std::string& driver, const std::string& caseName, const std::filesystem::path& scratch,
                          bool withAudio, EnvOverrides env = {}, const std::string& jackName = "vantro-test-playback") {
    std::optional<DummyJackServer> jack;
    std::filesystem::path alsaConfig = alsaNoDeviceConfig();
    if (withAudio) {
        ASSERT_TRUE(DummyJackServer::available()) << DummyJackServer::kMissing;
        jack.emplace(jackName, scratch / "jackd.log");
        ASSERT_TRUE(jack->ready()) << readFile(scratch / "jackd.log");
        for (auto& variable : jack->env()) env.push_back(variable);
        alsaConfig = alsaTapConfig();
    }
    runBrowserDriver(driver,
                     {clientSourceDir().string(), findProgram("chromium")->string(), serverExecutable().string(),
                      scratch.string(), alsaConfig.string(), caseName},
                     scratch / "driver-report.txt", std::move(env));
}

// Test names from case names: "play-error" gives play_error.
inline std::string caseTestName(const testing::TestParamInfo<const char*>& info) {
    std::string name;
    for (const char* c = info.param; *c; ++c) name += (*c == '-') ? '_' : *c;
    return name;
}

}  // namespace testsupport
