#pragma once
// The one JSON codec of the system: HTTP bodies, WebSocket frames, store files
// and peer messages are all written and read here.
//
// A record declares its fields once, in order:
//
//   struct InsertLogResponse {
//       bool isSuccessful = true;
//       std::optional<InsertLogError> error;
//       static constexpr std::string_view serialName = "api.InsertLogResponse";
//       static constexpr auto fields() {
//           return std::tuple{codec::json::field("isSuccessful", &InsertLogResponse::isSuccessful),
//                             codec::json::field("error", &InsertLogResponse::error)};
//       }
//       bool operator==(const InsertLogResponse&) const = default;
//   };
//
// Enumerations are declared with Boost.Describe and written as the entry name.
// A std::array of floats is read only at its exact length.
// A std::pair is written as {"first":…,"second":…}; OrderedMap keys (strings,
// integers or enumeration entries) are written as JSON strings.
// A std::atomic (of a number or a shared pointer) is read and written as the
// value it holds: a field that is replaced whole while encoders read it.
// A sealed family is a std::variant of records that each carry
// `static constexpr std::string_view typeName`; it is written as an object whose
// first key is "type". The family names itself for error messages with
//
//   template <> inline constexpr std::string_view codec::json::familyName<Instrument> = "api.Instrument";
//
// A record that declares `static constexpr bool treeNode = true` is a node of a
// tree (its children a vector of the same record): decode() with TreeBounds
// measures the text of each tree before reading it, counts its nodes and
// levels as it reads them, and stops with TreeTooLarge at the first past a bound.
//
// An encoding can be held to a stop (AbandonEncodingOnStop): a large answer
// that nobody will take any more is given up between two values.
//
// The codec keeps no shared mutable state: any number of threads may use it at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "codec/FloatText.hpp"
#include "codec/OrderedMap.hpp"
#include "codec/Record.hpp"

namespace codec::json {

// ---- internals shared by the templates below --------------------------------

namespace detail {

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool isVector = false;
template <class T, class A>
inline constexpr bool isVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool isFloatArray = false;
template <std::size_t N>
inline constexpr bool isFloatArray<std::array<float, N>> = true;
template <class T>
inline constexpr bool isSharedPtr = false;
template <class T>
inline constexpr bool isSharedPtr<std::shared_ptr<T>> = true;
template <class T>
inline constexpr bool isAtomic = false;
template <class T>
inline constexpr bool isAtomic<std::atomic<T>> = true;
template <class T>
inline constexpr bool isOrderedMap = false;
template <class K, class V>
inline constexpr bool isOrderedMap<OrderedMap<K, V>> = true;
template <class T>
inline constexpr bool isFamily = false;
template <class... Ts>
inline constexpr bool isFamily<std::variant<Ts...>> = true;
template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                  !(std::is_unsigned_v<T> && sizeof(T) == 8);
template <class>
inline constexpr bool unsupported = false;
template <class T>
inline constexpr bool isTreeNode = requires {
    requires T::treeNode;
};

// Kind of a JSON value, told by its first character.
enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

// A value as error messages show it: its kind and, for numbers and strings,
// its text (strings unescaped).
struct Scalar {
    Kind kind;
    std::string_view text;
};

inline constexpr std::size_t maxDepth = 512;

// Reads strict JSON straight from the text, one value at a time, so that
// decoding needs no copy of the document beyond the decoded value itself.
// Syntax errors (with the offset) and nesting past maxDepth throw DecodeError.
class Cursor {
public:
    explicit Cursor(std::string_view text, const TreeBounds& bounds = {}) noexcept
        : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), bounds_(bounds) {}

    // The kind of the value at the cursor, white space skipped.
    Kind peek() {
        skipWhiteSpace();
        if (at_ == end_) syntaxError(at_, "unexpected end of input");
        switch (*at_) {
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't': return Kind::True;
            case 'f': return Kind::False;
            case 'n': return Kind::Null;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': return Kind::Number;
            default: syntaxError(at_, "expected a value");
        }
    }

