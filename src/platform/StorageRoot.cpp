#include "platform/StorageRoot.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace platform {

namespace {
bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}
}  // namespace

std::string storageRoot() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && !isBlank(xdg)) {
        return std::string(xdg) + "/VantroEngine";
    }
    if (const char* home = std::getenv("HOME")) {
        return std::string(home) + "/.local/share/VantroEngine";
    }
    return "/tmp/VantroEngine";
}

}  // namespace platform
