#pragma once
// The one way store files are read and written: JSON files directly under the
// storage root, replaced atomically, never opened through a symbolic link (a
// link at a file's name reads as a file that cannot be read), and never
// silently overwritten when they cannot be used: content that does not decode
// is moved aside first, and a file that cannot be read at all is not saved
// over until it can be.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codec/Json.hpp"

namespace reporters {

inline constexpr std::chrono::milliseconds kSaveDelay{2000};

class CentralSerializer {
public:
    // Exactly one path component: not empty, not "." or "..", no '/', no NUL
    // or other control characters, at most 255 bytes.
    static bool isValidName(std::string_view name);
    // The name with control characters shown as \xNN, so a printed name cannot break a line;
    // past 128 bytes only its length is shown.
    static std::string printableName(std::string_view name);

    // nullopt when the file is missing (silent), cannot be read (printed; the
    // file stays where it is and is not saved over until a later read of it
    // succeeds) or does not decode (printed, and the file is kept aside as
    // "<name>.unreadable-<epoch ms>").
    template <class T>
    static std::optional<T> load(std::string_view name) {
        std::optional<std::string> text = readText(name);
        if (!text) return std::nullopt;
        try {
            return codec::json::decode<T>(*text);
        } catch (const std::exception& e) {
            setAside(name, e);
            return std::nullopt;
        }
    }

    // Encodes and writes at once; failures are printed, never thrown.
    // Answers whether the file now holds the value.
    template <class T>
    static bool save(std::string_view name, const T& value) {
        std::string text;
        try {
            text = codec::json::encode(value);
        } catch (const std::exception& e) {
            reportFailure("cannot encode", name, e);
            return false;
        }
        return writeText(name, text);
    }

    static void deleteFile(std::string_view name);

    // Text level, used by the templates. An I/O error is tried again a few
    // times before the read counts as failed; lack of permission is not.
    static std::optional<std::string> readText(std::string_view name);
    // Writes "<name>.tmp", syncs it and renames it over "<name>"; answers
    // whether it did (a failure is printed).
    static bool writeText(std::string_view name, std::string_view text);

    // Prints why the content could not be used and moves the file aside so
    // the next save cannot overwrite it.
    static void setAside(std::string_view name, const std::exception& error);
    // "[VANTRO] <what> store file <name>: <exception type>: <message>" on stderr.
    static void reportFailure(std::string_view what, std::string_view name, const std::exception& error);

    // Whether the file's last read failed, so that saves leave it as it is.
    static bool isHeldBack(std::string_view name);

    // Files written completely since the process started (for diagnostics and tests).
    static std::uint64_t completedWrites();

    // Lets tests fail a read attempt or hold a write; empty members do nothing.
    struct Hooks {
        // Before each read attempt; a non-zero errno fails that attempt with it.
        std::function<int(std::string_view name)> beforeRead{};
        // As a write begins, before the file is locked.
        std::function<void(std::string_view name)> beforeWrite{};
    };
    static void setHooks(Hooks hooks);
};

}  // namespace reporters
