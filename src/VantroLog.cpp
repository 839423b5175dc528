/*
 * Writes one tagged line to standard output and appends it to vantro.log under the storage root,
 * opening and closing the file on each call. A mutex makes the process's threads take turns over
 * both.
 */
#include "VantroLog.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/StorageRoot.hpp"

namespace {
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

void vantroLog(std::string_view tag, std::string_view message) noexcept {
    try {
        std::string line;
        line.reserve(tag.size() + message.size() + 4);
        line.append("[").append(tag).append("] ").append(message).append("\n");

        std::lock_guard lock(logMutex());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);

        const std::string root = platform::storageRoot();
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        const std::string path = root + "/vantro.log";
        const int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // The line has gone to standard output by now, so a log file that cannot be opened costs
        // only the file copy.
        if (fd < 0) return;
        // One write() per line, so lines of concurrent writers never mix.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Logging must never take the caller down.
    }
}