    // Each of these consumes the value peek() announced.
    std::string_view number();
    // The characters; unescaped into `buffer` (and viewing it) only when the
    // string holds escapes, else a view of the text.
    std::string_view string(std::string& buffer);
    bool boolean();
    void null();
    void skipValue();
    // The value's kind and text, for an error message; a container is not read.
    Scalar describeValue(std::string& buffer);

    // Members: enterObject() at an object, then firstMember() and nextMember()
    // until one returns false (the object is closed); each true leaves the
    // cursor at the member's value. The key views the text or `buffer`.
    void enterObject() { enter(); }
    bool firstMember(std::string& buffer, std::string_view& key) { return member(&buffer, &key, true); }
    bool nextMember(std::string& buffer, std::string_view& key) { return member(&buffer, &key, false); }
    // Elements likewise: each true leaves the cursor at the element.
    void enterArray() { enter(); }
    bool firstElement();
    bool nextElement();

    // The elements of the array just entered as a quick scan counts them (at
    // most one per two characters), so that its vector is allocated once at
    // its final size. With `nested`, elements may be arrays themselves.
    std::size_t countElements(bool nested) const;

    // Reads a whole array of numbers (the cursor at its '[').
    void readFloats(std::vector<float>& out);
    void readDoubles(std::vector<double>& out);

    // The "type" key of the object at the cursor, wherever it stands (the last
    // one wins); the cursor is left where it was.
    bool findType(std::string& buffer, Scalar& type);

    // Around the reading of a tree node (the cursor at its '{'):
    // enterTreeNode() counts it and its level, and measures a root's text,
    // throwing TreeTooLarge past a bound.
    void enterTreeNode();
    void leaveTreeNode() noexcept { --treeDepth_; }

    // Only white space may follow the top-level value.
    void finish();

private:
    void skipWhiteSpace() noexcept {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    void enter();
    bool member(std::string* buffer, std::string_view* key, bool first);
    bool skipLoosely() noexcept;
    void literal(std::string_view word);
    const char* scanNumber(const char* p) const;
    std::string_view scanString(std::string* buffer);
    template <class F>
    F realHere();
    template <class F>
    void readReals(std::vector<F>& out);
    [[noreturn]] void syntaxError(const char* at, std::string_view reason) const;
    // Whether the brackets of the container at the cursor close within `limit` bytes.
    bool closesWithin(std::size_t limit) const;

    const char* begin_;
    const char* at_;
    const char* end_;
    std::size_t depth_ = 0;
    TreeBounds bounds_;
    std::size_t treeNodes_ = 0;  // of the tree being read
    std::size_t treeDepth_ = 0;
};

// Thrown inside the codec, turned into DecodeError/EncodeError with the path.
struct Failure {
    std::string message;
    std::string path;  // e.g. ".frames[3]"
};
[[noreturn]] void fail(std::string message);
[[noreturn]] void failExpected(std::string_view expected, const Scalar& found);
// Describes the value at the cursor.
[[noreturn]] void failExpectedHere(std::string_view expected, Cursor& in);
[[noreturn]] void failMissingFields(std::string_view serialName, const std::vector<std::string_view>& keys);
[[noreturn]] void failDiscriminator(std::string_view family, const Scalar* type);
[[noreturn]] void failEnumName(std::string_view name, const std::vector<std::string_view>& names);
[[noreturn]] void throwDecodeError(Failure& failure);
[[noreturn]] void throwEncodeError(Failure& failure);
void prependKey(Failure& failure, std::string_view key);
void prependIndex(Failure& failure, std::size_t index);

bool readBool(Cursor& in);
float readFloat(Cursor& in);
double readDouble(Cursor& in);
std::int64_t readInteger(Cursor& in, std::int64_t min, std::int64_t max);
std::int64_t parseMapKey(std::string_view key, std::int64_t min, std::int64_t max);
void readString(Cursor& in, std::string& out);
// An array of exactly `count` numbers; any other length fails.
void readFixedFloats(Cursor& in, float* out, std::size_t count);
// Fails unless the value at the cursor is a string; the view is of the text or `buffer`.
std::string_view readName(Cursor& in, std::string& buffer);

// Length of the well-formed UTF-8 sequence at p, or 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end);
void appendQuoted(std::string& out, std::string_view text);
void appendFiniteFloat(std::string& out, float v);
void appendFiniteDouble(std::string& out, double v);
void appendFloatArray(std::string& out, const float* values, std::size_t count);
void appendDoubleArray(std::string& out, const double* values, std::size_t count);
void appendInteger(std::string& out, std::int64_t v);

// The stop the encodings of this thread are held to, if any (AbandonEncodingOnStop).
constinit inline thread_local const std::stop_token* encodeStop = nullptr;
inline bool encodeStopAsked() { return encodeStop != nullptr && encodeStop->stop_requested(); }
// Between two values: throws EncodeAbandoned once the stop is asked for.
inline void checkEncodeStop() {
    if (encodeStopAsked()) throw EncodeAbandoned();
}

std::uint32_t hashString(std::string_view utf8);  // 31 × h + unit over its UTF-16 units
std::uint32_t hashFloat(float v);
std::uint32_t hashDouble(double v);

template <Record T>
constexpr auto fieldsOf() {
    if constexpr (isPair<T>) {
        return std::tuple{field("first", &T::first), field("second", &T::second)};
    } else {
        return T::fields();
    }
}
template <Record T>
inline constexpr std::size_t fieldCount = std::tuple_size_v<decltype(fieldsOf<T>())>;

template <Record T>
constexpr auto keysOf() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{std::get<I>(fieldsOf<T>()).key...};
    }
    (std::make_index_sequence<fieldCount<T>>{});
}

