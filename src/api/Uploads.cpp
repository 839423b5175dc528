/*
 * Accepts a zipped web client over HTTP and puts its files where they are served from. A request
 * must first pass the check on who owns the connection; its body is then unpacked into a fresh
 * extraction directory, the bundle is located in there and copied over the target directory. Files
 * and directories are mostly reached by one name below an open directory descriptor, while the
 * path strings passed along serve the error messages. Helpers report failure by throwing, and the
 * upload handler turns that into a 500 response. The extraction directory goes when the upload
 * ends, and leftovers of earlier runs are swept before the routes are registered.
 */
#include "api/Uploads.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/GeneratedResources.hpp"
#include "api/SideEffectCreator.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/TypeName.hpp"
#include "platform/Uuid.hpp"
#include "platform/http/RequestGuard.hpp"
#include "reporters/Stores.hpp"

namespace api {
namespace {

using platform::http::Request;
using platform::http::Response;

// Reads errno itself, so it belongs directly after the failed call: another library call in
// between may overwrite the value.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

using Fd = platform::FileDescriptor;

// write may take fewer bytes than offered, so the loop moves on by what was taken until nothing is
// left. EINTR means nothing was written yet, and the same range is offered again.
void writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + what);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A directory below `parent` opened without following a link at `name`.
Fd openDirectoryAt(int parent, const std::string& name, const std::string& what) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // With these flags a link at the name can show up as ELOOP or ENOTDIR, and a plain file as
        // ENOTDIR, so both codes get the clearer message.
        if (errno == ELOOP || errno == ENOTDIR)
            throw std::system_error(errno, std::generic_category(), what + " is not a directory");
        throwErrno("open " + what);
    }
    return fd;
}

// The entry names of an open directory, "." and ".." left out, in byte order.
std::vector<std::string> sortedNames(int dirFd, const std::string& what) {
    // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
    // and the caller keeps dirFd. Both share one read position: a second listing of the same
    // descriptor would start at the end, which is why callers list each one once.
    const int copy = ::dup(dirFd);
    if (copy < 0) throwErrno("list " + what);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        ::close(copy);
        throwErrno("list " + what);
    }
    std::vector<std::string> names;
    // readdir returns null at the end and on an error alike; only errno tells them apart. It is
    // cleared again after each entry because storing the name may change it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) throwErrno("list " + what);
    std::sort(names.begin(), names.end());  // char_traits compares bytes as unsigned
    return names;
}

// ---- copying -------------------------------------------------------------------------------

// Creates (or keeps) the directory `name` below `parent`: a link there is replaced by a
// directory, anything else but a directory is a failure.
Fd makeDirectoryAt(int parent, const std::string& name, const std::string& what) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // unlinkat without flags removes the link itself; what it points to stays untouched.
        if (S_ISLNK(st.st_mode) && ::unlinkat(parent, name.c_str(), 0) != 0) throwErrno("replace link " + what);
        if (S_ISLNK(st.st_mode) && ::mkdirat(parent, name.c_str(), 0755) != 0) throwErrno("create " + what);
    } else if (errno != ENOENT) {
        throwErrno("stat " + what);
    } else if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
        throwErrno("create " + what);
    }
    // Settles what the branches above let through: a plain file at the name, or an entry that
    // appeared between the stat and mkdirat (EEXIST), fails here unless it is a real directory.
    return openDirectoryAt(parent, name, what);
}

// Writes to a temporary file first and renames it at the end, so a reader of `name` finds the old
// file or the complete new one. The temporary file lives in dstDir itself because a rename cannot
// cross file systems.
void copyFileAt(int srcDir, int dstDir, const std::string& name, const std::string& what) {
    Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throwErrno("open " + what);
    const std::string temp = ".vantro_upload_" + platform::randomUuid() + ".tmp";
    Fd out(::openat(dstDir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) throwErrno("create a temporary file for " + what);
    // From here on the temporary file exists, so each failure up to and including the rename has
    // to remove it before passing the exception on.
    try {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throwErrno("read " + what);
            if (n == 0) break;
            writeAll(out.get(), buffer, static_cast<std::size_t>(n), what);
        }
        // Closed by hand before the rename, since a write error may surface only at close; found
        // later, it would already have replaced the old file.
        if (!out.close()) throwErrno("write " + what);
        // rename replaces a link at the name itself, never the file it points to.
        if (::renameat(dstDir, temp.c_str(), dstDir, name.c_str()) != 0) throwErrno("replace " + what);
    } catch (...) {
        ::unlinkat(dstDir, temp.c_str(), 0);
        throw;
    }
}

