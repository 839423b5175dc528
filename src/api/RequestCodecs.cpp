// Route paths of request types, the codec of every request route read from
// the route table, and the bounds on the texts requests store.
#include <cctype>

#include "api/RequestRoutes.hpp"
#include "api/Routing.hpp"
#include "api/TextBounds.hpp"

namespace api {
namespace {

template <class Row>
RequestCodec codecOf(const Row& row) {
    using Req = typename Row::RequestType;
    // The lambda needs no capture, since Req is fixed by the row's type. It decodes the body and
    // encodes the result again, so the text it returns comes from the decoded values, not from the
    // input's own layout.
    return {row.method, routePathOf(Req::typeName), row.obtain == Obtain::JsonBody, row.body,
            [](std::string_view body) { return codec::json::encode(codec::json::decode<Req>(body, DIAGRAM_BOUNDS)); }};
}

}  // namespace

std::string routePathOf(std::string_view typeName) {
    std::string name(typeName);
    // Removes the word wherever it stands, not just at the end, 7 being its length:
    // SubmitPluginRequest ends up as /submitPlugin.
    for (std::size_t at; (at = name.find("Request")) != std::string::npos;) name.erase(at, 7);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "/" + name;
}

// Case matters: cacheId counts as an id, grid does not.
bool isIdKey(std::string_view key) { return key == "id" || key.ends_with("Id"); }

// Recurses up to the root, which has no parent and gives $, then appends one part per level on the
// way back. Index 2 under componentNames gives $.componentNames[2].
std::string TextPlace::path() const {
    if (parent == nullptr) return "$";
    // Appended piece by piece: `"." + std::string(key)` makes GCC 12 at -O3
    // warn falsely (-Wrestrict) inside libstdc++.
    std::string out = parent->path();
    if (key.empty()) {
        out.append("[").append(std::to_string(index)).append("]");
    } else {
        out.append(".").append(key);
    }
    return out;
}

// Counts bytes, not characters, and a text exactly at the bound passes. The path is built only
// once a text is refused.
void checkStoredText(std::string_view text, bool id, const TextPlace& place) {
    const std::size_t bound = id ? STORED_ID_BYTES : STORED_NAME_BYTES;
    if (text.size() <= bound) return;
    throw TextTooLong(std::string(id ? "An id" : "A stored text") + " holds at most " + std::to_string(bound) +
                      " bytes, not " + std::to_string(text.size()) + " (at " + place.path() + ")");
}

std::string diagramBoundMessage(const codec::json::TreeTooLarge& tooLarge) {
    const std::string limit = std::to_string(tooLarge.limit);
    switch (tooLarge.bound) {
        case codec::json::TreeTooLarge::Bound::Nodes:
            return "A diagram may have at most " + limit + " nodes; this one has more";
        case codec::json::TreeTooLarge::Bound::Depth:
            return "A diagram may have at most " + limit + " levels; this one has more";
        case codec::json::TreeTooLarge::Bound::Bytes: break;
    }
    return "A diagram's JSON may take at most " + limit + " bytes; this one takes more";
}

void checkListLength(std::string_view what, std::string_view entries, std::size_t size, std::size_t bound) {
    if (size <= bound) return;
    throw ListTooLong(std::string(what) + " holds at most " + std::to_string(bound) + " " + std::string(entries) +
                      ", not " + std::to_string(size));
}

// Codecs come in table order. StartInputLearnRequest and StopInputLearnRequest each have a POST
// and a GET row, so their paths occur twice and the method tells the two apart.
std::vector<RequestCodec> requestCodecs() {
    return std::apply([](const auto&... row) { return std::vector<RequestCodec>{codecOf(row)...}; }, requestRoutes);
}

}  // namespace api
