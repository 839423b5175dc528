#include "api/Pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "api/GeneratedResources.hpp"
#include "codec/Json.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/http/Routing.hpp"
#include "reporters/Stores.hpp"

namespace api {

namespace {

namespace fs = std::filesystem;

// True when `inner` lies strictly below `dir`; both are canonical.
bool isBelow(const fs::path& dir, const fs::path& inner) {
    auto i = inner.begin();
    for (const auto& part : dir) {
        if (i == inner.end() || *i != part) return false;
        ++i;
    }
    return i != inner.end();
}

// Opens `inner` (canonical, below the canonical `dir`) for reading one component at a
// time, following no link: a component swapped for a symlink since `inner` was resolved
// fails the open instead of leading out. -1 with errno set on failure.
int openBelow(const fs::path& dir, const fs::path& inner) {
    const platform::FileDescriptor top(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) return -1;
    return platform::openBelow(top.get(), inner.lexically_relative(dir).string(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

}  // namespace

std::optional<std::string> readCachedFile(const std::string& root, std::string_view dir, std::string_view name) {
    if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return std::nullopt;
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    const std::string dirPath = root + "/" + std::string(dir);
    const std::string path = dirPath + "/" + std::string(name);
    // Served only when its real path lies inside the directory: a symlink leading out
    // answers as a missing file and is never opened, and so does a directory that is
    // itself a link.
    struct stat dirInfo {};
    if (::lstat(dirPath.c_str(), &dirInfo) != 0 || S_ISLNK(dirInfo.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path realDir = fs::canonical(dirPath, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !isBelow(realDir, real)) return std::nullopt;

    const platform::FileDescriptor file(openBelow(realDir, real));
    if (file.get() < 0) {
        // Gone, or turned into a link, since it was resolved.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + path);
    if (S_ISDIR(info.st_mode)) throw std::runtime_error("cannot read " + path + ": a directory");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("cannot read " + path + ": not a regular file");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

platform::http::Response serveIndexPage(const std::string& root) {
    if (auto page = readCachedFile(root, CLIENT_CACHE_DIR, "index.html"))
        return platform::http::Response::bytes(std::move(*page), "text/html");
    std::cout << "[/] cache miss \u2014 serving index.html from GeneratedResources" << std::endl;
    if (const Bytes* page = GeneratedResources::files().find("index.html"))
        return platform::http::Response::bytes(std::string(reinterpret_cast<const char*>(page->data()), page->size()),
                                               "text/html");
    return platform::http::Response::text("index.html not found", 500);
}

namespace {

using platform::http::Method;
using platform::http::Response;

std::string asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
// The decoded bundle lives as long as the process: answers are sent from it without a copy.
std::string_view viewOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The editor page of one kind split around its starter code: the head ends with
// "var initialCode = ", the tail begins with the ";" after the starter literal.
// Both come from the bundled page, so the served pages and /editPlugin share
// one source.
struct EditorPage {
    std::string head;
    std::string tail;
};

EditorPage splitEditorPage(std::string_view file) {
    const Bytes* page = GeneratedResources::file(file);
    if (!page) throw std::runtime_error(std::string(file) + " not found");
    const std::string text = asText(*page);
    constexpr std::string_view marker = "var initialCode = ";
    const auto start = text.find(marker);
    if (start == std::string::npos) throw std::runtime_error(std::string(file) + " has no initial code");
    const auto codeAt = start + marker.size();
    // A string literal holds no raw line break: the first one ends its statement.
    const auto lineEnd = text.find('\n', codeAt);
    if (lineEnd == std::string::npos || lineEnd == codeAt || text[lineEnd - 1] != ';')
        throw std::runtime_error(std::string(file) + " has a malformed initial code line");
    return {text.substr(0, codeAt), text.substr(lineEnd - 1)};
}

const EditorPage& editorPage(std::string_view kind) {
    static const EditorPage effect = splitEditorPage("EffectPlugin.html");
    static const EditorPage transformation = splitEditorPage("TransformationPlugin.html");
    return kind == "transformation" ? transformation : effect;
}

Response editPlugin(reporters::Stores& stores, const platform::http::Request& request) {
    const auto type = request.queryParam("pluginType");
    const auto id = request.queryParam("pluginId");
    if (!type || !id) return Response::text("Missing pluginType or pluginId", 400);
    if (*type == "effect") {
        const auto plugin = stores.effects.getByKey(*id);
        if (!plugin) return Response::text("Effect '" + std::string(*id) + "' not found", 404);
        return Response::bytes(pluginEditorPage("effect", plugin->rawCode), "text/html");
    }
    if (*type == "transformation") {
        const auto plugin = stores.transformations.getByKey(*id);
        if (!plugin) return Response::text("Transformation '" + std::string(*id) + "' not found", 404);
        return Response::bytes(pluginEditorPage("transformation", plugin->rawCode), "text/html");
    }
    return Response::text("Unknown pluginType '" + std::string(*type) + "'", 400);
}

Response bundledPage(std::string_view file) {
    if (const Bytes* page = GeneratedResources::file(file)) return Response::embedded(viewOf(*page), "text/html");
    return Response::text(std::string(file) + " not found", 500);
}

}  // namespace

std::string safeJsString(std::string_view text) {
    const std::string literal = codec::json::encode(std::string(text));
    std::string out;
    out.reserve(literal.size() + literal.size() / 16);
    // A '<' inside the literal is always a character of its own, never part of
    // an escape, so an escape may follow it without changing the value.
    for (std::size_t i = 0; i < literal.size(); ++i) {
        out += literal[i];
        if (literal[i] != '<') continue;
        const std::string_view rest = std::string_view(literal).substr(i + 1);
        if (rest.starts_with('/')) {
            out += '\\';
        } else if (rest.starts_with("!--")) {
            out += "\\u0021";
            ++i;
        }
    }
    return out;
}

std::string_view staticContentType(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".js", "application/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".ttf", "font/ttf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml"},
    };
    for (const auto& [suffix, type] : table)
        if (path.ends_with(suffix)) return type;
    return "application/octet-stream";
}

Response serveStaticFile(const std::string& root, std::string_view path) {
    const std::string p(path);
    const Bytes* bundled = GeneratedResources::file(p);
    std::string body;
    std::string_view embedded;
    if (auto cached = readCachedFile(root, CLIENT_CACHE_DIR, p)) {
        std::cout << "[VANTRO] static [cache] " << p << " (" << cached->size() << " bytes)" << std::endl;
        // The unpacked copy of a bundled file, unchanged, goes from the bundle: the answer then
        // holds no bytes of its own while a slow reader takes it.
        if (bundled && viewOf(*bundled) == *cached)
            embedded = viewOf(*bundled);
        else
            body = std::move(*cached);
    } else if (bundled) {
        embedded = viewOf(*bundled);
        std::cout << "[VANTRO] static [generated] " << p << " (" << embedded.size() << " bytes)" << std::endl;
    } else {
        std::cout << "[VANTRO] static [404] " << p << std::endl;
        return Response::text("Not found: " + p, 404);
    }
    const std::string_view type = staticContentType(p);
    std::cout << "[VANTRO] static contentType=" << type << " for " << p << std::endl;
    if (!embedded.empty()) return Response::embedded(embedded, std::string(type));
    return Response::bytes(std::move(body), std::string(type));
}

std::string pluginEditorPage(std::string_view kind, std::string_view code) {
    const EditorPage& page = editorPage(kind);
    return page.head + safeJsString(code) + page.tail;
}

std::optional<int> gridSlot(std::string_view n) {
    const bool negative = n.starts_with('-');
    const std::string_view digits = n.substr(negative || n.starts_with('+') ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    // Too long for an int is out of range like any other number past 5.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) return std::nullopt;
    if ((negative && value != 0) || value > 5) return std::nullopt;
    return value;
}

std::string_view gridContentType(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".js", "application/javascript"}, {".css", "text/css"},          {".png", "image/png"},
        {".svg", "image/svg+xml"},         {".wasm", "application/wasm"},
    };
    for (const auto& [suffix, type] : table)
        if (path.ends_with(suffix)) return type;
    return "application/octet-stream";
}

namespace {

std::string gridDir(int slot) { return "vantro_grid_" + std::to_string(slot); }

Response invalidGridLocation() { return Response::text("Invalid grid location", 400); }

// n goes back into the header encoded, so whatever it decoded to stays one segment
// of the target and never reaches the header raw.
Response gridRedirect(const platform::http::Request& request) {
    return Response::redirect("/grid/" + platform::http::percentEncode(request.pathParam("n")) + "/");
}

Response gridIndexPage(const std::string& root, const platform::http::Request& request) {
    const auto slot = gridSlot(request.pathParam("n"));
    if (!slot) return invalidGridLocation();
    if (auto page = readCachedFile(root, gridDir(*slot), "index.html"))
        return Response::bytes(std::move(*page), "text/html");
    return Response::text("N", 404);
}

Response gridFile(const std::string& root, const platform::http::Request& request) {
    const auto slot = gridSlot(request.pathParam("n"));
    if (!slot) return invalidGridLocation();
    const std::string_view name = request.pathParam("filename");
    if (auto file = readCachedFile(root, gridDir(*slot), name))
        return Response::bytes(std::move(*file), std::string(gridContentType(name)));
    return Response::text("Not found", 404);
}

}  // namespace

void registerClientPages(platform::http::Server& server, reporters::Stores& stores) {
    // The root is asked at each request: the stores know where their files are.
    server.route(Method::GET, "/", [&stores](const auto&) { return serveIndexPage(stores.root()); });
    server.route(Method::GET, "/editPlugin",
                 [&stores](const platform::http::Request& request) { return editPlugin(stores, request); });
    server.route(Method::GET, "/effect-plugin", [](const auto&) { return bundledPage("EffectPlugin.html"); });
    server.route(Method::GET, "/transformation-plugin",
                 [](const auto&) { return bundledPage("TransformationPlugin.html"); });
    server.route(Method::GET, "/test-plugin", [](const auto&) { return Response::text("No plugin stashed yet."); });
    server.route(Method::GET, "/grid/{n}", gridRedirect);
    server.route(Method::GET, "/grid/{n}/",
                 [&stores](const platform::http::Request& request) { return gridIndexPage(stores.root(), request); });
    server.route(Method::GET, "/grid/{n}/{filename...}",
                 [&stores](const platform::http::Request& request) { return gridFile(stores.root(), request); });
    server.route(Method::GET, "/{staticPath...}", [&stores](const platform::http::Request& request) {
        return serveStaticFile(stores.root(), request.pathParam("staticPath"));
    });
}

}  // namespace api