// Merges depth first: files of the same name are replaced, and files the source lacks stay in the
// destination. Each level of recursion keeps two more descriptors open.
void copyContentsAt(int srcDir, const std::string& srcPath, int dstDir, const std::string& dstPath) {
    for (const std::string& name : sortedNames(srcDir, srcPath)) {
        const std::string from = srcPath + "/" + name;
        const std::string to = dstPath + "/" + name;
        struct stat st {};
        // Looks at the entry without following it, so a link is neither directory nor regular file
        // here and is skipped, as are devices and FIFOs.
        if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("stat " + from);
        if (S_ISDIR(st.st_mode)) {
            const Fd childSrc = openDirectoryAt(srcDir, name, from);
            const Fd childDst = makeDirectoryAt(dstDir, name, to);
            copyContentsAt(childSrc.get(), from, childDst.get(), to);
        } else if (S_ISREG(st.st_mode)) {
            copyFileAt(srcDir, dstDir, name, to);
        }
    }
}

// ---- unpacking -----------------------------------------------------------------------------

std::vector<std::string> segmentsOf(std::string_view name) {
    // Empty and "." segments drop out: "a//./b/" gives {"a", "b"}. A ".." would be kept, so names
    // have to pass safeEntryName first.
    std::vector<std::string> segments;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view segment = name.substr(start, end - start);
        if (!segment.empty() && segment != ".") segments.emplace_back(segment);
        start = end + 1;
    }
    return segments;
}

// The directory for `segments` below `base`, created as needed. The extraction directory
// holds only what this upload made (no links), so nothing here leads out of it.
Fd directoryChain(int base, const std::vector<std::string>& segments, std::size_t count, const std::string& what) {
    // Starts from a duplicate so that the result is the caller's own descriptor even when count is
    // 0, and base stays open for the next entry.
    Fd current(::dup(base));
    if (current.get() < 0) throwErrno("open " + what);
    for (std::size_t i = 0; i < count; ++i) {
        // EEXIST is the normal case, as many entries share their parents. If a file holds the name
        // instead, openDirectoryAt throws.
        if (::mkdirat(current.get(), segments[i].c_str(), 0755) != 0 && errno != EEXIST) throwErrno("create " + what);
        Fd next = openDirectoryAt(current.get(), segments[i], what);
        current = std::move(next);
    }
    return current;
}

// Owns the libarchive handle, so that each throw during unpacking still frees it.
struct ArchiveReader {
    archive* handle = ::archive_read_new();
    ~ArchiveReader() { ::archive_read_free(handle); }
    std::string error(const std::string& fallback) const {
        const char* text = ::archive_error_string(handle);
        return text && *text ? text : fallback;
    }
};

