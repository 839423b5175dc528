#pragma once
// The shape every API operation shares: a request record naming its route and
// response type, and a response envelope ("isSuccessful" first, "error" last).
#include <algorithm>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "codec/Json.hpp"

namespace api {

// A response record: "isSuccessful" first, its payload, then "error".
template <class T>
concept Response = requires(const T& r) {
    { r.isSuccessful } -> std::convertible_to<bool>;
    { T::serialName } -> std::convertible_to<std::string_view>;
};

// A request record: named by `typeName` (its route derives from it) and tied to
// its response type at compile time.
template <class T>
concept Request = requires {
    { T::typeName } -> std::convertible_to<std::string_view>;
    { T::serialName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept ExpectsResponse = Request<T> && Response<typename T::ResponseType>;

// A type's serial name as a template argument.
template <std::size_t N>
struct SerialName {
    char text[N];
    constexpr SerialName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The response of an operation without payload: {"isSuccessful":...,"error":...}.
// "error" is required on input unless the operation lets it default to null.
template <class Error, SerialName Name, bool ErrorDefaultsToNull = false>
struct EmptyResponse {
    bool isSuccessful = true;
    std::optional<Error> error;

    static constexpr std::string_view serialName = Name.view();
    static constexpr auto fields() {
        if constexpr (ErrorDefaultsToNull)
            return std::tuple{codec::json::field("isSuccessful", &EmptyResponse::isSuccessful),
                              codec::json::fieldWithDefault("error", &EmptyResponse::error)};
        else
            return std::tuple{codec::json::field("isSuccessful", &EmptyResponse::isSuccessful),
                              codec::json::field("error", &EmptyResponse::error)};
    }
    bool operator==(const EmptyResponse&) const = default;
};

// ---- InsertLog ---------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(InsertLogError, SERVER_WRITE_ERROR, IO_FAULT_CLIENT)
using InsertLogResponse = EmptyResponse<InsertLogError, "api.InsertLogResponse">;

struct InsertLogRequest {
    using ResponseType = InsertLogResponse;
    std::string message;

    static constexpr std::string_view typeName = "InsertLogRequest";
    static constexpr std::string_view serialName = "api.InsertLogRequest";
    static constexpr auto fields() { return std::tuple{codec::json::field("message", &InsertLogRequest::message)}; }
    bool operator==(const InsertLogRequest&) const = default;
};

}  // namespace api
