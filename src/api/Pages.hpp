#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServer.hpp"

namespace reporters {
class Stores;
}

namespace api {

// The whole file root/dir/name, or nothing when it is missing or would
// lie outside the directory: a leading "/", a ".." segment, a NUL, or a real
// path (symlinks resolved) outside the directory's real path. Throws when the
// entry exists but cannot be read, a directory among others.
std::optional<std::string> readCachedFile(const std::string& root, std::string_view dir, std::string_view name);

// GET "/": the client's index page, from the cache directory or else the bundle.
platform::http::Response serveIndexPage(const std::string& root);

// A script string literal of `text`: the codec's JSON string with "</" written
// as "<\/" and "<!--" as "<\u0021--", so that no text can end or disturb the
// script element it is placed in.
std::string safeJsString(std::string_view text);

// The content type of a client file, chosen by the suffix of its path.
std::string_view staticContentType(std::string_view path);

// GET "/{staticPath...}": a client file from the cache directory, else the bundle.
platform::http::Response serveStaticFile(const std::string& root, std::string_view path);

// The editor page around one plugin's code; kind is "effect" or "transformation".
std::string pluginEditorPage(std::string_view kind, std::string_view code);

// The grid slot a "{n}" segment names: an optional sign and decimal digits
// whose value is 0 to 5 ("03" and "+3" are slot 3); nothing otherwise.
std::optional<int> gridSlot(std::string_view n);

// The content type of a grid slot file, chosen by the suffix of its path.
std::string_view gridContentType(std::string_view path);

// The nine page routes in table order: "/", the four plugin pages, the three
// grid routes and the client files at "/{staticPath...}", which every other
// route outranks. The cached files are those under the stores' root, the
// plugins those of the stores.
void registerClientPages(platform::http::Server& server, reporters::Stores& stores);

}  // namespace api
