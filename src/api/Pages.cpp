#include "api/Pages.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "api/GeneratedResources.hpp"
#include "api/SharedModels/Json.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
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

namespace {

using platform::http::Method;
using platform::http::Response;

std::string asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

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

Response editPlugin(const platform::http::Request& request) {
    const auto type = request.queryParam("pluginType");
    const auto id = request.queryParam("pluginId");
    if (!type || !id) return Response::text("Missing pluginType or pluginId", 400);
    if (*type == "effect") {
        const auto plugin = reporters::EffectsReporter::getByKey(*id);
        if (!plugin) return Response::text("Effect '" + std::string(*id) + "' not found", 404);
        return Response::bytes(pluginEditorPage("effect", plugin->rawCode), "text/html");
    }
    if (*type == "transformation") {
        const auto plugin = reporters::TransformationsReporter::getByKey(*id);
        if (!plugin) return Response::text("Transformation '" + std::string(*id) + "' not found", 404);
        return Response::bytes(pluginEditorPage("transformation", plugin->rawCode), "text/html");
    }
    return Response::text("Unknown pluginType '" + std::string(*type) + "'", 400);
}

Response bundledPage(std::string_view file) {
    if (const Bytes* page = GeneratedResources::file(file)) return Response::bytes(asText(*page), "text/html");
    return Response::text(std::string(file) + " not found", 500);
}

}  // namespace

std::string safeJsString(std::string_view text) {
    const std::string literal = json::encode(std::string(text));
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
        {".js", "application/javascript"}, {".css", "text/css"},    {".png", "image/png"},
        {".svg", "image/svg+xml"},         {".wasm", "application/wasm"}, {".ttf", "font/ttf"},
        {".woff", "font/woff"},            {".woff2", "font/woff2"}, {".xml", "text/xml"},
    };
    for (const auto& [suffix, type] : table)
        if (path.ends_with(suffix)) return type;
    return "application/octet-stream";
}

Response serveStaticFile(std::string_view path) {
    const std::string p(path);
    std::string body;
    if (auto cached = readCachedFile(CLIENT_CACHE_DIR, p)) {
        body = std::move(*cached);
        std::cout << "[VANTRO] static [cache] " << p << " (" << body.size() << " bytes)" << std::endl;
    } else if (const Bytes* bundled = GeneratedResources::file(p)) {
        body = asText(*bundled);
        std::cout << "[VANTRO] static [generated] " << p << " (" << body.size() << " bytes)" << std::endl;
    } else {
        std::cout << "[VANTRO] static [404] " << p << std::endl;
        return Response::text("Not found: " + p, 404);
    }
    const std::string_view type = staticContentType(p);
    std::cout << "[VANTRO] static contentType=" << type << " for " << p << std::endl;
    return Response::bytes(std::move(body), std::string(type));
}

std::string pluginEditorPage(std::string_view kind, std::string_view code) {
    const EditorPage& page = editorPage(kind);
    return page.head + safeJsString(code) + page.tail;
}

void registerClientPages(platform::http::Server& server) {
    server.route(Method::GET, "/editPlugin", editPlugin);
    server.route(Method::GET, "/effect-plugin", [](const auto&) { return bundledPage("EffectPlugin.html"); });
    server.route(Method::GET, "/transformation-plugin",
                 [](const auto&) { return bundledPage("TransformationPlugin.html"); });
    server.route(Method::GET, "/test-plugin", [](const auto&) { return Response::text("No plugin stashed yet."); });
    server.route(Method::GET, "/{staticPath...}",
                 [](const platform::http::Request& request) { return serveStaticFile(request.pathParam("staticPath")); });
}

}  // namespace api
