#pragma once
// The route table and the one template that serves every request route.
#include <string>
#include <string_view>
#include <vector>

#include "api/TextBounds.hpp"
#include "codec/Json.hpp"
#include "platform/http/HttpServer.hpp"

namespace api {

class SideEffectCreator;
class SocketManager;

// What content negotiation the server application has installed.
struct ContentConverters {
    bool json = false;
};

// The server application being set up by the engine.
struct Application {
    platform::http::Server& server;
    ContentConverters converters{};
};

// "InsertLogRequest" -> "/insertLog": every "Request" removed, first letter lowered.
std::string routePathOf(std::string_view typeName);

// One request route of the table with its request type's codec: `roundTrip`
// decodes a body as the route does (codec::json::DecodeError when it cannot) and
// encodes the request again.
struct RequestCodec {
    platform::http::Method method;
    std::string path;
    bool readsBody;
    platform::http::BodySize bodySize;
    std::string (*roundTrip)(std::string_view body);
};
std::vector<RequestCodec> requestCodecs();

void configureSerialization(Application& app);
// Every route carries its request out through `operations`.
void configureRouting(Application& app, SideEffectCreator& operations);
// The channels of `hub`.
void configureWebSockets(Application& app, SocketManager& hub);

// Body text of a JSON request route, by its Content-Type: the body itself
// when it is UTF-8, else `converted` filled from it. Throws HttpError 500 when
// the request is not declared application/json (or no converter is installed)
// and 400 when the header cannot be parsed or names a charset it cannot read.
std::string_view jsonBodyText(const platform::http::Request& request, const ContentConverters& converters,
                              std::string& converted);

// The request record a JSON request route carries; HttpError 400 when the body
// does not decode into it, BoundExceeded for a diagram past its bounds.
template <class Req>
Req decodeJsonBody(const platform::http::Request& request, const ContentConverters& converters) {
    std::string converted;
    const std::string_view text = jsonBodyText(request, converters, converted);
    try {
        return decodeWithinDiagramBounds<Req>(text);
    } catch (const codec::json::DecodeError&) {
        throw platform::http::HttpError(400);
    }
}

}  // namespace api
