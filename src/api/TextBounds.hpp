#pragma once
// Bounds on the texts a request stores: names and ids end up in the live
// state tree, which every "/ws" client gets whole, so one long name would make
// every push and every client's first frame as long. Large bodies are for
// sample data, never for names. Diagrams are bounded by their nodes: a
// render's work and memory, and a stored diagram's share of the tree, grow
// with them.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/DiagramModel.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "model/Descriptions.hpp"
#include "model/TreeBuilderMacro.hpp"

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

// A list a request stores past its bound: "A step holds at most 128 notes, not 129".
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

template <class Tree>
std::size_t treeNodes(const Tree& root) {
    std::size_t count = 0;
    std::vector<const Tree*> pending{&root};
    while (!pending.empty()) {
        const Tree* node = pending.back();
        pending.pop_back();
        ++count;
        for (const Tree& child : node->children) pending.push_back(&child);
    }
    return count;
}

template <class T>
void checkDiagrams(const T& value) {
    using namespace codec::json::detail;
    if constexpr (std::is_same_v<T, model::NodeDescription> ||
                  std::is_same_v<T, model::TreeBuilderMacroNodeDescription>) {
        if (const std::size_t nodes = treeNodes(value);
            nodes > engine::StandardInstrumentConstruction::MAX_DIAGRAM_NODES)
            throw BoundExceeded(engine::StandardInstrumentConstruction::diagramTooLargeMessage(nodes));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    } else if constexpr (isOptional<T> || isSharedPtr<T>) {
        if (value) checkDiagrams(*value);
    } else if constexpr (isVector<T>) {
        if constexpr (!std::is_arithmetic_v<typename T::value_type>)
            for (const auto& element : value) checkDiagrams(element);
    } else if constexpr (isOrderedMap<T>) {
        for (const auto& entry : value) checkDiagrams(entry.second);
    } else if constexpr (isFamily<T>) {
        std::visit([](const auto& alternative) { checkDiagrams(alternative); }, value);
    } else if constexpr (codec::json::Record<T> && !isPair<T>) {
        static constexpr auto fields = T::fields();
        std::apply([&](const auto&... field) { (checkDiagrams(value.*(field.member)), ...); }, fields);
    }
}

}  // namespace detail

// Every diagram inside a request, and every macro's tree: at most
// MAX_DIAGRAM_NODES nodes each, or BoundExceeded naming the bound.
template <class Req>
void checkDiagramSizes(const Req& request) {
    detail::checkDiagrams(request);
}

// Every text inside a request record that stores them: ids up to
// STORED_ID_BYTES, every other text up to STORED_NAME_BYTES.
template <class Req>
void checkStoredTexts(const Req& request) {
    detail::checkTexts(request, false, TextPlace{});
}

}  // namespace api
