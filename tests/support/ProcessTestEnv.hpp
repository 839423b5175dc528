#pragma once
// Tests that start a real executable: a child process with its own
// environment and standard output file, and the machine-wide lock on port
// 8080, which every executable of the project listens on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/HttpTestClient.hpp"

extern char** environ;

namespace testsupport {

class PortLock {
public:
    PortLock() : fd_(::open("/tmp/vantro-test-port-8080.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) { ::flock(fd_, LOCK_EX); }
    ~PortLock() { ::close(fd_); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_;
};

// A variable for the child: a value sets it, std::nullopt removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// A child process killed (SIGKILL) and reaped on destruction if still running.
class ChildProcess {
public:
    ChildProcess(const std::string& executable, std::vector<std::string> args, const std::vector<EnvChange>& envChanges,
                 const std::filesystem::path& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            bool replaced = false;
            for (const auto& change : envChanges) replaced = replaced || entry.rfind(change.first + "=", 0) == 0;
            if (!replaced) env.emplace_back(entry);
        }
        for (const auto& [name, value] : envChanges)
            if (value) env.push_back(name + "=" + *value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string exe = executable;
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Still running (not ended and not yet reaped).
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Polls until the server answers on `port`, or the process has ended.
    bool waitUntilServing(unsigned short port = 8080) {
        for (int i = 0; i < 600; ++i) {
            try {
                httpRequest(port, "GET", "/");
                return true;
            } catch (const std::exception&) {
            }
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The wait status once the process has ended by itself, or nullopt.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(50)) {
            if (!running()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    // SIGTERM, then the wait status (of the earlier end if it has ended already).
    int terminate() {
        if (!running()) return status_;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace testsupport