template <Record T>
constexpr bool hasKey(std::string_view key) {
    for (std::string_view k : keysOf<T>())
        if (k == key) return true;
    return false;
}

template <Record T>
constexpr bool keysDistinct() {
    constexpr auto keys = keysOf<T>();
    for (std::size_t a = 0; a < keys.size(); ++a)
        for (std::size_t b = a + 1; b < keys.size(); ++b)
            if (keys[a] == keys[b]) return false;
    return true;
}

template <Record T>
constexpr std::string_view serialNameOf() {
    if constexpr (requires { T::serialName; }) {
        return T::serialName;
    } else if constexpr (isPair<T>) {
        return "Pair";
    } else if constexpr (VariantRecord<T>) {
        return T::typeName;
    } else {
        return "record";
    }
}

template <Record T>
constexpr std::string_view simpleNameOf() {
    constexpr std::string_view name = serialNameOf<T>();
    constexpr std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

template <Record T>
constexpr void checkRecord() {
    static_assert(keysDistinct<T>(), "a record declares the same key twice");
    if constexpr (VariantRecord<T>) {
        static_assert(!hasKey<T>("type"), "a variant record must not declare a field named \"type\"");
    }
}

template <class... Ts>
constexpr void checkFamily() {
    static_assert((VariantRecord<Ts> && ...), "every alternative of a family needs typeName and fields()");
    constexpr std::array<std::string_view, sizeof...(Ts)> names{Ts::typeName...};
    static_assert(
        [&] {
            for (std::size_t a = 0; a < names.size(); ++a)
                for (std::size_t b = a + 1; b < names.size(); ++b)
                    if (names[a] == names[b]) return false;
            return true;
        }(),
        "two alternatives of a family share a typeName");
    (checkRecord<Ts>(), ...);
}

template <class... Ts>
std::string familyLabel(const std::variant<Ts...>*) {
    constexpr std::string_view declared = familyName<std::variant<Ts...>>;
    if constexpr (!declared.empty()) {
        return std::string(declared);
    } else {
        std::string label = "family [";
        bool first = true;
        ((label += first ? "" : ", ", label += Ts::typeName, first = false), ...);
        return label + "]";
    }
}

template <DescribedEnum E>
std::string_view enumName(E v) {
    std::string_view name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (d.value == v) name = d.name;
    });
    return name;
}

