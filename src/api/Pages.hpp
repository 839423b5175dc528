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

}  // namespace api
