#pragma once
// Tests that need a network of their own (a second instance on the fixed port
// 8080, a caller that is not on loopback) run again as root of a fresh user,
// network and mount namespace: the test binary re-runs itself under unshare,
// filtered to the one test. Inside, the namespace has only a loopback
// interface, down until bringUpLoopback().
//
//   TEST(Suite, Name) {
//       if (!testsupport::inPrivateNamespace()) {
//           testsupport::TempDir tmp;
//           const auto run = testsupport::rerunInPrivateNamespace(tmp.path());
//           if (!run.ran) GTEST_SKIP() << run.whyNot;
//           EXPECT_TRUE(run.passed) << run.output;
//           return;
//       }
//       ... the test itself, as root of its own namespaces ...
//   }
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.hpp"
#include "support/StorageTestEnv.hpp"

namespace testsupport {

inline constexpr const char* kInNamespaceVariable = "VANTRO_TEST_IN_NAMESPACE";

inline bool inPrivateNamespace() {
    const char* value = std::getenv(kInNamespaceVariable);
    return value && std::string_view(value) == "1";
}

// Runs a program to its end (at most `limit`); true when it exited with 0.
inline bool runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ChildProcess child(std::move(argv), ChildOptions{{}, "/dev/null", "/dev/null"});
    if (!child.started()) return false;
    const auto status = child.waitForExit(limit);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

inline bool bringUpLoopback() { return runToEnd({"ip", "link", "set", "lo", "up"}); }

inline std::vector<std::string> unshareCommand() {
    return {"unshare", "--user", "--map-root-user", "--net", "--mount", "--propagation", "private"};
}

struct NamespaceRun {
    bool ran = false;     // false: namespaces cannot be made here (whyNot says why)
    bool passed = false;  // the re-run exited with 0
    std::string output;   // its standard output and error
    std::string whyNot;
};

// Re-runs the current test in fresh namespaces; its output goes to files in `scratch`.
inline NamespaceRun rerunInPrivateNamespace(const std::filesystem::path& scratch,
                                            std::chrono::milliseconds limit = std::chrono::minutes(4)) {
    NamespaceRun run;
    if (!findProgram("unshare") || !findProgram("ip")) {
        run.whyNot = "unshare or ip is not on PATH: scripts/setup.sh installs util-linux and iproute2";
        return run;
    }
    std::vector<std::string> probe = unshareCommand();
    probe.insert(probe.end(), {"ip", "link", "set", "lo", "up"});
    if (!runToEnd(probe)) {
        run.whyNot = "this machine does not let an unprivileged user make network namespaces "
                     "(unshare --user --map-root-user --net failed); the test needs one";
        return run;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = unshareCommand();
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name());
    const auto out = scratch / "namespace-run.out";
    const auto err = scratch / "namespace-run.err";
    ChildProcess child(std::move(argv), ChildOptions{{{kInNamespaceVariable, "1"}}, out, err});
    const auto status = child.waitForExit(limit);
    run.ran = true;
    run.passed = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    run.output = readFile(out) + readFile(err);
    if (!status) run.output += "\n(the re-run did not end in time and was killed)";
    return run;
}

}  // namespace testsupport