template <DescribedEnum E>
std::vector<std::string_view> enumNames() {
    std::vector<std::string_view> names;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) { names.push_back(d.name); });
    return names;
}

// ---- reading ------------------------------------------------------------------

template <DescribedEnum E>
E enumFromName(std::string_view name) {
    E value{};
    bool known = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (!known && name == d.name) {
            value = d.value;
            known = true;
        }
    });
    if (!known) failEnumName(name, enumNames<E>());
    return value;
}

// Values without parts of their own: an array of them can be counted by a
// quick scan before it is read.
template <class T>
inline constexpr bool isFlat = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || DescribedEnum<T>;
template <class T>
inline constexpr bool isFlat<std::optional<T>> = isFlat<T>;

template <class T>
void read(Cursor& in, T& out);

template <Record T>
void readRecord(Cursor& in, T& out) {
    checkRecord<T>();
    [[maybe_unused]] static constexpr auto fields = fieldsOf<T>();  // unused by records without fields
    constexpr std::size_t count = fieldCount<T>;
    if (in.peek() != Kind::Object) failExpectedHere("an object", in);
    if constexpr (isTreeNode<T>) in.enterTreeNode();
    in.enterObject();
    std::array<bool, count> seen{};
    std::string buffer;
    std::string_view key;
    for (bool more = in.firstMember(buffer, key); more; more = in.nextMember(buffer, key)) {
        const bool declared = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ((std::get<I>(fields).key == key && ([&] {
                         try {
                             read(in, out.*(std::get<I>(fields).member));
                         } catch (Failure& failure) {
                             prependKey(failure, key);
                             throw;
                         }
                         seen[I] = true;
                         return true;
                     }())) ||
                    ...);
        }
        (std::make_index_sequence<count>{});
        if (!declared) in.skipValue();  // unknown keys are skipped whatever they hold
    }
    const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((seen[I] || std::remove_cvref_t<decltype(std::get<I>(fields))>::hasDefault) && ...);
    }
    (std::make_index_sequence<count>{});
    if (!complete) {
        std::vector<std::string_view> missing;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((seen[I] || std::remove_cvref_t<decltype(std::get<I>(fields))>::hasDefault
                  ? void()
                  : missing.push_back(std::get<I>(fields).key)),
             ...);
        }
        (std::make_index_sequence<count>{});
        failMissingFields(serialNameOf<T>(), missing);
    }
    if constexpr (isTreeNode<T>) in.leaveTreeNode();
}

// "type" is looked up first, then the object is read from its start as the
// chosen alternative, which skips "type" as a key it does not declare.
template <class... Ts>
void readFamily(Cursor& in, std::variant<Ts...>& out) {
    checkFamily<Ts...>();
    if (in.peek() != Kind::Object) failExpectedHere("an object", in);
    std::string buffer;
    Scalar type{};
    const bool found = in.findType(buffer, type);
    if (!found || type.kind != Kind::String) failDiscriminator(familyLabel(&out), found ? &type : nullptr);
    const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((type.text == Ts::typeName && (RecordCodec<Ts>::read(in, out.template emplace<I>()), true)) || ...);
    }
    (std::index_sequence_for<Ts...>{});
    if (!known) failDiscriminator(familyLabel(&out), &type);
}

template <class T>
void readArray(Cursor& in, std::vector<T>& out) {
    if (in.peek() != Kind::Array) failExpectedHere("an array", in);
    if constexpr (std::is_same_v<T, float>) {
        in.readFloats(out);
    } else if constexpr (std::is_same_v<T, double>) {
        in.readDoubles(out);
    } else {
        in.enterArray();
        out.clear();
        if constexpr (isFlat<T>) {
            out.reserve(in.countElements(false));
        } else if constexpr (isVector<T>) {
            if constexpr (isFlat<typename T::value_type>) out.reserve(in.countElements(true));
        }
        std::size_t k = 0;
        try {
            for (bool more = in.firstElement(); more; more = in.nextElement(), ++k) read(in, out.emplace_back());
        } catch (Failure& failure) {
            prependIndex(failure, k);
            throw;
        }
    }
}

