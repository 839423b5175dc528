#pragma once
// Test helpers for other programs: a child process started with an argument
// vector (never a shell) and stopped by its pid, the real server executable
// on a scratch storage root, the machine-wide lock on its fixed port 8080,
// and a dummy-clocked JACK server for audio that plays at real-time pace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/BuildPaths.hpp"
#include "support/HttpTestClient.hpp"

extern char** environ;

namespace testsupport {

constexpr unsigned short kServerPort = 8080;
// The machine-wide lock file of PortLock (and of the browser cases, BrowserDriver.hpp).
inline constexpr const char* kPortLockPath = "/tmp/vantro-test-port-8080.lock";

// Every test that starts the executable holds this while it runs. A server
// that some other process left on the port would answer in place of the one
// under test, so that is reported at once.
class PortLock {
public:
    PortLock() : fd_(::open(kPortLockPath, O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        ::flock(fd_, LOCK_EX);
        try {
            httpRequest(kServerPort, "GET", "/");
            ADD_FAILURE() << "port " << kServerPort << " is already served by a process outside this test";
        } catch (const std::exception&) {}
    }
    ~PortLock() { ::close(fd_); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_;
};

// A variable for the child: a value sets it, std::nullopt removes it.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with the given variables replaced, added or removed.
inline std::vector<std::string> environmentWith(const EnvOverrides& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : overrides) replaced = replaced || entry.starts_with(name + "=");
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The full path of a program found on PATH, or nullopt.
inline std::optional<std::filesystem::path> findProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

struct ChildOptions {
    EnvOverrides env;
    std::optional<std::filesystem::path> stdoutPath;  // inherited when absent
    std::optional<std::filesystem::path> stderrPath;
    // A process group of its own, signalled whole: what the child started
    // (a server, its plugin host) ends with it instead of outliving the test.
    bool ownGroup = false;
};

// A program run with an argument vector; killed (SIGKILL) and reaped on
// destruction if it still runs.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const ChildOptions& options = {}) {
        std::vector<std::string> env = environmentWith(options.env);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.stdoutPath)
            posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        if (options.stderrPath)
            posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ownGroup_ = options.ownGroup;
    }
    ~ChildProcess() { stop(SIGKILL); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = status;
        return false;
    }

    // The wait status once the process has ended by itself, or nullopt.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(50)) {
            if (!running()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return running() ? std::nullopt : status_;
    }

    // Sends the signal, then reaps the process; answers its wait status.
    std::optional<int> stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            // The group while its leader is not yet reaped, so its id is still ours.
            ::kill(ownGroup_ ? -pid_ : pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = status;
        }
        return status_;
    }

    // Polls until a server answers on the port, or the process has ended.
    bool waitUntilServing(unsigned short port = kServerPort) {
        for (int i = 0; i < 600; ++i) {
            try {
                httpRequest(port, "GET", "/");
                return true;
            } catch (const std::exception&) {}
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGTERM, then the wait status.
    int terminate() { return stop(SIGTERM).value_or(-1); }

    // SIGTERM, and SIGKILL if the process has not ended within the limit.
    std::optional<int> stopGently(std::chrono::milliseconds limit) {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!waitForExit(limit)) stop(SIGKILL);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    std::optional<int> status_;
};

// The real vantro-server with XDG_DATA_HOME at storageBase and its standard
// output in a file.
class RunningServer {
public:
    RunningServer(const std::string& storageBase, const std::filesystem::path& output, EnvOverrides env = {},
                  std::optional<std::filesystem::path> errors = std::nullopt)
        : process_({serverExecutable().string(), "--ignored-argument"},
                   ChildOptions{withStorage(std::move(env), storageBase), output, std::move(errors)}) {}

    bool waitUntilServing() { return process_.waitUntilServing(kServerPort); }
    std::optional<int> waitForExit(std::chrono::milliseconds limit) { return process_.waitForExit(limit); }
    // SIGTERM, then the wait status.
    int terminate() { return process_.stop(SIGTERM).value_or(-1); }
    // The signal, then the wait status.
    int stop(int signal) { return process_.stop(signal).value_or(-1); }
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }

private:
    static EnvOverrides withStorage(EnvOverrides env, const std::string& storageBase) {
        env.emplace_back("XDG_DATA_HOME", storageBase);
        return env;
    }
    ChildProcess process_;
};

// A JACK server clocked by the dummy driver (48 kHz, 1,024-frame periods,
// 2 in, 2 out), stopped by its pid. Clients reach it through env().
//
// Each test passes a fixed name of its own and holds a machine-wide lock on
// it. The name must not change between runs: jackd leaves its entry in the
// shared server registry when it dies without cleaning up (it does when a
// client was killed), only an entry of the same name is ever reclaimed, and
// the registry holds 8 names.
class DummyJackServer {
public:
    // jackd and jack_wait are installed. scripts/setup.sh installs them, so
    // their absence fails a test (never a skip): ASSERT_TRUE(available()) << kMissing.
    static bool available() { return findProgram("jackd") && findProgram("jack_wait"); }
    static constexpr const char* kMissing =
        "jackd or jack_wait is not on PATH: scripts/setup.sh installs jackd2, without which the audio "
        "device tests cannot run";

    DummyJackServer(std::string name, const std::filesystem::path& logPath)
        : name_(std::move(name)),
          lock_(::open(("/tmp/vantro-test-jackd-" + name_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666)),
          jackd_(startJackd(lock_, name_, logPath)) {
        ChildProcess wait({"jack_wait", "-s", name_, "-w", "-t", "10"},
                          ChildOptions{{}, logPath.string() + ".wait", logPath.string() + ".wait.err"});
        const auto status = wait.waitForExit(std::chrono::seconds(15));
        ready_ = jackd_.running() && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    ~DummyJackServer() {
        stop();
        // Semaphores of killed clients outlive the server; drop those of this name.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with("jack_") && file.find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(entry.path(), ec);
        }
        ::close(lock_);
    }
    DummyJackServer(const DummyJackServer&) = delete;
    DummyJackServer& operator=(const DummyJackServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // Stopped while its clients still run, the server closes them and leaves nothing behind.
    void stop() { jackd_.stopGently(std::chrono::seconds(5)); }
    // What a client needs to find this server and never start another one.
    EnvOverrides env() const { return {{"JACK_DEFAULT_SERVER", name_}, {"JACK_NO_START_SERVER", "1"}}; }

private:
    static ChildProcess startJackd(int lock, const std::string& name, const std::filesystem::path& logPath) {
        ::flock(lock, LOCK_EX);
        return ChildProcess(
            {"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024", "-C", "2", "-P", "2"},
            ChildOptions{{}, logPath, logPath.string() + ".err"});
    }

    std::string name_;
    int lock_;
    ChildProcess jackd_;
    bool ready_ = false;
};

// The standalone ALSA configuration whose default device is a raw float
// file (AUDIO_TAP_OUT) written at the pace of the JACK server in
// JACK_DEFAULT_SERVER.
inline std::filesystem::path alsaTapConfig() { return sourceDir() / "tests/support/alsa-tap.conf"; }

// A standalone ALSA configuration under which no device opens.
inline std::filesystem::path alsaNoDeviceConfig() { return sourceDir() / "tests/support/alsa-no-device.conf"; }

}  // namespace testsupport