// Unpacks the zip held in `body` into the open directory `dir`: directories and regular
// files only, every name checked before anything of it is written, sizes and entries
// counted against `limits` as they are written.
void unpackZip(const std::string& body, int dir, const UnpackLimits& limits) {
    ArchiveReader reader;
    if (!reader.handle) throw std::runtime_error("cannot read archives");
    ::archive_read_support_format_zip(reader.handle);
    // libarchive reads straight from this memory without copying it, so body must stay alive and
    // unchanged as long as the reader.
    if (::archive_read_open_memory(reader.handle, body.data(), body.size()) != ARCHIVE_OK)
        throw std::runtime_error("not a zip archive: " + reader.error("unknown format"));
    if (namesHoldNul(body)) throw std::runtime_error("refused archive entry: a name holds a NUL character");
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = ::archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's failures lie below ARCHIVE_WARN (-20): FAILED is -25 and FATAL -30. An
        // entry that only carries a warning is still unpacked.
        if (status < ARCHIVE_WARN) throw std::runtime_error("damaged archive: " + reader.error("unreadable entry"));
        // Counted before the type is known, so directories and skipped links use up the limit too.
        // With a limit of 2, the third header throws.
        if (++entries > limits.entries)
            throw std::runtime_error("the archive holds more than " + std::to_string(limits.entries) + " entries");
        const char* rawName = ::archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (!safeEntryName(name)) {
            // The name is quoted only without control characters, so that none of them get into
            // the message.
            const bool printable = std::none_of(
                name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
            throw std::runtime_error("refused archive entry" + (printable ? " \"" + name + "\"" : std::string()) +
                                     ": an absolute name, a \"..\" segment or a control character");
        }
        const auto type = ::archive_entry_filetype(entry);
        const bool linked = ::archive_entry_hardlink(entry) != nullptr || ::archive_entry_symlink(entry) != nullptr;
        // Skipped without an error; the next header call passes over any data the entry has.
        if (linked || (type != AE_IFREG && type != AE_IFDIR)) continue;  // links, devices, FIFOs
        const std::vector<std::string> segments = segmentsOf(name);
        if (segments.empty()) continue;  // "./": the directory itself
        if (type == AE_IFDIR) {
            directoryChain(dir, segments, segments.size(), name);
            continue;
        }
        // segments is not empty here, so size() - 1 cannot wrap. Parents are created even when the
        // archive has no entries for them.
        const Fd parent = directoryChain(dir, segments, segments.size() - 1, name);
        // O_TRUNC lets a later entry of the same name replace the earlier one.
        Fd out(::openat(parent.get(), segments.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644));
        if (out.get() < 0) throwErrno("create " + name);
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = ::archive_read_data(reader.handle, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) throw std::runtime_error("damaged archive: " + reader.error("unreadable data of " + name));
            // Adds up what really comes out, over all entries and not per file, whatever sizes the
            // archive declares. The check precedes the write, so the block that passes the limit
            // is not written.
            bytes += static_cast<std::uint64_t>(n);
            if (bytes > limits.bytes)
                throw std::runtime_error("the archive unpacks to more than " + std::to_string(limits.bytes) + " bytes");
            writeAll(out.get(), buffer, static_cast<std::size_t>(n), name);
        }
        if (!out.close()) throwErrno("write " + name);
    }
}