template <class K, class V>
void readMap(Cursor& in, OrderedMap<K, V>& out) {
    if (in.peek() != Kind::Object) failExpectedHere("an object", in);
    in.enterObject();
    out.clear();
    std::string buffer;
    std::string_view key;
    for (bool more = in.firstMember(buffer, key); more; more = in.nextMember(buffer, key)) {
        try {
            if constexpr (std::is_same_v<K, std::string>) {
                V value{};
                read(in, value);
                out.insertOrAssign(key, std::move(value));
            } else {
                K parsed{};
                if constexpr (DescribedEnum<K>) {
                    parsed = enumFromName<K>(key);
                } else {
                    parsed =
                        static_cast<K>(parseMapKey(key, std::numeric_limits<K>::min(), std::numeric_limits<K>::max()));
                }
                V value{};
                read(in, value);
                out.insertOrAssign(parsed, std::move(value));
            }
        } catch (Failure& failure) {
            prependKey(failure, key);
            throw;
        }
    }
}

template <class T>
void read(Cursor& in, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out = readBool(in);
    } else if constexpr (std::is_same_v<T, float>) {
        out = readFloat(in);
    } else if constexpr (std::is_same_v<T, double>) {
        out = readDouble(in);
    } else if constexpr (isInteger<T>) {
        out = static_cast<T>(readInteger(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_same_v<T, std::string>) {
        readString(in, out);
    } else if constexpr (DescribedEnum<T>) {
        std::string buffer;
        out = enumFromName<T>(readName(in, buffer));
    } else if constexpr (isOptional<T>) {
        if (in.peek() == Kind::Null) {
            in.null();
            out.reset();
        } else {
            read(in, out.emplace());
        }
    } else if constexpr (isVector<T>) {
        readArray(in, out);
    } else if constexpr (isFloatArray<T>) {
        readFixedFloats(in, out.data(), out.size());
    } else if constexpr (isSharedPtr<T>) {
        // Read in place: the value need not be movable.
        auto value = std::make_shared<std::remove_const_t<typename T::element_type>>();
        read(in, *value);
        out = std::move(value);
    } else if constexpr (isAtomic<T>) {
        typename T::value_type value{};
        read(in, value);
        out.store(std::move(value));
    } else if constexpr (isOrderedMap<T>) {
        readMap(in, out);
    } else if constexpr (isFamily<T>) {
        readFamily(in, out);
    } else if constexpr (Record<T>) {
        RecordCodec<T>::read(in, out);
    } else {
        static_assert(unsupported<T>, "codec::json cannot read this type");
    }
}

// ---- writing ------------------------------------------------------------------

template <class T>
void write(std::string& out, const T& value);

template <Record T>
void writeFields(std::string& out, const T& record, bool afterType) {
    checkRecord<T>();
    [[maybe_unused]] static constexpr auto fields = fieldsOf<T>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             if (I > 0 || afterType) out += ',';
             appendQuoted(out, std::get<I>(fields).key);
             out += ':';
             try {
                 write(out, record.*(std::get<I>(fields).member));
             } catch (Failure& failure) {
                 prependKey(failure, std::get<I>(fields).key);
                 throw;
             }
         }()),
         ...);
    }
    (std::make_index_sequence<fieldCount<T>>{});
}

