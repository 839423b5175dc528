#pragma once
// How a request route is served: the one template every row of the table goes
// through. The table is served in parts, each compiled in a file of its own
// (SequenceRoutes.cpp, PluginAndControlRoutes.cpp, MixRoutes.cpp,
// VoiceRoutes.cpp), in table order from configureRouting.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/AddressShare.hpp"
#include "api/RequestRoutes.hpp"
#include "api/Routing.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/TextBounds.hpp"
#include "codec/Json.hpp"
#include "platform/PluginClient.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/JsonStore.hpp"

namespace api::detail {

template <class Req, class Tuple, std::size_t I = 0>
constexpr auto operationOf() {
    using Row = std::tuple_element_t<I, Tuple>;
    if constexpr (std::is_same_v<typename Row::RequestType, Req>)
        return Row::operation;
    else
        return operationOf<Req, Tuple, I + 1>();
}

// Runs the one operation that belongs to the request's type.
template <class Req>
typename Req::ResponseType dispatchRequest(SideEffectCreator& creator, const Req& request) {
    constexpr auto operation = operationOf<Req, std::remove_const_t<decltype(requestRoutes)>>();
    if constexpr (std::is_invocable_v<decltype(operation), SideEffectCreator&, const Req&>)
        return (creator.*operation)(request);
    else
        return (creator.*operation)();
}

// Runs what carries out a row's request: its executor operation, or the
// route's own work.
template <class Row>
auto carryOut(SideEffectCreator& creator, const platform::http::Request& http,
              const typename Row::RequestType& request) {
    if constexpr (std::is_member_function_pointer_v<decltype(Row::operation)>)
        return dispatchRequest(creator, request);
    else
        return Row::operation(creator, http, request);
}

template <class Row>
void serveRequestRoute(Application& app, SideEffectCreator& creator, const Row& row) {
    using Req = typename Row::RequestType;
    const ContentConverters converters = app.converters;
    const Obtain obtain = row.obtain;
    const auto admits = row.admits;
    platform::http::Admit share;
    if constexpr (submitsPlugin<Req>)
        share = [](const platform::http::Request& http) { return pluginSubmissionShare().admit(http); };
    app.server.route(
        row.method, routePathOf(Req::typeName),
        [&creator, converters, obtain, admits](const platform::http::Request& http) {
            if (admits && !admits(http)) return platform::http::Response::empty(403);
            // Plugin calls the request makes take their turns at the plugin host as its caller's.
            const platform::PluginClientScope plugins(callerHost(http));
            try {
                const Req request = obtain == Obtain::JsonBody ? decodeJsonBody<Req>(http, converters) : Req{};
                if constexpr (storesTexts<Req>) checkStoredTexts(request);
                const typename Req::ResponseType response = carryOut<Row>(creator, http, request);
                // An answer of hundreds of MB (a long preview's wave table) can take seconds to
                // encode: one the server's stop has abandoned is not finished.
                const codec::json::AbandonEncodingOnStop abandoned(http.abandoned);
                return platform::http::Response::text(codec::json::encode(response));
            } catch (const RequestRefused& e) {
                return platform::http::Response::text(e.what(), 400);  // nothing stored
            } catch (const reporters::ChangeNotKept& e) {
                // A store that cannot save: never answered as kept.
                return platform::http::Response::text(e.what(), 500);
            }
        },
        row.body, row.work, std::move(share));
}

// The index of the first row whose request type is Req; the number of rows for void.
template <class Req>
constexpr std::size_t rowOf() {
    using Rows = std::remove_const_t<decltype(requestRoutes)>;
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = sizeof...(I);
        ((found == sizeof...(I) && std::is_same_v<typename std::tuple_element_t<I, Rows>::RequestType, Req>
              ? void(found = I)
              : void()),
         ...);
        return found;
    }
    (std::make_index_sequence<std::tuple_size_v<Rows>>{});
}

// Serves the rows from the first of request type First up to the first of
// type End (to the end of the table for void), in table order.
template <class First, class End = void>
void serveRequestRoutes(Application& app, SideEffectCreator& creator) {
    constexpr std::size_t begin = rowOf<First>();
    constexpr std::size_t end = rowOf<End>();
    static_assert(begin < end, "a part of the table ends before it begins");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (serveRequestRoute(app, creator, std::get<begin + I>(requestRoutes)), ...);
    }
    (std::make_index_sequence<end - begin>{});
}

// The parts of the table, in its order; each ends where the next begins.
void serveSequenceRoutes(Application& app, SideEffectCreator& creator);
void servePluginAndControlRoutes(Application& app, SideEffectCreator& creator);
void serveMixRoutes(Application& app, SideEffectCreator& creator);
void serveVoiceRoutes(Application& app, SideEffectCreator& creator);

}  // namespace api::detail