// The directory of the unpacked archive that holds the bundle: the top when it has
// "index.html", else its first directory in byte order, else the top.
std::string bundleDirectory(int extractDir, const std::string& extractPath) {
    struct stat st {};
    if (::fstatat(extractDir, "index.html", &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    for (const std::string& name : sortedNames(extractDir, extractPath)) {
        // An archive holding only "site/index.html" gives "site"; one with "b/" and "a/" but no
        // top-level "index.html" gives "a". The empty string stands for the top.
        if (::fstatat(extractDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return name;
    }
    return {};
}

// A grid slot 0-5 from "gridLocation": an optional sign, then decimal digits.
std::optional<int> gridSlot(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // from_chars takes a minus sign but no plus, so one plus is removed here: "+3" gives 3, while
    // "++3" is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text has to be used up: "3x" parses as 3 but stops early and is refused.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value < 0 || value > 5) return std::nullopt;
    return value;
}

// Removes the extraction directory when the upload ends, however it ends.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

// Both directories must exist. The source may be named through a link, the destination may not:
// O_NOFOLLOW makes that an error.
void copyDirectoryContents(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (src.get() < 0) throwErrno("open " + source.string());
    const Fd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw std::system_error(errno, std::generic_category(), destination.string() + " is not a directory");
        throwErrno("open " + destination.string());
    }
    copyContentsAt(src.get(), source.string(), dst.get(), destination.string());
}

// An empty result lets the request go on. Both ends of the connection are needed to look up the
// peer's account, which must equal this process's effective user.
std::optional<platform::http::Response> uploaderRefusal(const platform::http::Request& request) {
    if (!platform::http::isLoopback(request.remoteHost)) return Response::empty(403);
    const auto owner =
        platform::http::loopbackPeerOwner(request.remoteHost, request.remotePort, request.localHost, request.localPort);
    if (!owner) return Response::text("Refused: the account of the connection cannot be told", 403);
    if (*owner != ::geteuid())
        return Response::text(
            "Refused: the connection belongs to another account of this machine (uid " + std::to_string(*owner) + ")",
            403);
    return std::nullopt;
}

platform::http::Response uploadClient(const platform::http::Request& request, const std::string& root,
                                      const UnpackLimits& limits) {
    if (auto refusal = uploaderRefusal(request)) return std::move(*refusal);
    const std::optional<int> slot = gridSlot(request.queryParam("gridLocation"));
    // Slot 3 gives "vantro_grid_3", served at "/grid/3". A missing gridLocation and one that
    // gridSlot refuses both lead to CLIENT_CACHE_DIR, served at "/".
    const std::string targetName = slot ? "vantro_grid_" + std::to_string(*slot) : std::string(CLIENT_CACHE_DIR);
    const std::string extractName = "vantro_extract_" + platform::randomUuid();
    try {
        const Fd rootDir = platform::openStorageRoot(root, true);
        const std::string extractPath = root + "/" + extractName;
        if (::mkdirat(rootDir.get(), extractName.c_str(), 0700) != 0) throwErrno("create " + extractPath);
        // Declared only once the directory has been created, so a failed mkdirat leaves nothing to
        // remove.
        const RemoveOnExit cleanup{extractPath};
        {
            const Fd extractDir = openDirectoryAt(rootDir.get(), extractName, extractPath);
            unpackZip(request.body, extractDir.get(), limits);
            const std::string bundle = bundleDirectory(extractDir.get(), extractPath);
            const std::string targetPath = root + "/" + targetName;
            // The target is first touched after the whole archive has unpacked, so a damaged or
            // oversized one leaves the served files as they were. EEXIST means an earlier upload,
            // whose files are merged with the new ones.
            if (::mkdirat(rootDir.get(), targetName.c_str(), 0755) != 0 && errno != EEXIST)
                throwErrno("create " + targetPath);
            copyDirectoryContents(bundle.empty() ? extractPath : extractPath + "/" + bundle, targetPath);
        }
    } catch (const std::exception& e) {
        return Response::text("Upload failed: " + platform::messageOf(e), 500);
    }
    return Response::text("Uploaded. Serving at " + (slot ? "/grid/" + std::to_string(*slot) : std::string("/")));
}

void makeSpecialRoutes(platform::http::Server& server, SideEffectCreator& operations) {
    makeSpecialRoutes(server, operations, UnpackLimits{});
}

void makeSpecialRoutes(platform::http::Server& server, SideEffectCreator& operations, UnpackLimits limits) {
    using platform::http::BodySize;
    using platform::http::Method;
    using platform::http::Work;
    // An upload cut short by the process ending leaves its extraction directory; nothing
    // is served yet, so none of them belongs to a running upload.
    std::error_code ec;
    // Collected first and removed afterwards, because deleting entries while iterating leaves it
    // open what the iterator still sees. An error such as a missing root just ends the listing.
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(operations.stores.root(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().starts_with("vantro_extract_")) stale.push_back(it->path());
    }
    for (const auto& path : stale) std::filesystem::remove_all(path, ec);
    // Unpacking, copying and writing files: off the I/O threads.
    server.route(
        Method::POST, "/uploadClient",
        [&operations, limits](const platform::http::Request& request) {
            // operations is captured by reference and must outlive the server's use of this
            // handler; limits is a copy.
            return uploadClient(request, operations.stores.root(), limits);
        },
        BodySize::Large, Work::Long);
    server.route(
        Method::POST, "/updateFirmware",
        [&operations](const platform::http::Request& request) { return updateFirmware(operations, request); },
        BodySize::Large, Work::Long);
}

}  // namespace api
