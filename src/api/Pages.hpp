#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServer.hpp"

namespace api {

// The whole file storageRoot/dir/name, or nothing when it is missing or the
// name would leave the directory (a leading "/" or a ".." segment).
std::optional<std::string> readCachedFile(std::string_view dir, std::string_view name);

// GET "/": the client's index page, from the cache directory or else the bundle.
platform::http::Response serveIndexPage();

// A script string literal of `text`: the codec's JSON string with "</" written
// as "<\/" and "<!--" as "<\u0021--", so that no text can end or disturb the
// script element it is placed in.
std::string safeJsString(std::string_view text);

// The content type of a client file, chosen by the suffix of its path.
std::string_view staticContentType(std::string_view path);

// GET "/{staticPath...}": a client file from the cache directory, else the bundle.
platform::http::Response serveStaticFile(std::string_view path);

// The editor page around one plugin's code; kind is "effect" or "transformation".
std::string pluginEditorPage(std::string_view kind, std::string_view code);

// GET "/editPlugin", "/effect-plugin", "/transformation-plugin", "/test-plugin"
// and the client files at "/{staticPath...}", which every other route outranks.
void registerClientPages(platform::http::Server& server);


}  // namespace api
