#pragma once
// Small helpers shared by the fuzz targets.
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// A fresh directory under /tmp made storage root of this process
// (XDG_DATA_HOME), removed at exit. Returns the root itself.
inline const std::string& scratchStorageRoot() {
    static const std::string root = [] {
        char pattern[] = "/tmp/vantro-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        static std::string base = made;
        ::setenv("XDG_DATA_HOME", base.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
        });
        std::filesystem::create_directories(base + "/VantroEngine");
        return base + "/VantroEngine";
    }();
    return root;
}

// Empties the storage root between inputs, so one input never sees another's files.
inline void clearStorageRoot() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratchStorageRoot(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first line: {line, rest}; no newline gives {"", text}.
inline std::pair<std::string_view, std::string_view> firstLine(std::string_view text) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return {{}, text};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

// Stops the process with a message: libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& what) {
    // The summary reaches the report even when the run closes the target's stderr.
    const std::string summary = "fuzz property broken: " + what;
    std::fprintf(stderr, "%s\n", summary.c_str());
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

}  // namespace fuzz