template <class T>
void write(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        appendFiniteFloat(out, value);
    } else if constexpr (std::is_same_v<T, double>) {
        appendFiniteDouble(out, value);
    } else if constexpr (isInteger<T>) {
        appendInteger(out, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        appendQuoted(out, value);
    } else if constexpr (DescribedEnum<T>) {
        const std::string_view name = enumName(value);
        if (name.empty()) fail("Value " + std::to_string(static_cast<long long>(value)) + " is not a declared entry");
        appendQuoted(out, name);
    } else if constexpr (isOptional<T>) {
        if (value) {
            write(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (isVector<T>) {
        using E = typename T::value_type;
        if constexpr (std::is_same_v<E, float>) {
            appendFloatArray(out, value.data(), value.size());
        } else if constexpr (std::is_same_v<E, double>) {
            appendDoubleArray(out, value.data(), value.size());
        } else {
            out += '[';
            for (std::size_t k = 0; k < value.size(); ++k) {
                if (k > 0) out += ',';
                checkEncodeStop();
                try {
                    write(out, value[k]);
                } catch (Failure& failure) {
                    prependIndex(failure, k);
                    throw;
                }
            }
            out += ']';
        }
    } else if constexpr (isFloatArray<T>) {
        appendFloatArray(out, value.data(), value.size());
    } else if constexpr (isSharedPtr<T>) {
        if (!value) fail("A shared value is missing (null pointer)");
        write(out, *value);
    } else if constexpr (isAtomic<T>) {
        write(out, value.load());
    } else if constexpr (isOrderedMap<T>) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) out += ',';
            first = false;
            checkEncodeStop();
            if constexpr (isInteger<typename T::key_type>) {
                out += '"';
                appendInteger(out, key);
                out += '"';
            } else {
                write(out, key);  // a string, or an entry name
            }
            out += ':';
            write(out, item);
        }
        out += '}';
    } else if constexpr (isFamily<T>) {
        [&]<class... Ts>(const std::variant<Ts...>*) { checkFamily<Ts...>(); }(&value);
        std::visit(
            [&](const auto& record) {
                using R = std::remove_cvref_t<decltype(record)>;
                out += "{\"type\":";
                appendQuoted(out, R::typeName);
                RecordCodec<R>::writeFields(out, record, true);
                out += '}';
            },
            value);
    } else if constexpr (Record<T>) {
        out += '{';
        RecordCodec<T>::writeFields(out, value, false);
        out += '}';
    } else {
        static_assert(unsupported<T>, "codec::json cannot write this type");
    }
}

// ---- text form and hash ---------------------------------------------------------

template <class T>
void appendText(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        appendFloat(out, value);
    } else if constexpr (std::is_same_v<T, double>) {
        appendDouble(out, value);
    } else if constexpr (isInteger<T>) {
        appendInteger(out, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += value;
    } else if constexpr (DescribedEnum<T>) {
        const std::string_view name = enumName(value);
        if (name.empty()) {
            appendInteger(out, static_cast<std::int64_t>(value));
        } else {
            out += name;
        }
    } else if constexpr (isOptional<T> || isSharedPtr<T>) {
        if (value) {
            appendText(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (isAtomic<T>) {
        appendText(out, value.load());
    } else if constexpr (isVector<T>) {
        out += '[';
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (k > 0) out += ", ";
            appendText(out, value[k]);
        }
        out += ']';
    } else if constexpr (isOrderedMap<T>) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) out += ", ";
            first = false;
            appendText(out, key);
            out += '=';
            appendText(out, item);
        }
        out += '}';
    } else if constexpr (isFamily<T>) {
        std::visit([&](const auto& record) { appendText(out, record); }, value);
    } else if constexpr (Record<T>) {
        [[maybe_unused]] static constexpr auto fields = fieldsOf<T>();
        out += simpleNameOf<T>();
        out += '(';
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out += I > 0 ? ", " : "", out += std::get<I>(fields).key, out += '=',
              appendText(out, value.*(std::get<I>(fields).member))),
             ...);
        }
        (std::make_index_sequence<fieldCount<T>>{});
        out += ')';
    } else {
        static_assert(unsupported<T>, "codec::json has no text form for this type");
    }
}

