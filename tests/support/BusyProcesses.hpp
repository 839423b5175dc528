#pragma once
// A machine doing other work: child processes that spin on the CPU for the
// helper's life, by default two for each core. Each child also ends on its
// own when its alarm rings, should the test that started it never get to
// stop it; the destructor kills each by its pid and reaps it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace testsupport {

class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency()),
                           unsigned seconds = 300) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only async-signal-safe calls in the child of a threaded
                // parent: the alarm's default action ends it.
                ::alarm(seconds);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace testsupport
