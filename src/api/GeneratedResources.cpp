/*
 * Decodes the browser client embedded in the executable and can lay it out on disk. A lookup turns
 * a key into a table index and the index into a slot of the one shared Decoded instance, which
 * runs decodeBase64 on first use and keeps the bytes until exit. The pointers and references
 * handed out lead into those slots, so callers own nothing. extractClientCache takes the whole map
 * from files(), writes it into a staging directory and renames that into place; after a failed
 * write or rename it removes the staging directory again.
 */
#include "api/GeneratedResources.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/TypeName.hpp"

namespace api {
namespace {

// A once_flag can be neither copied nor moved, so slots are held through unique_ptr; that also
// keeps the address of bytes fixed while the vector of slots grows.
struct DecodedSlot {
    std::once_flag once;
    Bytes bytes;
};

// One slot per distinct Base64 text, so identical files are decoded once.
struct Decoded {
    std::vector<std::unique_ptr<DecodedSlot>> slots;
    // Runs parallel to the bundle table. If entries 0 and 2 share a text and entry 1 has its own,
    // this holds 0, 1, 0 and there are two slots.
    std::vector<std::size_t> slotOfEntry;

    Decoded() {
        const auto& table = generated::bundleTable();
        std::vector<const char*> seen;
        for (const auto& entry : table) {
            // Compares addresses, not characters: entries share a slot only when their views start
            // at the same place in memory.
            auto it = std::find(seen.begin(), seen.end(), entry.base64.data());
            if (it == seen.end()) {
                slotOfEntry.push_back(seen.size());
                seen.push_back(entry.base64.data());
                slots.push_back(std::make_unique<DecodedSlot>());
            } else {
                slotOfEntry.push_back(static_cast<std::size_t>(it - seen.begin()));
            }
        }
    }

    const Bytes& bytesOf(std::size_t entry) {
        DecodedSlot& slot = *slots[slotOfEntry[entry]];
        // Concurrent first callers wait here until one has decoded. If decodeBase64 throws, the
        // flag stays unset, the caller gets the exception and the next call tries again.
        std::call_once(slot.once, [&] { slot.bytes = decodeBase64(generated::bundleTable()[entry].base64); });
        return slot.bytes;
    }
};

Decoded& decoded() {
    static Decoded instance;
    return instance;
}

// Linear scan in bundle order, so a key present twice resolves to its first entry. -1 means
// absent, which file() turns into nullptr.
std::ptrdiff_t indexOf(std::string_view key) {
    const auto& table = generated::bundleTable();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].key == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    // Zero is the value of 'A', so unused entries need -1. '=' keeps -1 too, which is how padding
    // in the wrong place gets rejected.
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

}  // namespace

// Packs four 6-bit values into 24 bits and emits up to three bytes. "TWE=" gives 19, 22, 4 and 0,
// so quad is 0x4D6100, valid drops to 3 and the bytes 0x4D 0x61 come out. Empty text gives an
// empty result.
Bytes decodeBase64(std::string_view text) {
    static constexpr auto table = makeDecodeTable();
    if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text length is not a multiple of 4");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3 - padding);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t quad = 0;
        int valid = 4;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int8_t v;
            // '=' is accepted only in the last group and only in the trailing places counted
            // above. In "TW=E" padding is 1, so the '=' at j = 2 is below 4 - 1 and goes to the
            // table, which makes it throw.
            if (c == '=' && i + 4 == text.size() && j >= 4 - padding) {
                v = 0;
                --valid;
            } else {
                v = table[static_cast<unsigned char>(c)];
                if (v < 0) throw std::invalid_argument("invalid Base64 character");
            }
            quad = (quad << 6) | static_cast<uint32_t>(v);
        }
        // At most two padding signs are accepted, so valid is at least 2 here and the first byte
        // always exists.
        out.push_back(static_cast<std::byte>(quad >> 16));
        if (valid > 2) out.push_back(static_cast<std::byte>(quad >> 8));
        if (valid > 3) out.push_back(static_cast<std::byte>(quad));
    }
    return out;
}

const Bytes* GeneratedResources::Files::find(std::string_view key) const {
    for (const auto& [k, bytes] : entries_)
        if (k == key) return bytes;
    return nullptr;
}

std::vector<std::string> GeneratedResources::Files::keys() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

const GeneratedResources::Files& GeneratedResources::files() {
    // Holds pointers into the slots, not copies. If one file fails to decode, the static stays
    // uninitialized and the next call builds the map afresh.
    static const Files files = [] {
        Files f;
        const auto& table = generated::bundleTable();
        for (std::size_t i = 0; i < table.size(); ++i)
            f.entries_.emplace_back(std::string(table[i].key), &decoded().bytesOf(i));
        return f;
    }();
    return files;
}

const Bytes* GeneratedResources::file(std::string_view key) {
    const auto i = indexOf(key);
    return i < 0 ? nullptr : &decoded().bytesOf(static_cast<std::size_t>(i));
}

const Bytes& GeneratedResources::pluginApiScript() {
    static const Bytes empty;
    const Bytes* bytes = file("plugin_api.js");
    return bytes ? *bytes : empty;
}

