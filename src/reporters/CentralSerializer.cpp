#include "reporters/CentralSerializer.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/TypeName.hpp"
#include "platform/VantroLog.hpp"

namespace reporters {

namespace {

// Never destroyed: pool threads may still save while statics go away at exit.
template <class T>
union Forever {
    T value;
    Forever() : value() {}
    ~Forever() {}
};

// Saves of one file share "<name>.tmp", so they take turns. A fixed set of
// mutexes picked by the path stays bounded however many item files come and go.
std::mutex& fileMutex(std::string_view path) {
    static Forever<std::array<std::mutex, 64>> stripes;
    return stripes.value[std::hash<std::string_view>{}(path) % stripes.value.size()];
}

struct HookTable {
    std::mutex mutex;
    std::shared_ptr<const CentralSerializer::Hooks> hooks;
};

HookTable& hookTable() {
    static Forever<HookTable> table;
    return table.value;
}

std::shared_ptr<const CentralSerializer::Hooks> currentHooks() {
    HookTable& table = hookTable();
    std::lock_guard lock(table.mutex);
    return table.hooks;
}

// Paths whose last read failed: their content may be fine, so no save may
// replace them until a read succeeds (or the file is gone).
struct UnreadPaths {
    std::mutex mutex;
    std::set<std::string, std::less<>> paths;
};

UnreadPaths& unreadPaths() {
    static Forever<UnreadPaths> table;
    return table.value;
}

void markUnread(const std::string& path, bool unread) {
    UnreadPaths& table = unreadPaths();
    std::lock_guard lock(table.mutex);
    if (unread) {
        table.paths.insert(path);
    } else if (!table.paths.empty()) {
        table.paths.erase(path);
    }
}

bool isUnread(const std::string& path) {
    UnreadPaths& table = unreadPaths();
    std::lock_guard lock(table.mutex);
    return table.paths.contains(path);
}

constexpr int kReadRetries = 3;
constexpr std::chrono::milliseconds kReadRetryPause{50};

// Errors that another attempt cannot cure.
bool isLasting(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG: return true;
        default: return false;
    }
}

std::atomic<std::uint64_t> writes{0};

std::system_error errnoError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

using Fd = platform::FileDescriptor;

std::invalid_argument badName(std::string_view name) {
    return std::invalid_argument("not a single file name: \"" + CentralSerializer::printableName(name) + "\"");
}

void writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errnoError("write " + path);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string CentralSerializer::printableName(std::string_view name) {
    // Names come from requests too: a long one is shown by its start and length.
    constexpr std::size_t kShown = 128;
    std::string shown;
    for (char c : name.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    if (name.size() > kShown) shown += "... (" + std::to_string(name.size()) + " bytes)";
    return shown;
}

// NAME_MAX of the file systems the root may be on.
constexpr std::size_t kMaxNameBytes = 255;

bool CentralSerializer::isValidName(std::string_view name) {
    // A longer name cannot be a file, and its failed read would be remembered for good.
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

void CentralSerializer::reportFailure(std::string_view what, std::string_view name, const std::exception& error) {
    const std::string type = platform::typeNameOf(error);
    const std::string shown = printableName(name);
    std::fprintf(stderr, "[VANTRO] %.*s store file %s: %s: %s\n", static_cast<int>(what.size()), what.data(),
                 shown.c_str(), type.c_str(), platform::messageOf(error).c_str());
    std::fflush(stderr);
}

namespace {

struct ReadFailure {
    int error = 0;  // 0: read
    const char* step = "";
};

// The root as it is (never made here), or what kept it from opening.
struct ExistingRoot {
    Fd fd;
    std::optional<std::system_error> failure;
};

ExistingRoot openExistingRoot(const CentralSerializer& files) {
    try {
        return {files.openRoot(false), std::nullopt};
    } catch (const std::system_error& e) {
        return {Fd{}, e};
    }
}

// Whether `name` can be a store file; one that cannot is reported as `what` failing.
bool acceptName(std::string_view what, std::string_view name) {
    if (CentralSerializer::isValidName(name)) return true;
    CentralSerializer::reportFailure(what, name, badName(name));
    return false;
}

// Whether the name itself is a symbolic link (never followed).
bool isLinkAt(const CentralSerializer& files, std::string_view name) {
    const auto [root, failure] = openExistingRoot(files);
    if (failure) return false;
    struct stat st {};
    return ::fstatat(root.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

ReadFailure readOnce(const CentralSerializer& files, std::string_view name, std::string& text) {
    text.clear();
    if (const auto hooks = currentHooks(); hooks && hooks->beforeRead) {
        if (const int error = hooks->beforeRead(name)) return {error, "read"};
    }
    const auto [root, failure] = openExistingRoot(files);
    if (failure) return {failure->code().value(), "open"};
    // A link at the name is not followed, and a FIFO planted there cannot hold the read.
    Fd fd(::openat(root.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {errno, "open"};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, "read"};
        }
        if (n == 0) return {};
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string CentralSerializer::root() const { return root_.string(); }

std::string CentralSerializer::pathOf(std::string_view name) const { return root() + "/" + std::string(name); }

platform::FileDescriptor CentralSerializer::openRoot(bool create) const {
    return platform::openStorageRoot(root(), create);
}

std::optional<std::string> CentralSerializer::readText(std::string_view name) const {
    if (!acceptName("cannot read", name)) return std::nullopt;
    const std::string path = pathOf(name);
    std::string text;
    for (int attempt = 0;; ++attempt) {
        const ReadFailure failure = readOnce(*this, name, text);
        // ENOTDIR: a component of the root is a file, so no store file is there either.
        const bool missing = failure.error == ENOENT || failure.error == ENOTDIR;
        if (failure.error == 0 || missing) {
            markUnread(path, false);
            if (missing) return std::nullopt;
            return text;
        }
        if (failure.error == ELOOP && isLinkAt(*this, name)) {
            // A link is never read through, nor left where saves could not
            // replace it: it is moved aside itself, and the store goes on from
            // its default, saved as a file of its own.
            reportFailure(
                "cannot read", name,
                std::system_error(ELOOP, std::generic_category(), "open " + path + " (a symbolic link, not followed)"));
            moveAside(name);
            return std::nullopt;
        }
        if (isLasting(failure.error) || attempt == kReadRetries) {
            reportFailure(
                "cannot read", name,
                std::system_error(failure.error, std::generic_category(), std::string(failure.step) + " " + path));
            markUnread(path, true);
            platform::vantroLog(
                "VANTRO", "store file " + std::string(name) +
                              " left as it is: starting from the default, and not saved over until it can be read");
            return std::nullopt;
        }
        // EMFILE, EIO and the like can pass.
        std::this_thread::sleep_for(kReadRetryPause);
    }
}

void CentralSerializer::setAside(std::string_view name, const std::exception& error) const {
    reportFailure("cannot read", name, error);
    moveAside(name);
}

void CentralSerializer::moveAside(std::string_view name) const {
    if (!isValidName(name)) return;
    const std::string path = pathOf(name);
    std::lock_guard lock(fileMutex(path));
    const auto [root, failure] = openExistingRoot(*this);
    if (failure) {
        reportFailure("cannot move aside", name, *failure);
        if (failure->code().value() != ENOENT) markUnread(path, true);
        return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string asideName;
    struct stat st {};
    // Never replace an earlier unreadable copy kept in the same millisecond.
    do {
        asideName = std::string(name) + ".unreadable-" + std::to_string(ms++);
    } while (::fstatat(root.get(), asideName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    const std::string aside = pathOf(asideName);
    if (::renameat(root.get(), std::string(name).c_str(), root.get(), asideName.c_str()) != 0) {
        const int error = errno;
        reportFailure("cannot move aside", name, errnoError("rename " + path + " to " + aside));
        if (error != ENOENT) markUnread(path, true);  // still there: the next save must not replace it
        return;
    }
    markUnread(path, false);  // what is at the name now is new: saves may replace it
    platform::vantroLog("VANTRO", "unreadable store file kept as " + aside);
}

bool CentralSerializer::writeText(std::string_view name, std::string_view text) const {
    if (!acceptName("cannot write", name)) return false;
    if (const auto hooks = currentHooks(); hooks && hooks->beforeWrite) hooks->beforeWrite(name);
    const std::string path = pathOf(name);
    const std::string tmp = path + ".tmp";
    const std::string tmpName = std::string(name) + ".tmp";
    std::lock_guard lock(fileMutex(path));
    if (isUnread(path)) {
        std::fprintf(stderr, "[VANTRO] not saving store file %.*s: it could not be read and is left as it is\n",
                     static_cast<int>(name.size()), name.data());
        std::fflush(stderr);
        return false;
    }
    Fd root;
    try {
        root = openRoot(true);
        // What is left under the temporary name (a save cut short, or anything planted
        // there) goes first: the file is made anew, never opened through a link.
        if (::unlinkat(root.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
            throw errnoError("remove " + tmp);
        Fd fd(::openat(root.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw errnoError("open " + tmp);
        writeAll(fd.get(), text, tmp);
        if (::fsync(fd.get()) != 0) throw errnoError("fsync " + tmp);
        if (!fd.close()) throw errnoError("close " + tmp);
        // Replaces a link at the name itself, never what it points to.
        if (::renameat(root.get(), tmpName.c_str(), root.get(), std::string(name).c_str()) != 0)
            throw errnoError("rename " + tmp);
    } catch (const std::exception& e) {
        reportFailure("cannot write", name, e);
        if (root.get() >= 0) ::unlinkat(root.get(), tmpName.c_str(), 0);
        return false;
    }
    ::fsync(root.get());  // best effort: some file systems refuse it
    writes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CentralSerializer::deleteFile(std::string_view name) const {
    if (!acceptName("cannot delete", name)) return;
    const std::string path = pathOf(name);
    std::lock_guard lock(fileMutex(path));
    const auto [root, failure] = openExistingRoot(*this);
    if (failure && failure->code().value() != ENOENT) {
        reportFailure("cannot delete", name, *failure);
        return;
    }
    if (root.get() >= 0 && ::unlinkat(root.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
        reportFailure("cannot delete", name, errnoError("unlink " + path));
        return;
    }
    markUnread(path, false);
}

bool CentralSerializer::isHeldBack(std::string_view name) const { return isValidName(name) && isUnread(pathOf(name)); }

std::uint64_t CentralSerializer::completedWrites() { return writes.load(std::memory_order_relaxed); }

void CentralSerializer::setHooks(Hooks hooks) {
    auto next = std::make_shared<const Hooks>(std::move(hooks));
    HookTable& table = hookTable();
    std::lock_guard lock(table.mutex);
    table.hooks = std::move(next);
}

}  // namespace reporters
