#include "platform/VantroLog.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/StorageRoot.hpp"

namespace {
struct Log {
    std::mutex mutex;
    std::string folder;  // under the mutex
};

Log& theLog() {
    static Log log;
    return log;
}
}  // namespace

namespace platform {

void vantroLog(std::string_view tag, std::string_view message) noexcept {
    try {
        std::string line;
        line.reserve(tag.size() + message.size() + 4);
        line.append("[").append(tag).append("] ").append(message).append("\n");

        Log& log = theLog();
        std::lock_guard lock(log.mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);

        if (log.folder.empty()) return;
        const platform::FileDescriptor root = platform::openStorageRoot(log.folder, true);
        // Never through a link planted at the name, and never held by a FIFO there.
        const int fd = ::openat(root.get(), "vantro.log",
                                O_APPEND | O_CREAT | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write() per line, so lines of concurrent writers never mix.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Logging must never take the caller down.
    }
}

std::string setLogFolder(std::string folder) {
    Log& log = theLog();
    std::lock_guard lock(log.mutex);
    std::swap(log.folder, folder);
    return folder;
}

}  // namespace platform
