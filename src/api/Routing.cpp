/*
 * Turns a request's Content-Type and body into JSON text for decoding, and wires pages, request
 * routes and web sockets onto the server. For a body, control runs from the media type check
 * through the parameter parser to the choice of charset, and a header that fails one step never
 * reaches the next. The setup functions work on one shared Application: serialization sets its
 * JSON flag, without which body reading refuses a request, and routing registers on its server. A
 * peer subscription takes a path of its own, from the caller's address to a URL handed to the
 * control mapping store.
 */
#include "api/Routing.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/Pages.hpp"
#include "api/RequestRouteServing.hpp"
#include "api/RequestRoutes.hpp"
#include "api/SharedModels/OperationMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "api/TextBounds.hpp"
#include "api/Uploads.hpp"
#include "codec/Json.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "platform/Charset.hpp"
#include "platform/VantroLog.hpp"
#include "platform/http/RequestGuard.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/Stores.hpp"

namespace api {
namespace {

using platform::http::HttpError;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The parameters after a media type (`rest` starts at its first ';'), each
// name lower-cased and each value unquoted; nullopt when one is not a token,
// '=', then a token or a quoted string. Empty ones (";;", a trailing ';') are
// passed over, as some clients send them; a ';' inside quotes is part of the value.
std::optional<std::vector<std::pair<std::string, std::string>>> mediaTypeParameters(std::string_view rest) {
    // Both lambdas consume `rest` from the front, so the loop below only ever looks at its first
    // character.
    const auto skipSpace = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    const auto takeToken = [&] {
        std::size_t n = 0;
        while (n < rest.size() && isTokenChar(rest[n])) ++n;
        const std::string_view token = rest.substr(0, n);
        rest.remove_prefix(n);
        return token;
    };
    std::vector<std::pair<std::string, std::string>> parameters;
    // Each pass must begin at a ';'. For `; Charset="utf-8"` it drops the ';', reads the name,
    // steps over '=' and the opening quote, and stores the pair charset and utf-8.
    for (skipSpace(); !rest.empty(); skipSpace()) {
        if (rest.front() != ';') return std::nullopt;
        rest.remove_prefix(1);
        skipSpace();
        // The ';' is left in place here, so the next pass consumes it as its own separator.
        if (rest.empty() || rest.front() == ';') continue;
        const std::string_view name = takeToken();
        skipSpace();
        if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
        rest.remove_prefix(1);
        skipSpace();
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            for (;;) {
                if (rest.empty()) return std::nullopt;  // no closing quote
                char c = rest.front();
                rest.remove_prefix(1);
                if (c == '"') break;
                // A backslash makes the next character literal, so \" adds a quote to the value
                // instead of ending it.
                if (c == '\\') {
                    if (rest.empty()) return std::nullopt;
                    c = rest.front();
                    rest.remove_prefix(1);
                }
                value += c;
            }
        } else {
            value = takeToken();
            // An unquoted value must have at least one character, while the quoted branch accepts
            // "" as an empty value.
            if (value.empty()) return std::nullopt;
        }
        parameters.emplace_back(lower(name), std::move(value));
    }
    return parameters;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }
}  // namespace

// The caller becomes this instance's master.
SubscribeToPeerHostResponse subscribeToPeerHost(SideEffectCreator& operations, const platform::http::Request& http,
                                                const SubscribeToPeerHostRequest&) {
    const std::string host = callerHost(http);
    // An IPv6 host is bracketed, so that the address stays a URL.
    const std::string hostText = host.find(':') == std::string::npos ? host : "[" + host + "]";
    const std::string master = "http://" + hostText + ":8080";
    platform::vantroLog("PEER", "subscribeToPeerHost received, hostAddress=" + master);
    operations.stores.controlMapping.startPeerHostSubscription(master);
    return SubscribeToPeerHostResponse{};
}

std::string_view jsonBodyText(const platform::http::Request& request, const ContentConverters& converters,
                              std::string& converted) {
    const auto header = request.header("Content-Type");
    if (!header) throw HttpError(500);
    std::string_view value = *header;
    const auto semicolon = value.find(';');
    // With no ';' the position is npos, and substr then takes the whole header.
    const std::string_view mediaType = trim(value.substr(0, semicolon));
    const auto slash = mediaType.find('/');
    // The split is at the first '/', and '/' is not a token character, so a/b/c fails on its
    // second half and gets 400.
    if (slash == std::string_view::npos || !isToken(mediaType.substr(0, slash)) ||
        !isToken(mediaType.substr(slash + 1)))
        throw HttpError(400);
    // This comes after the syntax check, so a malformed type gets 400 and a well-formed one other
    // than JSON gets 500.
    if (lower(mediaType) != "application/json" || !converters.json) throw HttpError(500);

    std::string charset = "utf-8";
    if (semicolon != std::string_view::npos) {
        const auto parameters = mediaTypeParameters(value.substr(semicolon));
        if (!parameters) throw HttpError(400);
        // The loop does not stop at a match, so the last charset wins when several are given.
        for (const auto& [name, parameter] : *parameters)
            if (name == "charset") charset = lower(parameter);
    }
    // The body is the one copy of a large request: it is handed on, never copied.
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return request.body;
    if (charset == "iso-8859-1" || charset == "latin1") {
        // The returned view points into `converted`, so the caller has to keep that string alive
        // while it reads the text.
        converted = *platform::toUtf8(request.body, "ISO-8859-1");
        return converted;
    }
    throw HttpError(400);  // a charset we cannot read
}

// Until this has run, jsonBodyText answers 500 even to a well-formed application/json request.
void configureSerialization(Application& app) {
    // application/json is the one negotiated content type; it decodes with codec::json.
    app.converters.json = true;
}

void configureRouting(Application& app, SideEffectCreator& operations) {
    // The pages are given only the stores, while the route groups below get the whole `operations`
    // object to act through.
    registerClientPages(app.server, operations.stores);
    makeSpecialRoutes(app.server, operations);
    detail::serveSequenceRoutes(app, operations);
    detail::servePluginAndControlRoutes(app, operations);
    detail::serveMixRoutes(app, operations);
    detail::serveVoiceRoutes(app, operations);
}

void configureWebSockets(Application& app, SocketManager& hub) { registerSocketChannels(app.server, hub); }

}  // namespace api
