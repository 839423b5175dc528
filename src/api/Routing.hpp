#pragma once
// The route table and the one template that serves every request route.
#include <string>
#include <string_view>

#include "platform/http/HttpServer.hpp"

namespace api {

// What content negotiation the server application has installed.
struct ContentConverters {
    bool json = false;
};

// The server application being set up by `module`.
struct Application {
    platform::http::Server& server;
    ContentConverters converters{};
};

// "InsertLogRequest" -> "/insertLog": every "Request" removed, first letter lowered.
std::string routePathOf(std::string_view typeName);

void configureSerialization(Application& app);
void configureRouting(Application& app);
void configureWebSockets(Application& app);

// Body text of a JSON request route, by its Content-Type: throws HttpError 500
// when the request is not declared application/json (or no converter is
// installed) and 400 when the header cannot be parsed.
std::string jsonBodyText(const platform::http::Request& request, const ContentConverters& converters);

}  // namespace api
