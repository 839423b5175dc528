#pragma once
// The shape every API operation shares: a request record naming its route and
// response type, and a response envelope ("isSuccessful" first, "error" last).
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "api/SharedModels/Json.hpp"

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

// ---- InsertLog ---------------------------------------------------------------

BOOST_DEFINE_ENUM_CLASS(InsertLogError, SERVER_WRITE_ERROR, IO_FAULT_CLIENT)

struct InsertLogResponse {
    bool isSuccessful = true;
    std::optional<InsertLogError> error;

    static constexpr std::string_view serialName = "api.InsertLogResponse";
    static constexpr auto fields() {
        return std::tuple{json::field("isSuccessful", &InsertLogResponse::isSuccessful),
                          json::field("error", &InsertLogResponse::error)};
    }
    bool operator==(const InsertLogResponse&) const = default;
};

struct InsertLogRequest {
    using ResponseType = InsertLogResponse;
    std::string message;

    static constexpr std::string_view typeName = "InsertLogRequest";
    static constexpr std::string_view serialName = "api.InsertLogRequest";
    static constexpr auto fields() { return std::tuple{json::field("message", &InsertLogRequest::message)}; }
    bool operator==(const InsertLogRequest&) const = default;
};

}  // namespace api
