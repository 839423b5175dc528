#pragma once
// The one way store files are read and written: JSON files directly under the
// storage root, replaced atomically, never opened through a symbolic link, and
// never silently overwritten when they cannot be used: content that does not
// decode, and a link at a file's name (the link itself), are moved aside
// first, and a file that cannot be read at all is not saved over until it can be.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/Json.hpp"
#include "platform/FileDescriptor.hpp"

namespace reporters {

inline constexpr std::chrono::milliseconds kSaveDelay{2000};

// The files of one storage root, handed in (a path converts), so writes on
// pool threads land where their store lives whatever the environment says.
class CentralSerializer {
public:
    CentralSerializer(std::filesystem::path root) : root_(std::move(root)) {}

    // The root the files are under.
    std::string root() const;

    // Exactly one path component: not empty, not "." or "..", no '/', no NUL
    // or other control characters, at most 255 bytes.
    static bool isValidName(std::string_view name);
    // The name with control characters shown as \xNN, so a printed name cannot break a line;
    // past 128 bytes only its length is shown.
    static std::string printableName(std::string_view name);

    // nullopt when the file is missing (silent), cannot be read (printed; the
    // file stays where it is and is not saved over until a later read of it
    // succeeds), is a symbolic link or does not decode (printed, and the file
    // or link is kept aside as "<name>.unreadable-<epoch ms>").
    template <class T>
    std::optional<T> load(std::string_view name) const {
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
    bool save(std::string_view name, const T& value) const {
        std::string text;
        try {
            text = codec::json::encode(value);
        } catch (const std::exception& e) {
            reportFailure("cannot encode", name, e);
            return false;
        }
        return writeText(name, text);
    }

    void deleteFile(std::string_view name) const;

    // Text level, used by the templates. An I/O error is tried again a few
    // times before the read counts as failed; lack of permission is not.
    std::optional<std::string> readText(std::string_view name) const;
    // Writes "<name>.tmp", syncs it and renames it over "<name>"; answers
    // whether it did (a failure is printed).
    bool writeText(std::string_view name, std::string_view text) const;

    // Prints why the content could not be used and moves the file aside so
    // the next save cannot overwrite it.
    void setAside(std::string_view name, const std::exception& error) const;
    // "[VANTRO] <what> store file <name>: <exception type>: <message>" on stderr.
    static void reportFailure(std::string_view what, std::string_view name, const std::exception& error);

    // Whether the file's last read failed, so that saves leave it as it is.
    bool isHeldBack(std::string_view name) const;

    // The root opened as a directory (see platform::openStorageRoot).
    platform::FileDescriptor openRoot(bool create) const;

    // Files written completely since the process started, under any root (for diagnostics and tests).
    static std::uint64_t completedWrites();

    // Lets tests fail a read attempt or hold a write; empty members do nothing.
    struct Hooks {
        // Before each read attempt; a non-zero errno fails that attempt with it.
        std::function<int(std::string_view name)> beforeRead{};
        // As a write begins, before the file is locked.
        std::function<void(std::string_view name)> beforeWrite{};
    };
    static void setHooks(Hooks hooks);

private:
    // Renames what is at the name (a link itself, never its target) to
    // "<name>.unreadable-<epoch ms>"; when that fails, saves leave it as it is.
    void moveAside(std::string_view name) const;
    // "<root>/<name>", as messages and the held-back files name it.
    std::string pathOf(std::string_view name) const;

    std::filesystem::path root_;
};

}  // namespace reporters
