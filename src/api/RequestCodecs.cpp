// Route paths of request types, and the codec of every request route read
// from the route table.
#include <cctype>

#include "api/RequestRoutes.hpp"
#include "api/Routing.hpp"

namespace api {
namespace {

template <class Row>
RequestCodec codecOf(const Row& row) {
    using Req = typename Row::RequestType;
    return {row.method, routePathOf(Req::typeName), row.obtain == Obtain::JsonBody, row.body,
            [](std::string_view body) { return json::encode(json::decode<Req>(body)); }};
}

}  // namespace

std::string routePathOf(std::string_view typeName) {
    std::string name(typeName);
    for (std::size_t at; (at = name.find("Request")) != std::string::npos;) name.erase(at, 7);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "/" + name;
}

std::vector<RequestCodec> requestCodecs() {
    return std::apply([](const auto&... row) { return std::vector<RequestCodec>{codecOf(row)...}; }, requestRoutes);
}

}  // namespace api
