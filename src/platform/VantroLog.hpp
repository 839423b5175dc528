#pragma once
#include <string_view>

// Writes "[tag] message\n" to stdout and appends it to <storage root>/vantro.log.
// The file part is best effort: any failure there is silent. Never throws.
namespace platform {
void vantroLog(std::string_view tag, std::string_view message) noexcept;
}  // namespace platform
