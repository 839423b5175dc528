#pragma once
// Uploads from this machine: a zipped client bundle copied into the client
// directory or a grid slot, and a firmware image handed to the launcher
// through the file system.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/http/HttpServer.hpp"

namespace api {

class SideEffectCreator;

// How much one client bundle may unpack to; counted while writing, so a small
// archive that inflates past them stops there.
inline constexpr std::uint64_t kMaxUnpackedBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxUnpackedEntries = 20'000;

struct UnpackLimits {
    std::uint64_t bytes = kMaxUnpackedBytes;
    std::uint64_t entries = kMaxUnpackedEntries;
};

// POST "/uploadClient" and POST "/updateFirmware", registered right after the page routes.
// Both answer only callers on this machine (127.0.0.0/8, ::1) whose socket belongs to the
// account the engine runs as: anyone else gets 403 (see uploaderRefusal).
// Both write under the root of the operations' stores; the firmware upload logs through `operations`.
void makeSpecialRoutes(platform::http::Server& server, SideEffectCreator& operations);
void makeSpecialRoutes(platform::http::Server& server, SideEffectCreator& operations, UnpackLimits limits);

// Nothing when the caller may upload. Otherwise the answer: 403 with no body for a caller on
// another machine; 403 saying why for a loopback connection whose socket the kernel lists as
// another account's (or does not list: it cannot be told whose it is). A page uploaded by
// another account would be served on the engine's own origin and pass every origin check.
std::optional<platform::http::Response> uploaderRefusal(const platform::http::Request& request);

// POST "/uploadClient": the body is a zip of a client bundle; "gridLocation" 0-5
// picks a grid slot, anything else the main client directory, under `root`.
platform::http::Response uploadClient(const platform::http::Request& request, const std::string& root,
                                      const UnpackLimits& limits);

// POST "/updateFirmware": the one file part of a multipart body becomes
// <root of the stores>/<uuid>, and "***<uuid>" is appended to the launcher's version file.
platform::http::Response updateFirmware(SideEffectCreator& operations, const platform::http::Request& request);

// Copies the regular files and directories under `source` into `destination`,
// recursively, in byte order of the names; other entries (links, devices) are
// skipped and nothing at the destination is deleted. Each file lands through a
// sibling temporary file and a rename, so a reader sees the old or the new file
// whole, and a symbolic link at a destination name is replaced, never written
// through. A destination that is itself a symbolic link, or a plain file where a
// directory belongs, throws std::system_error.
void copyDirectoryContents(const std::filesystem::path& source, const std::filesystem::path& destination);

// A zip entry name that stays inside the directory it is unpacked into:
// relative, no ".." segment, no control character.
bool safeEntryName(std::string_view name);
// Whether a name in the zip's central directory, or in a local header one of
// its entries points to, holds a NUL (libarchive would cut the name there).
bool namesHoldNul(std::string_view zip);
// The bytes of the one file part of a multipart body with this boundary;
// nullopt when the body has none.
std::optional<std::string_view> firmwareFilePart(std::string_view body, std::string_view boundary);

// The lowest index i >= start at which `pattern` stands in `haystack`; -1 when
// there is none, when the pattern is empty, or when start is negative or leaves
// no room for the pattern.
std::ptrdiff_t findSubarrayIndex(std::string_view haystack, std::string_view pattern, std::ptrdiff_t start);

}  // namespace api
