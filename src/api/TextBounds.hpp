#pragma once
// Bounds on the texts a request stores: names and ids end up in the live
// state tree, which every "/ws" client gets whole, so one long name would make
// every push and every client's first frame as long. Large bodies are for
// sample data, never for names. Diagrams are bounded by their nodes and
// levels: a render's work, memory and stack, decoding's memory and a stored
// diagram's share of the tree grow with them.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "model/Descriptions.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "platform/http/HttpServer.hpp"

namespace api {

// The longest name (or any other stored text) a request may store, in bytes.
inline constexpr std::size_t STORED_NAME_BYTES = 1024;
// The longest id: that of a file name, as cache ids are checked.
inline constexpr std::size_t STORED_ID_BYTES = 255;

// A request refused with the message (400) before anything is stored or
// rendered.
struct RequestRefused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A request past one of its bounds.
struct BoundExceeded : RequestRefused {
    using RequestRefused::RequestRefused;
};

// A stored text over its bound.
struct TextTooLong : BoundExceeded {
    using BoundExceeded::BoundExceeded;
};

// A list a request stores past its bound: "A step holds at most 1024 notes, not 1025".
struct ListTooLong : BoundExceeded {
    using BoundExceeded::BoundExceeded;
};

// The longest list of names or values a plugin's probe may give.
inline constexpr std::size_t PROBED_LIST_ENTRIES = 256;

// Throws ListTooLong when `size` passes `bound`; `what` names the holder and
// `entries` what it holds.
void checkListLength(std::string_view what, std::string_view entries, std::size_t size, std::size_t bound);

// Ids are the fields "id" and "...Id", and the keys of maps.
bool isIdKey(std::string_view key);

// Where a text sits in the request, built into a path ("$.diagram.name")
// only when a text is refused.
struct TextPlace {
    const TextPlace* parent = nullptr;
    std::string_view key;   // a field's key, else
    std::size_t index = 0;  // an element's index
    std::string path() const;
};

// Throws TextTooLong for a text over its bound.
void checkStoredText(std::string_view text, bool id, const TextPlace& place);

namespace detail {

template <class T>
void checkTexts(const T& value, bool id, const TextPlace& place) {
    using namespace codec::json::detail;
    if constexpr (std::is_same_v<T, std::string>) {
        checkStoredText(value, id, place);
    } else if constexpr (isOptional<T> || isSharedPtr<T>) {
        if (value) checkTexts(*value, id, place);
    } else if constexpr (isVector<T>) {
        if constexpr (!std::is_arithmetic_v<typename T::value_type>)
            for (std::size_t k = 0; k < value.size(); ++k) checkTexts(value[k], id, TextPlace{&place, {}, k});
    } else if constexpr (isOrderedMap<T>) {
        std::size_t k = 0;
        for (const auto& [key, element] : value) {
            const TextPlace entry{&place, {}, k++};
            if constexpr (std::is_same_v<typename T::key_type, std::string>) checkStoredText(key, true, entry);
            checkTexts(element, false, entry);
        }
    } else if constexpr (isFamily<T>) {
        std::visit([&](const auto& alternative) { checkTexts(alternative, id, place); }, value);
    } else if constexpr (codec::json::Record<T> && !isPair<T>) {
        static constexpr auto fields = T::fields();
        std::apply(
            [&](const auto&... field) {
                (checkTexts(value.*(field.member), isIdKey(field.key), TextPlace{&place, field.key}), ...);
            },
            fields);
    }
}

}  // namespace detail

// Every diagram a request or a peer's answer brings, and every macro's tree:
// held to these while it is decoded, so that a larger one is refused having
// cost no more than the nodes up to the bound. Its text takes at most what a
// body of the diagram routes may, also where a route takes larger bodies
// (for samples): its lists and texts cost no more to decode there.
inline constexpr codec::json::TreeBounds DIAGRAM_BOUNDS{
    engine::StandardInstrumentConstruction::MAX_DIAGRAM_NODES,
    static_cast<std::size_t>(engine::StandardInstrumentConstruction::MAX_DIAGRAM_DEPTH),
    platform::http::ServerOptions{}.mediumBodyLimit};

// Why a diagram past one of DIAGRAM_BOUNDS is refused.
std::string diagramBoundMessage(const codec::json::TreeTooLarge& tooLarge);

// The record `text` holds, its diagrams within DIAGRAM_BOUNDS: BoundExceeded
// naming the bound past them, codec::json::DecodeError for any other fault.
template <class T>
T decodeWithinDiagramBounds(std::string_view text) {
    try {
        return codec::json::decode<T>(text, DIAGRAM_BOUNDS);
    } catch (const codec::json::TreeTooLarge& tooLarge) {
        throw BoundExceeded(diagramBoundMessage(tooLarge));
    }
}

// Every text inside a request record that stores them: ids up to
// STORED_ID_BYTES, every other text up to STORED_NAME_BYTES.
template <class Req>
void checkStoredTexts(const Req& request) {
    detail::checkTexts(request, false, TextPlace{});
}

}  // namespace api