namespace {

constexpr std::string_view kStagingMark = ".partial-";

// Writes one new file whole below the open staging directory, its directories
// made on the way and no link followed; the error names the OS reason (disk full, ...).
void writeFileBytes(int staging, const std::string& key, const std::string& path, const Bytes& bytes) {
    const int fd = platform::openBelow(staging, key, O_WRONLY | O_CREAT | O_EXCL, 0644, true);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    // write() may take fewer bytes than asked, so data and left advance by what it took. An empty
    // file skips the loop and is still created.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "write " + path);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // close() can be where a delayed write-back reports a full disk.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
}

// Staging directories of an extraction that was cut short (the process killed).
void removeStaleStaging(const std::string& storageRoot) {
    namespace fs = std::filesystem;
    const std::string prefix = std::string(CLIENT_CACHE_DIR) + std::string(kStagingMark);
    std::error_code ec;
    // Collected first and removed afterwards, so the directory does not change under the iterator.
    // A missing storage root sets ec and the list stays empty.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(storageRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        fs::remove_all(path, ec);
        if (ec) {
            std::cout << "[VANTRO] cannot remove unfinished client extraction " << path.string() << ": " << ec.message()
                      << std::endl;
        } else {
            std::cout << "[VANTRO] removed unfinished client extraction " << path.string() << std::endl;
        }
    }
}

}  // namespace

std::string bundledFileKeysLine(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());  // byte order equals code-unit order for these ASCII keys
    std::string line = "[VANTRO] bundled file keys: ";
    for (std::size_t i = 0; i < keys.size(); ++i) line += (i ? ", " : "") + keys[i];
    return line;
}

void extractClientCache(const std::string& storageRoot) {
    namespace fs = std::filesystem;
    const std::string dir = storageRoot + "/" + std::string(CLIENT_CACHE_DIR);
    std::error_code ec;
    // symlink_status does not follow a link, so even a dangling one counts as present and
    // extraction is skipped.
    const bool exists = fs::exists(fs::symlink_status(dir, ec));
    std::cout << "[VANTRO] clientCacheDir = " << dir << ", exists = " << (exists ? "true" : "false") << std::endl;
    removeStaleStaging(storageRoot);
    // Needed on both branches, since the key line is built from the map as well. A malformed text
    // throws from here, before anything is written.
    const auto& files = GeneratedResources::files();
    if (exists) {
        std::cout << "[VANTRO] cache dir already exists \u2014 skipping extraction" << std::endl;
        std::cout << bundledFileKeysLine(files.keys()) << std::endl;
        return;
    }
    std::cout << "[VANTRO] cache absent \u2014 extracting " << files.size() << " bundled files" << std::endl;

    // Write into a sibling directory and rename it into place only when every
    // file was written, so the routes never serve a partial client: without
    // the directory they serve the embedded one.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string stagingName = std::string(CLIENT_CACHE_DIR) + std::string(kStagingMark) + std::to_string(stamp);
    const std::string staging = storageRoot + "/" + stagingName;
    // Everything is made below the open root and staging directory, never through a link.
    fs::create_directories(storageRoot, ec);
    const platform::FileDescriptor rootDir(
        ::open(storageRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    platform::FileDescriptor stagingDir;
    if (rootDir.get() >= 0 && ::mkdirat(rootDir.get(), stagingName.c_str(), 0755) == 0)
        stagingDir = platform::FileDescriptor(
            ::openat(rootDir.get(), stagingName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Whichever of open, mkdirat or openat failed left its reason in errno; a call inserted before
    // this line could overwrite it.
    const int stagingError = stagingDir.get() < 0 ? errno : 0;
    std::size_t failed = 0;
    for (const auto& [key, bytes] : files) {
        const fs::path target = fs::path(staging) / key;
        try {
            // Thrown inside the loop so that each file gets its own error line and counts as
            // failed, which rules out the rename below.
            if (stagingError != 0) throw std::system_error(stagingError, std::generic_category(), "create " + staging);
            writeFileBytes(stagingDir.get(), key, target.string(), *bytes);
            std::cout << "[VANTRO] extracted: " << key << " (" << bytes->size() << " bytes)" << std::endl;
        } catch (const std::exception& e) {
            ++failed;
            std::cout << "[VANTRO] ERROR extracting " << key << ": " << platform::messageOf(e) << std::endl;
        }
    }
    bool kept = false;
    if (failed > 0) {
        std::cout << "[VANTRO] client cache not kept: " << failed << " of " << files.size()
                  << " files could not be written; the embedded client is served" << std::endl;
    } else {
        // Fails if a non-empty directory of that name has appeared since the check above; the
        // staging copy is then dropped.
        kept =
            ::renameat(rootDir.get(), stagingName.c_str(), rootDir.get(), std::string(CLIENT_CACHE_DIR).c_str()) == 0;
        if (!kept)
            std::cerr << "[VANTRO] cannot move the extracted client into place: " << std::strerror(errno) << std::endl;
    }
    // The result is ignored: whatever is left keeps the staging prefix, so removeStaleStaging
    // picks it up on the next run.
    if (!kept) fs::remove_all(staging, ec);
    std::cout << "[VANTRO] cache extraction complete" << std::endl;
}

}  // namespace api
