#pragma once
// Whether a signal has taken effect on every thread of a process: kill()
// returns before it has.
//
// processEnded: the process and all its threads have ended, so that its
// descriptors are closed: it waits to be reaped (its first thread a zombie
// and alone), or is gone. A zombie first thread alone does not say so: the
// others may still be on their way out, holding the descriptors.
// processStopped: every thread of it is stopped (SIGSTOP).
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testsupport {

// The state letter in a /proc stat file, '?' when it cannot be read.
inline char statState(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

inline bool processEnded(pid_t pid) {
    const std::filesystem::path at = "/proc/" + std::to_string(pid);
    std::error_code error;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(at / "task", error), end; !error && it != end; it.increment(error)) {
        ++threads;
    }
    const char state = statState(at / "stat");
    return state == '?' || (threads <= 1 && state == 'Z');
}

inline bool processStopped(pid_t pid) {
    std::error_code error;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        if (statState(it->path() / "stat") != 'T') return false;
        ++threads;
    }
    return threads > 0;
}

}  // namespace testsupport
