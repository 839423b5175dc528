#include "api/Pages.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "api/GeneratedResources.hpp"
#include "platform/StorageRoot.hpp"

namespace api {

std::optional<std::string> readCachedFile(std::string_view dir, std::string_view name) {
    if (name.starts_with('/')) return std::nullopt;
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    const std::string path = platform::storageRoot() + "/" + std::string(dir) + "/" + std::string(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in || std::filesystem::is_directory(path, ec)) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

platform::http::Response serveIndexPage() {
    if (auto page = readCachedFile(CLIENT_CACHE_DIR, "index.html")) return platform::http::Response::bytes(std::move(*page), "text/html");
    std::cout << "[/] cache miss \u2014 serving index.html from GeneratedResources" << std::endl;
    if (const Bytes* page = GeneratedResources::files().find("index.html"))
        return platform::http::Response::bytes(std::string(reinterpret_cast<const char*>(page->data()), page->size()), "text/html");
    return platform::http::Response::text("index.html not found", 500);
}

}  // namespace api
