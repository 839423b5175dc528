#pragma once
// Random identifiers: version 4 UUIDs in their lower-case 8-4-4-4-12 form.
#include <string>

namespace platform {

// Safe to call from any thread.
std::string randomUuid();

}  // namespace platform
