#pragma once
// The browser client carried inside the executable. Each file is kept as a
// Base64 text and decoded once, on first use.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

inline constexpr std::string_view CLIENT_CACHE_DIR = "vantro_client";

namespace generated {
struct EmbeddedFile {
    std::string_view key;
    std::string_view base64;
};
// Written by the build (cmake/EmbedClient.cmake), in bundle order.
const std::vector<EmbeddedFile>& bundleTable();
}  // namespace generated

using Bytes = std::vector<std::byte>;

class GeneratedResources {
public:
    // Map from key to bytes in bundle order; building it decodes every file.
    class Files {
    public:
        const Bytes* find(std::string_view key) const;
        std::size_t size() const { return entries_.size(); }
        std::vector<std::string> keys() const;
        auto begin() const { return entries_.begin(); }
        auto end() const { return entries_.end(); }

    private:
        friend class GeneratedResources;
        std::vector<std::pair<std::string, const Bytes*>> entries_;
    };

    static const Files& files();
    // Only "plugin_api.js", without building the whole map.
    static const Bytes& pluginApiScript();
    // The bytes of one key, decoded on first use, or nullptr.
    static const Bytes* file(std::string_view key);
};

// Standard Base64 (RFC 4648) without line breaks; throws std::invalid_argument.
Bytes decodeBase64(std::string_view text);

// The line printed when the cache already exists: the keys sorted, comma-separated.
std::string bundledFileKeysLine(std::vector<std::string> keys);

// Writes the bundle into storageRoot/vantro_client when nothing is there yet,
// printing one line per step. The directory appears only when every file was
// written; staging directories a killed start left behind are removed first.
void extractClientCache(const std::string& storageRoot);

}  // namespace api
