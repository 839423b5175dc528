#pragma once
// Tests that need a network of their own (a second instance on the fixed port
// 8080, a caller that is not on loopback) run again as root of a fresh user,
// network and mount namespace: the test binary re-runs itself under unshare,
// filtered to the one test. Inside, the namespace has only a loopback
// interface, down until bringUpLoopback(). useOwnDevices() gives it a /dev of
// its own (for fake input devices and a JACK server nobody else sees), and
// linkByVeth() joins it to the network namespace of a child process.
//
//   TEST(Suite, Name) {
//       RUN_IN_PRIVATE_NAMESPACE();
//       ... the test itself, as root of its own namespaces; a GTEST_SKIP
//       here (the namespace lacks something) skips the outer test too ...
//   }
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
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
// The limit only stops a hang: the kernel makes, changes and drops network
// namespaces one at a time, and on a busy machine one `ip` or `unshare` can
// wait for the others half a minute and more.
inline bool runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    ChildProcess child(std::move(argv), ChildOptions{{}, "/dev/null", "/dev/null"});
    if (!child.started()) return false;
    const auto status = child.waitForExit(limit);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

inline bool bringUpLoopback() { return runToEnd({"ip", "link", "set", "lo", "up"}); }

inline std::vector<std::string> unshareCommand() {
    return {"unshare", "--user", "--map-root-user", "--net", "--mount", "--propagation", "private"};
}

