#pragma once
// Fresh identifiers for stored entries (plugin keys, macro and collection ids).
#include <string>

namespace platform {

// A random (version 4) UUID in its lowercase 8-4-4-4-12 hexadecimal form.
// Drawn from a source of its own, so a seeded synthesis sequence never repeats ids.
std::string randomUuid();

}  // namespace platform