// Arithmetic wraps at 32 bits, so that a value hashes alike on every build.
template <class T>
std::uint32_t hashValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1231u : 1237u;
    } else if constexpr (std::is_same_v<T, float>) {
        return hashFloat(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return hashDouble(value);
    } else if constexpr (isInteger<T> && sizeof(T) == 8) {
        const auto bits = static_cast<std::uint64_t>(value);
        return static_cast<std::uint32_t>(bits ^ (bits >> 32));
    } else if constexpr (isInteger<T>) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return hashString(value);
    } else if constexpr (DescribedEnum<T>) {
        return hashString(enumName(value));
    } else if constexpr (isOptional<T> || isSharedPtr<T>) {
        return value ? hashValue(*value) : 0u;
    } else if constexpr (isVector<T>) {
        std::uint32_t h = 1;
        for (const auto& item : value) h = 31 * h + hashValue(item);
        return h;
    } else if constexpr (isOrderedMap<T>) {
        std::uint32_t h = 0;
        for (const auto& [key, item] : value) h += hashValue(key) ^ hashValue(item);
        return h;
    } else if constexpr (isFamily<T>) {
        return std::visit([](const auto& record) { return hashValue(record); }, value);
    } else if constexpr (Record<T>) {
        [[maybe_unused]] static constexpr auto fields = fieldsOf<T>();
        std::uint32_t h = 0;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((h = 31 * h + hashValue(value.*(std::get<I>(fields).member))), ...);
        }
        (std::make_index_sequence<fieldCount<T>>{});
        return h;
    } else {
        static_assert(unsupported<T>, "codec::json has no hash for this type");
    }
}

}  // namespace detail

template <class T>
void RecordCodec<T>::read(detail::Cursor& in, T& out) {
    detail::readRecord(in, out);
}

template <class T>
void RecordCodec<T>::writeFields(std::string& out, const T& value, bool afterType) {
    detail::writeFields(out, value, afterType);
}

// ---- the codec ------------------------------------------------------------------

// Appends the document; on EncodeError or EncodeAbandoned `out` is left as it was.
template <class T>
void encodeTo(std::string& out, const T& value) {
    const std::size_t mark = out.size();
    try {
        detail::write(out, value);
    } catch (detail::Failure& failure) {
        out.resize(mark);
        detail::throwEncodeError(failure);
    } catch (const EncodeAbandoned&) {
        out.resize(mark);
        throw;
    }
}

// Throws EncodeError for a non-finite float or double, EncodeAbandoned when
// the stop the calling thread's encodings are held to is asked for.
template <class T>
std::string encode(const T& value) {
    std::string out;
    encodeTo(out, value);
    return out;
}

// While it lives, the encodings of the calling thread are held to `stop`:
// once it is asked for, the one under way gives up between two values of a
// list or a map, or within a long list of numbers, and throws
// EncodeAbandoned instead of finishing a text nobody will take. Guards nest;
// the innermost one holds.
class AbandonEncodingOnStop {
public:
    explicit AbandonEncodingOnStop(std::stop_token stop)
        : stop_(std::move(stop)), outer_(std::exchange(detail::encodeStop, &stop_)) {}
    ~AbandonEncodingOnStop() { detail::encodeStop = outer_; }
    AbandonEncodingOnStop(const AbandonEncodingOnStop&) = delete;
    AbandonEncodingOnStop& operator=(const AbandonEncodingOnStop&) = delete;

private:
    const std::stop_token stop_;
    const std::stop_token* const outer_;
};

// Throws DecodeError naming what was wrong and where ("at path: $.frames[3]"),
// TreeTooLarge for a tree past `bounds`.
template <class T>
T decode(std::string_view text, const TreeBounds& bounds = {}) {
    detail::Cursor in(text, bounds);
    T out{};
    try {
        detail::read(in, out);
    } catch (detail::Failure& failure) {
        detail::throwDecodeError(failure);
    }
    in.finish();
    return out;
}

// "InsertLogResponse(isSuccessful=true, error=null)"; lists as "[0.5, 1.0]",
// maps as "{60=[0.5]}", pairs as "Pair(first=1, second=2)".
template <class T>
std::string textForm(const T& record) {
    std::string out;
    detail::appendText(out, record);
    return out;
}

// h = 31 * h + hash(field) over the fields in order; null 0, true 1231,
// false 1237; the 32-bit result widened to size_t. It keys in-memory maps
// (the press counters by trigger) and is never stored or sent, so only that
// equal values hash alike matters, not the exact number; tests pin the
// numbers all the same, so that a change to them is made on purpose.
template <class T>
std::size_t hashOf(const T& record) {
    return detail::hashValue(record);
}

}  // namespace codec::json