// Inside the namespace: a /dev of its own, a tmpfs holding null, zero, full,
// random, urandom and tty bound in from the real /dev, the fd and std links,
// an empty /dev/input (where the input reader looks for devices) and an empty
// /dev/shm of its own. It is put together under `scratch` and then moved onto
// /dev, so that nothing of the real /dev is ever reachable under the scratch
// directory, whose removal would otherwise reach the machine's device nodes.
// Answers what failed, or an empty text.
inline std::string useOwnDevices(const std::filesystem::path& scratch) {
    namespace fs = std::filesystem;
    const fs::path staged = scratch / "dev";
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (::mount("tmpfs", staged.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return "a tmpfs for /dev failed";
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const fs::path at = staged / name;
        const int fd = ::open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
        if (fd < 0 || ::mount((fs::path("/dev") / name).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("binding /dev/") + name + " failed";
    }
    fs::create_directory(staged / "shm", ec);
    if (::mount("tmpfs", (staged / "shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return "a private /dev/shm failed";
    fs::create_directory_symlink("/proc/self/fd", staged / "fd", ec);
    for (const char* name : {"stdin", "stdout", "stderr"})
        fs::create_symlink("/proc/self/fd/" + std::to_string(name == std::string_view("stdin")    ? 0
                                                             : name == std::string_view("stdout") ? 1
                                                                                                  : 2),
                           staged / name, ec);
    fs::create_directory(staged / "input", ec);
    if (::mount(staged.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return "moving the new /dev into place failed";
    return {};
}

// The network namespace a process is in, as /proc names it ("" once it is gone).
inline std::string networkNamespaceOf(const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

// Waits until the process has left this process's network namespace (as
// `unshare --net` does just before it runs its program).
inline bool waitForOwnNetwork(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string here = networkNamespaceOf("self");
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
        const std::string there = networkNamespaceOf(std::to_string(pid));
        if (there.empty()) return false;
        if (there != here) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Joins this network namespace and that of process `pid` by a veth pair,
// both ends up: `localName` here with `localAddress`, `remoteName` there with
// `remoteAddress` (addresses with their prefix, "10.1.0.1/24"); the loopback
// interface there comes up too. Answers the command that failed, or "".
inline std::string linkByVeth(pid_t pid, const std::string& localName, const std::string& localAddress,
                              const std::string& remoteName, const std::string& remoteAddress) {
    const std::string target = std::to_string(pid);
    const auto there = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {"nsenter", "--target", target, "--net"});
        return command;
    };
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", localName, "type", "veth", "peer", "name", remoteName},
        {"ip", "link", "set", remoteName, "netns", target},
        {"ip", "address", "add", localAddress, "dev", localName},
        {"ip", "link", "set", localName, "up"},
        there({"ip", "address", "add", remoteAddress, "dev", remoteName}),
        there({"ip", "link", "set", remoteName, "up"}),
        there({"ip", "link", "set", "lo", "up"}),
    };
    for (const auto& step : steps) {
        if (runToEnd(step)) continue;
        std::string text;
        for (const auto& word : step) text += (text.empty() ? "" : " ") + word;
        return text;
    }
    return {};
}

struct NamespaceRun {
    bool ran = false;      // false: namespaces cannot be made here (whyNot says why)
    bool passed = false;   // the re-run exited with 0
    bool skipped = false;  // the re-run skipped its test (whyNot says why)
    std::string output;    // its standard output and error
    std::string whyNot;
};

// How long a re-run may take: four minutes, under CTest's five. The tests CTest
// gives longer (the ones that fill memory or a machine on purpose) get their
// limit from it through this variable, in CMakeLists.txt.
inline constexpr const char* kNamespaceRunSecondsVariable = "VANTRO_NAMESPACE_RUN_SECONDS";

inline std::chrono::milliseconds namespaceRunLimit() {
    if (const char* value = std::getenv(kNamespaceRunSecondsVariable)) {
        char* end = nullptr;
        const long seconds = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
    }
    return std::chrono::minutes(4);
}

// Re-runs the current test in fresh namespaces; its output goes to files in `scratch`.
inline NamespaceRun rerunInPrivateNamespace(const std::filesystem::path& scratch,
                                            std::chrono::milliseconds limit = namespaceRunLimit()) {
    NamespaceRun run;
    if (!findProgram("unshare") || !findProgram("nsenter") || !findProgram("ip")) {
        run.whyNot = "unshare, nsenter or ip is not on PATH: scripts/setup.sh installs util-linux and iproute2";
        return run;
    }
    std::vector<std::string> probe = unshareCommand();
    probe.insert(probe.end(), {"ip", "link", "set", "lo", "up"});
    if (!runToEnd(probe)) {
        run.whyNot =
            "this machine does not let an unprivileged user make network namespaces "
            "(unshare --user --map-root-user --net failed); the test needs one";
        return run;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = unshareCommand();
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name());
    const auto out = scratch / "namespace-run.out";
    const auto err = scratch / "namespace-run.err";
    ChildProcess child(std::move(argv), ChildOptions{{{kInNamespaceVariable, "1"}}, out, err, true});
    const auto status = child.waitForExit(limit);
    run.ran = true;
    run.passed = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    run.output = readFile(out) + readFile(err);
    if (!status) run.output += "\n(the re-run did not end in time and was killed)";
    // gtest prints "<file>:<line>: Skipped", the message, then "[  SKIPPED ]".
    const auto marker = run.output.find("[  SKIPPED ] " + std::string(info->test_suite_name()) + ".");
    if (run.passed && marker != std::string::npos) {
        run.skipped = true;
        const auto from = run.output.rfind(": Skipped\n", marker);
        run.whyNot =
            from == std::string::npos ? "skipped in the namespace" : run.output.substr(from + 10, marker - from - 10);
        while (!run.whyNot.empty() && run.whyNot.back() == '\n') run.whyNot.pop_back();
    }
    return run;
}

}  // namespace testsupport

// Outside the namespaces: re-runs the enclosing test in fresh ones, reports
// its result (or skips, saying why) and returns. Inside: does nothing.
#define RUN_IN_PRIVATE_NAMESPACE()                                                               \
    do {                                                                                         \
        if (testsupport::inPrivateNamespace()) break;                                            \
        testsupport::TempDir namespaceScratch;                                                   \
        const auto namespaceRun = testsupport::rerunInPrivateNamespace(namespaceScratch.path()); \
        if (!namespaceRun.ran || namespaceRun.skipped) GTEST_SKIP() << namespaceRun.whyNot;      \
        EXPECT_TRUE(namespaceRun.passed) << namespaceRun.output;                                 \
        return;                                                                                  \
    } while (false)
