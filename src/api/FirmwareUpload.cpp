#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "api/SharedModels/OperationMessages.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/Uploads.hpp"
#include "platform/Uuid.hpp"
#include "platform/http/RequestGuard.hpp"
#include "reporters/Stores.hpp"

namespace api {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kUnparsable = "Could not parse file content from raw stream.";

// Everything after the first "boundary=" of the Content-Type, quotes and later
// parameters included; the whole value without one, "null" without the header.
std::string boundaryOf(const Request& request) {
    const auto type = request.header("Content-Type");
    if (!type) return "null";
    constexpr std::string_view key = "boundary=";
    const auto at = type->find(key);
    return std::string(at == std::string_view::npos ? *type : type->substr(at + key.size()));
}

std::string errnoText(int error) {
    const char* text = std::strerror(error);
    return text && *text ? text : "null";
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Stores the image as a new file; the error text, or nothing when it was written whole.
std::optional<std::string> storeImage(const std::string& path, std::string_view image) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errnoText(errno);
    const bool written = writeAll(fd, image);
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (written && closed) return std::nullopt;
    const int error = written ? errno : writeError;
    ::unlink(path.c_str());  // a cut-off image is no image
    return errnoText(error);
}

// Appends "***" + uuid to the version file, which must already exist as a regular
// file (a link there is not followed). One append under one lock: a failed write
// never cuts the file short and concurrent uploads keep every UUID.
std::optional<std::string> announceImage(const std::string& path, const std::string& uuid) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // O_NONBLOCK: a FIFO put there must not hold the request.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errnoText(errno);
    struct stat st {};
    std::optional<std::string> failure;
    if (::fstat(fd, &st) != 0) {
        failure = errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        failure = path + " is not a regular file";
    } else if (!writeAll(fd, "***" + uuid)) {
        failure = errnoText(errno);
    }
    if (::close(fd) != 0 && !failure) failure = errnoText(errno);
    return failure;
}

}  // namespace

platform::http::Response updateFirmware(SideEffectCreator& operations, const platform::http::Request& request) {
    if (auto refusal = uploaderRefusal(request)) return std::move(*refusal);
    const std::string_view body = request.body;
    const auto image = firmwareFilePart(body, boundaryOf(request));
    if (!image) return Response::text(std::string(kUnparsable));

    (void)operations.causeInsertLogSideEffect(InsertLogRequest{"received " + std::to_string(body.size()) +
                                                               " bytes and extracted " + std::to_string(image->size()) +
                                                               " bytes"});

    const std::string uuid = platform::randomUuid();
    if (const auto failure = storeImage(operations.stores.root() + "/" + uuid, *image))
        return Response::text("Error writing file: " + *failure);

    if (const auto& home = operations.launcherHome) {
        if (const auto failure = announceImage(*home + "/.cache/Quenmark/version", uuid))
            return Response::text("Error updating version file: " + *failure);
    }
    return Response::text("Firmware stored as " + uuid);
}

}  // namespace api
