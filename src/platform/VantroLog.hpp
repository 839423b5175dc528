#pragma once
#include <string>
#include <string_view>

// Writes "[tag] message\n" to stdout and appends it to <log folder>/vantro.log.
// The file part is best effort: any failure there is silent. Never throws.
namespace platform {
void vantroLog(std::string_view tag, std::string_view message) noexcept;

// The folder the log file is kept in: main sets it once to the storage root
// it read, so that no log line reads the environment. Until it is set (or
// when it is set empty) lines go to stdout only. Returns the folder it replaces.
std::string setLogFolder(std::string folder);
}  // namespace platform
