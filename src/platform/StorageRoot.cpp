/*
 * Chooses the engine's data directory from the environment, vets it, and opens files beneath it
 * without following symbolic links. The path text comes first, then the check at start, which may
 * create the directory, then a descriptor for it from which later opens descend. Nothing is shared
 * between the calls: each takes the path or descriptor it works on, and the check's verdict is
 * only returned, so the caller must act on it.
 */
#include "platform/StorageRoot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

namespace {
// An empty string counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative char values.
bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Makes a missing root 0700; its parents are the user's and made as usual.
// Answers errno, 0 when the root is there (made now or before).
int makeRoot(const std::string& root) {
    const std::filesystem::path parent = std::filesystem::path(root).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return ec.value();
    // EEXIST passes whatever holds the name, even a file or a link; judging it is left to the
    // caller's lstat or open.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

// The mask drops the file type bits, leaving at most four octal digits: 040775 becomes "0775".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
}  // namespace

std::string storageRoot() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && !isBlank(xdg)) {
        return std::string(xdg) + "/VantroEngine";
    }
    if (const char* home = std::getenv("HOME")) {
        return std::string(home) + "/.local/share/VantroEngine";
    }
    // A shared directory: a fixed name there could be made first by anyone.
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && !isBlank(tmp) ? tmp : "/tmp";
    return base + "/VantroEngine-" + std::to_string(::geteuid());
}

std::optional<std::string> launcherHome() {
    // HOME is tried first; a relative or empty value is passed over and USERPROFILE gets its turn.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> prepareStorageRoot(const std::string& root) {
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target and the link test below
    // could never match.
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot check the storage root " + root + ": " + std::strerror(errno);
        if (const int error = makeRoot(root))
            return "cannot create the storage root " + root + ": " + std::strerror(error);
        // Read again even after makeRoot succeeded: another process may have made the name in
        // between, so the checks below must see what is really there.
        if (::lstat(root.c_str(), &st) != 0)
            return "cannot check the storage root " + root + ": " + std::strerror(errno);
    }
    const std::string refused = "refusing the storage root " + root + ": ";
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(root, ec);
        return refused + "it is a symbolic link" + (ec ? "" : " (to " + target.string() + ")") +
               ", which could lead anywhere";
    }
    if (!S_ISDIR(st.st_mode)) return refused + "it is not a directory";
    if (st.st_uid != ::geteuid())
        return refused + "it is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(::geteuid()) + "), who could then not keep others out of it";
    // A group-writable root is fine when the group is this user's own (a umask of 002 with a
    // group per user makes one); any other group could hold other users.
    const bool groupOfOthers = (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
    // With this user's own group, mode 0775 passes and 0777 is refused; with another group, 0775
    // is refused as well.
    if ((st.st_mode & S_IWOTH) != 0 || groupOfOthers)
        return refused + "it is writable by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "another group") + " (mode " +
               octal(st.st_mode) + "), so others could plant files and links in it; chmod go-w it";
    return std::nullopt;
}

FileDescriptor openStorageRoot(const std::string& root, bool create) {
    if (create) {
        if (const int error = makeRoot(root)) throw std::system_error(error, std::generic_category(), "create " + root);
    }
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + root);
    return fd;
}

// Each pass cuts one component and resolves it against the directory opened before it. For "a//b",
// "a" is opened as a directory, the empty part is skipped, and "b" ends at the text's end, so it
// is opened with the caller's flags.
int openBelow(int dir, std::string_view relative, int flags, mode_t mode, bool makeDirectories) {
    FileDescriptor current;  // none yet: `dir` itself, which stays the caller's
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part(relative.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part == ".") {
            if (end < relative.size()) continue;
            // Reached by "", "." and "a/"; in the last case "a" has already been opened, and made
            // if makeDirectories is set.
            errno = EINVAL;  // no last component
            return -1;
        }
        if (part == "..") {
            errno = EINVAL;
            return -1;
        }
        const int at = current.get() >= 0 ? current.get() : dir;
        if (end == relative.size()) return ::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        // An existing name is no failure here; the openat below rejects it unless it is a real
        // directory.
        if (makeDirectories && ::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        // O_PATH needs no read permission on the directory, and the descriptor still serves as a
        // base for the next openat or mkdirat.
        FileDescriptor next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -1;
        current = std::move(next);
    }
}

}  // namespace platform
