#pragma once
// Record declarations of the one JSON codec (codec/Json.hpp reads and writes
// them): a record lists its fields once, in order; see Json.hpp for the forms.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>

namespace codec::json {

struct DecodeError : std::runtime_error {
    using runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
    using runtime_error::runtime_error;
};
// An encoding given up because the stop it was held to was asked for
// (AbandonEncodingOnStop in Json.hpp).
struct EncodeAbandoned : std::runtime_error {
    EncodeAbandoned();
};

// Bounds on the trees a document holds, held while it is decoded: a record
// that declares `static constexpr bool treeNode = true` is a node, and one
// not inside another node starts a tree of its own.
struct TreeBounds {
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    std::size_t nodes = unbounded;  // of one tree
    std::size_t depth = unbounded;  // levels of one tree, its root the first
    std::size_t bytes = unbounded;  // of one tree's text: what else it holds (lists, texts) is bounded by it
};

// A tree past one of its bounds. Decoding gives up at the first node past it
// (at the root for its text), so that no more of the tree is read than the
// bound allows.
struct TreeTooLarge : DecodeError {
    enum class Bound : std::uint8_t { Nodes, Depth, Bytes };
    TreeTooLarge(Bound bound, std::size_t limit);
    Bound bound;
    std::size_t limit;
};

// ---- declaring records ---------------------------------------------------------

template <class C, class M, bool Defaulted>
struct Field {
    using Owner = C;
    using Type = M;
    static constexpr bool hasDefault = Defaulted;
    std::string_view key;
    M C::*member;
};

// Required on input (even when nullable).
template <class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
    return Field<C, M, false>{key, member};
}

// A missing key leaves the value of C{}.member.
template <class C, class M>
constexpr auto fieldWithDefault(std::string_view key, M C::*member) {
    return Field<C, M, true>{key, member};
}

namespace detail {
template <class T>
inline constexpr bool isPair = false;
template <class A, class B>
inline constexpr bool isPair<std::pair<A, B>> = true;
}  // namespace detail

// A pair counts as a record with the fields first and second.
template <class T>
concept Record = requires {
    T::fields();
}
|| detail::isPair<T>;

template <class T>
concept VariantRecord = Record<T> && requires {
    { T::typeName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

namespace detail {
class Cursor;
}  // namespace detail

// The reading and writing of one record as functions of their own. A record
// read or written in many source files declares them compiled once, after its
// declaration (at global scope):
//
//   extern template struct codec::json::RecordCodec<model::Step>;
//
// and one source file of its layer instantiates them:
//
//   template struct codec::json::RecordCodec<model::Step>;
//
// Other source files then call those instead of instantiating the record's
// fields again; records without the declaration are instantiated where used.
template <class T>
struct RecordCodec {
    static void read(detail::Cursor& in, T& out);
    // `afterType`: the object already holds "type" (a family's alternative).
    static void writeFields(std::string& out, const T& value, bool afterType);
};

// The name of a sealed family in error messages; specialise per family.
// Left empty, messages list the family's type names instead.
template <class V>
inline constexpr std::string_view familyName = {};

}  // namespace codec::json
