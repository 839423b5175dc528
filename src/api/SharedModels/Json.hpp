/*
 * Turns C++ values into JSON and back, and into a debug text and a 32-bit hash, with one
 * compile-time walk over the field lists that records declare. Decoding first parses the whole
 * text into a flat token array, then read picks a branch by the target type and recurses by token
 * index, stepping over a finished value through its end index. Encoding, text form and hash
 * recurse over the value in the same way. Problems travel inside the codec as Failure, gaining
 * path parts as they unwind, until encodeTo or decode turns them into a public error. OrderedMap
 * serves as the map type for all of these walks.
 */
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
//           return std::tuple{api::json::field("isSuccessful", &InsertLogResponse::isSuccessful),
//                             api::json::field("error", &InsertLogResponse::error)};
//       }
//       bool operator==(const InsertLogResponse&) const = default;
//   };
//
// Enumerations are declared with Boost.Describe and written as the entry name.
// A sealed family is a std::variant of records that each carry
// `static constexpr std::string_view typeName`; it is written as an object whose
// first key is "type". The family names itself for error messages with
//
//   template <> inline constexpr std::string_view api::json::familyName<Instrument> = "api.Instrument";
//
// The codec keeps no shared mutable state: any number of threads may use it at once.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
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

#include "api/SharedModels/FloatText.hpp"

namespace api::json {

// Raised for bad input text: by ParsedDocument for a syntax error, and by decode when a
// well-formed document does not fit the requested type.
struct DecodeError : std::runtime_error {
    using runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
    using runtime_error::runtime_error;
};

// ---- declaring records ---------------------------------------------------------

template <class C, class M, bool Defaulted>
struct Field {
    using Owner = C;
    using Type = M;
    // Part of the type and not of the value, so readRecord can test it in a fold without looking
    // at the field object.
    static constexpr bool hasDefault = Defaulted;
    // Only a view: the characters must outlive every use of the field list, which a string literal
    // does.
    std::string_view key;
    M C::*member;
};

// Required on input (even when nullable).
template <class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
    // The false flag makes readRecord report the key when it is absent. A null value still counts
    // as present, so a std::optional member declared this way needs its key but accepts null.
    return Field<C, M, false>{key, member};
}

// A missing key leaves the value of C{}.member.
template <class C, class M>
constexpr auto fieldWithDefault(std::string_view key, M C::*member) {
    // Differs from field only in the flag. Nothing is assigned when the key is absent, so the
    // default is whatever the member initialiser of the freshly made record put there.
    return Field<C, M, true>{key, member};
}

// Checks only that fields() can be called with no object. Whether its keys are distinct is checked
// later by checkRecord, when the record is first read or written.
template <class T>
concept Record = requires { T::fields(); };

// A variant record is also a plain record: read or written on its own, outside a std::variant, it
// takes the Record branch and carries no "type" key.
template <class T>
concept VariantRecord = Record<T> && requires {
    { T::typeName } -> std::convertible_to<std::string_view>;
};

// An enum without a Boost.Describe declaration fails this test, is no integer by std::is_integral
// either, and so ends in the unsupported static_assert of read, write, appendText and hashValue.
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

// The name of a sealed family in error messages; specialise per family.
// Left empty, messages list the family's type names instead.
template <class V>
inline constexpr std::string_view familyName = {};

// ---- insertion-ordered map -----------------------------------------------------

// Keeps entries in insertion order (store maps are written that way, never
// sorted). Small maps are scanned; larger ones carry an open-addressing index of
// entry positions, so bulk inserts stay linear. Equality is map equality: the
// same keys with equal values, whatever their order.
template <class K, class V>
class OrderedMap {
    // Keys are limited to what the JSON side can handle: strings are written as they are, the two
    // integer types become quoted digits and come back through parseMapKey. KeyArg makes string
    // lookups take a string_view, so no std::string is built just to search.
    static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, std::int32_t> ||
                      std::is_same_v<K, std::int64_t>,
                  "OrderedMap keys are std::string, int32_t or int64_t");

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using KeyArg = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    // A key repeated in the list keeps the position of its first appearance and takes the value of
    // its last, as with any other insertOrAssign.
    OrderedMap(std::initializer_list<value_type> items) {
        reserve(items.size());
        for (const auto& [key, value] : items) insertOrAssign(key, value);
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Iteration is read-only so that a key cannot be changed behind the index. Values can be
    // changed through find, at or the reference that insertOrAssign returns.
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    // The pointer leads into the entry vector, so a later insert that reallocates, or an erase,
    // can leave it dangling. Copy the value or look it up again after changing the map.
    const V* find(KeyArg key) const {
        const std::size_t k = indexOf(key);
        return k == npos ? nullptr : &entries_[k].second;
    }
    V* find(KeyArg key) {
        const std::size_t k = indexOf(key);
        return k == npos ? nullptr : &entries_[k].second;
    }
    bool contains(KeyArg key) const { return indexOf(key) != npos; }
    const V& at(KeyArg key) const {
        if (const V* value = find(key)) return *value;
        throw std::out_of_range("OrderedMap::at: no such key");
    }
    V& at(KeyArg key) {
        if (V* value = find(key)) return *value;
        throw std::out_of_range("OrderedMap::at: no such key");
    }

    // An existing key keeps its position.
    template <class KK, class VV>
        requires std::is_convertible_v<KK&&, KeyArg>
    V& insertOrAssign(KK&& key, VV&& value) {
        // The lookup sees the key before it is forwarded, because forwarding may move the string
        // away. The same order lets the value be moved once, into the old entry or into the new
        // one.
        if (V* existing = find(KeyArg(key))) {
            *existing = std::forward<VV>(value);
            return *existing;
        }
        // K is constructed explicitly because std::string does not convert implicitly from
        // string_view, which is what readMap passes in.
        entries_.emplace_back(K(std::forward<KK>(key)), std::forward<VV>(value));
        // Must follow the append: indexLast works on the last entry and sizes the index by the new
        // count.
        indexLast();
        return entries_.back().second;
    }

    bool erase(KeyArg key) {
        const std::size_t k = indexOf(key);
        if (k == npos) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(k));
        // Removing an entry shifts all later ones down by one, so their stored positions would be
        // wrong. The full rebuild makes erase linear in the map size, and drops the index again
        // once eight or fewer entries remain.
        rebuildIndex();
        return true;
    }

    void clear() noexcept {
        entries_.clear();
        // Both vectors have to be emptied together. An index left behind would send indexOf to
        // positions that no longer exist.
        slots_.clear();
    }
    // Makes room for entries only; the index still grows step by step as entries arrive.
    void reserve(std::size_t n) { entries_.reserve(n); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        // With equal sizes and unique keys on both sides, finding every key of a in b is enough,
        // as b then has no room for an extra key.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a) {
            const V* other = b.find(key);
            if (other == nullptr || !(*other == value)) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Up to eight entries slots_ stays empty and lookups compare keys one by one; the ninth insert
    // builds the index.
    static constexpr std::size_t scanLimit = 8;

    static std::size_t hashKey(KeyArg key) {
        if constexpr (std::is_same_v<K, std::string>) {
            return std::hash<std::string_view>{}(key);
        } else {
            // The product's low bits depend only on the key's low bits, and the mask uses just
            // those. Keys that are multiples of 64 would all start at slot 0 of a 64-slot table,
            // so the xor folds high bits down to spread them.
            std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    }

    std::size_t indexOf(KeyArg key) const {
        // An empty slots_ is the sign for a small map, so the index must exist whenever there are
        // more than scanLimit entries and must be absent or complete otherwise.
        if (slots_.empty()) {
            for (std::size_t k = 0; k < entries_.size(); ++k)
                if (entries_[k].first == key) return k;
            return npos;
        }
        // The slot count is a power of two, so the mask stands in for a modulo and also wraps the
        // probe from the last slot to the first.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = hashKey(key) & mask;; s = (s + 1) & mask) {
            const std::uint32_t slot = slots_[s];
            // A free slot proves that the key is absent, since place would have used it. This
            // holds because erase rebuilds the table and leaves no gaps in a probe chain. At least
            // half the slots are free, so the loop ends.
            if (slot == 0) return npos;
            if (entries_[slot - 1].first == key) return slot - 1;
        }
    }

    // Enters the position of entry k at the first free slot from its hash onwards. It does not
    // look for duplicates and needs a non-empty table with a free slot; indexLast and rebuildIndex
    // see to both.
    void place(std::size_t k) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = hashKey(entries_[k].first) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        // The shift by one keeps 0 free to mean an unused slot: entry 0 is stored as 1, and
        // indexOf subtracts it again.
        slots_[s] = static_cast<std::uint32_t>(k + 1);
    }

    void indexLast() {
        if (entries_.size() <= scanLimit) return;
        // Keeps the table at most half full. With 32 slots the 16th entry is just placed, as 32 is
        // not below 32, while the 17th needs 34 and causes a rebuild. At the ninth entry the table
        // is still empty, so the same test creates it.
        if (slots_.size() < 2 * entries_.size()) {
            rebuildIndex();
        } else {
            place(entries_.size() - 1);
        }
    }

    void rebuildIndex() {
        slots_.clear();
        if (entries_.size() <= scanLimit) return;
        // The smallest power of two from 32 up that is at least twice the entry count: 9 entries
        // give 32, 17 give 64, 33 give 128. Doubling keeps rebuilds rare, so a long run of inserts
        // costs linear time overall.
        std::size_t capacity = 32;
        while (capacity < 2 * entries_.size()) capacity *= 2;
        slots_.assign(capacity, 0);
        for (std::size_t k = 0; k < entries_.size(); ++k) place(k);
    }

    std::vector<value_type> entries_;
    std::vector<std::uint32_t> slots_;  // entry position + 1; 0 = free
};

// ---- internals shared by the templates below --------------------------------

namespace detail {

template <class T> inline constexpr bool isOptional = false;
template <class T> inline constexpr bool isOptional<std::optional<T>> = true;
template <class T> inline constexpr bool isVector = false;
template <class T, class A> inline constexpr bool isVector<std::vector<T, A>> = true;
template <class T> inline constexpr bool isSharedPtr = false;
template <class T> inline constexpr bool isSharedPtr<std::shared_ptr<T>> = true;
template <class T> inline constexpr bool isOrderedMap = false;
template <class K, class V> inline constexpr bool isOrderedMap<OrderedMap<K, V>> = true;
template <class T> inline constexpr bool isFamily = false;
template <class... Ts> inline constexpr bool isFamily<std::variant<Ts...>> = true;
// All integers pass through std::int64_t on their way in and out, so an unsigned 64-bit type,
// whose upper half does not fit, is left out. Excluding bool and char keeps them from being
// treated as numbers.
template <class T> inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !(std::is_unsigned_v<T> && sizeof(T) == 8);
// Depends on the template argument so that the static_assert in a final else branch fires only
// when a type really reaches it, not when the template is parsed.
template <class> inline constexpr bool unsupported = false;

// A parse of the whole document: one token per value or key, in document order.
enum class Kind : std::uint8_t { Null, False, True, Number, String, Key, Array, Object };

// The eight kinds fit in three bits, which leaves 29 bits for the end index. For {"a":[1,2],"b":3}
// the tokens are 0 object, 1 key, 2 array, 3 and 4 numbers, 5 key, 6 number; the array ends at 5
// and stores 5 << 3 | 6 = 46.
struct Token {
    const char* text;        // Number, String, Key: the (unescaped) characters
    std::uint32_t size;      // text length; Array, Object: elements or members
    std::uint32_t endKind;   // index just past this value and all it holds, << 3 | kind
    Kind kind() const noexcept { return static_cast<Kind>(endKind & 7u); }
    std::uint32_t end() const noexcept { return endKind >> 3; }
    std::string_view view() const noexcept { return {text, size}; }
};

// Parses strict JSON (nesting at most 512) into token storage that each thread
// reuses from one decode to the next; throws DecodeError.
class ParsedDocument {
public:
    explicit ParsedDocument(std::string_view text);
    ~ParsedDocument();
    // A document holds a raw pointer to its storage and gives it up on destruction, so there must
    // be one owner only.
    ParsedDocument(const ParsedDocument&) = delete;
    ParsedDocument& operator=(const ParsedDocument&) = delete;
    const Token* tokens() const noexcept;

    struct Storage;

private:
    void release() noexcept;
    Storage* storage_ = nullptr;
    std::unique_ptr<Storage> own_;  // when this thread's storage is already in use
};

// Thrown inside the codec, turned into DecodeError/EncodeError with the path.
struct Failure {
    // Deliberately unrelated to std::exception, so a handler for that type will not catch it. Code
    // that calls read or write directly, and not through decode or encodeTo, has to handle this
    // type itself.
    std::string message;
    std::string path;  // e.g. ".frames[3]"
};
[[noreturn]] void fail(std::string message);
[[noreturn]] void failExpected(std::string_view expected, const Token& found);
[[noreturn]] void failMissingFields(std::string_view serialName, const std::vector<std::string_view>& keys);
// The token pointer is null when the object has no "type" member, and otherwise points to the
// value found there, which may be of the wrong kind or an unknown name.
[[noreturn]] void failDiscriminator(std::string_view family, const Token* type);
[[noreturn]] void failEnumName(std::string_view name, const std::vector<std::string_view>& names);
[[noreturn]] void throwDecodeError(Failure& failure);
[[noreturn]] void throwEncodeError(Failure& failure);
void prependKey(Failure& failure, std::string_view key);
void prependIndex(Failure& failure, std::size_t index);

bool readBool(const Token& t);
float readFloat(const Token& t);
double readDouble(const Token& t);
std::int64_t readInteger(const Token& t, std::int64_t min, std::int64_t max);
std::int64_t parseMapKey(std::string_view key, std::int64_t min, std::int64_t max);
std::string_view readString(const Token& t);

void appendQuoted(std::string& out, std::string_view text);
void appendFiniteFloat(std::string& out, float v);
void appendFiniteDouble(std::string& out, double v);
void appendFloatArray(std::string& out, const float* values, std::size_t count);
void appendDoubleArray(std::string& out, const double* values, std::size_t count);
void appendInteger(std::string& out, std::int64_t v);

std::uint32_t hashString(std::string_view utf8);  // over UTF-16 units, like the JVM
std::uint32_t hashFloat(float v);
std::uint32_t hashDouble(double v);

template <Record T>
constexpr auto fieldsOf() {
    return T::fields();
}
template <Record T>
inline constexpr std::size_t fieldCount = std::tuple_size_v<decltype(fieldsOf<T>())>;

template <Record T>
constexpr auto keysOf() {
    // The index pack visits the tuple's elements at compile time, since they differ in type and
    // cannot be looped over. The array has the same order as fields().
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{std::get<I>(fieldsOf<T>()).key...};
    }(std::make_index_sequence<fieldCount<T>>{});
}

// Lets checkRecord keep the name "type" free for the discriminator.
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
    // An explicit serialName wins over typeName, so a variant record can use one name in messages
    // and text and another in its JSON.
    if constexpr (requires { T::serialName; }) {
        return T::serialName;
    } else if constexpr (VariantRecord<T>) {
        return T::typeName;
    } else {
        return "record";
    }
}

template <Record T>
constexpr std::string_view simpleNameOf() {
    constexpr std::string_view name = serialNameOf<T>();
    // For "api.InsertLogResponse" the last dot is at 3, so the name from 4 on is used:
    // "InsertLogResponse". A name without a dot is kept whole.
    constexpr std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

template <Record T>
constexpr void checkRecord() {
    // Distinct keys matter because readRecord stops at the first field that matches; a second
    // field with the same key would never be filled.
    static_assert(keysDistinct<T>(), "a record declares the same key twice");
    if constexpr (VariantRecord<T>) {
        // writeFields would otherwise put a second "type" into the object, and readFamily would
        // take that last one as the discriminator.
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

// The pointer argument serves only to deduce the alternatives and is never dereferenced. Without a
// declared name, alternatives A and B give "family [A, B]".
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
    // Stays empty when the value matches no described entry, which write, appendText and other
    // callers must expect. The loop cannot stop early, so if two entries share a value the later
    // one names it.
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

template <class T>
void read(const Token* tape, std::uint32_t i, T& out);

template <Record T>
void readRecord(const Token* tape, std::uint32_t i, T& out) {
    checkRecord<T>();
    static constexpr auto fields = fieldsOf<T>();
    constexpr std::size_t count = fieldCount<T>;
    const Token& object = tape[i];
    if (object.kind() != Kind::Object) failExpected("an object", object);
    // One flag per declared field, set after its value has been read, so that absent keys can be
    // told apart from present ones at the end.
    std::array<bool, count> seen{};
    std::uint32_t j = i + 1;
    for (std::uint32_t m = 0; m < object.size; ++m) {
        // A member takes a key token followed by its value; after the increment j stands on the
        // value.
        const std::string_view key = tape[j].view();
        ++j;
        // Compares the key with each field in turn. The inner lambda returns true after reading,
        // which ends the || fold at the matching field, so each member of the object fills at most
        // one field. If none matches, nothing is read.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((std::get<I>(fields).key == key && ([&] {
                        try {
                            read(tape, j, out.*(std::get<I>(fields).member));
                        } catch (Failure& failure) {
                            // The failure is caught by reference and rethrown as the same object,
                            // so each level adds its part in front: element 3 gives "[3]", and the
                            // record around it makes that ".frames[3]".
                            prependKey(failure, key);
                            throw;
                        }
                        seen[I] = true;
                        return true;
                    }())) ||
                   ...);
        }(std::make_index_sequence<count>{});
        // Jumps over the whole value, nested content included, and lands on the next key. This
        // works the same whether the value was read or ignored.
        j = tape[j].end();  // unknown keys are skipped whatever they hold
    }
    const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
        // A field is satisfied when its key was seen or it has a default. For a record without
        // fields the && fold is true, so an empty object is accepted.
        return ((seen[I] || std::remove_cvref_t<decltype(std::get<I>(fields))>::hasDefault) && ...);
    }(std::make_index_sequence<count>{});
    if (!complete) {
        // The list is built only on the failing path and holds all absent required keys, so one
        // error names them together.
        std::vector<std::string_view> missing;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((seen[I] || std::remove_cvref_t<decltype(std::get<I>(fields))>::hasDefault
                  ? void()
                  : missing.push_back(std::get<I>(fields).key)),
             ...);
        }(std::make_index_sequence<count>{});
        failMissingFields(serialNameOf<T>(), missing);
    }
}

template <class... Ts>
void readFamily(const Token* tape, std::uint32_t i, std::variant<Ts...>& out) {
    checkFamily<Ts...>();
    const Token& object = tape[i];
    if (object.kind() != Kind::Object) failExpected("an object", object);
    const Token* type = nullptr;  // "type" may stand anywhere; the last one wins
    std::uint32_t j = i + 1;
    // A first pass over the members looks only for the discriminator, because the record type must
    // be known before any field can be read. Values of other members are skipped by their end
    // index.
    for (std::uint32_t m = 0; m < object.size; ++m) {
        if (tape[j].view() == "type") type = &tape[j + 1];
        j = tape[j + 1].end();
    }
    if (type == nullptr || type->kind() != Kind::String) failDiscriminator(familyLabel(&out), type);
    const std::string_view name = type->view();
    const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
        // emplace drops whatever out held and starts from a default record, then the same object
        // is read a second time as that record. Its "type" member matches no field there and is
        // skipped as an unknown key. The comma expression supplies true, as readRecord returns
        // nothing.
        return ((name == Ts::typeName && (readRecord(tape, i, out.template emplace<I>()), true)) || ...);
    }(std::index_sequence_for<Ts...>{});
    if (!known) failDiscriminator(familyLabel(&out), type);
}

template <class T>
void readArray(const Token* tape, std::uint32_t i, std::vector<T>& out) {
    const Token& array = tape[i];
    if (array.kind() != Kind::Array) failExpected("an array", array);
    // Clearing before resizing makes every element start afresh, so entries from a member's
    // default list cannot show through in records that leave out some keys.
    out.clear();
    out.resize(array.size);
    // Declared outside the try block so that the handler still knows which element failed.
    std::size_t k = 0;
    try {
        if constexpr (std::is_same_v<T, float>) {
            // Scalars take one token each, so the elements lie side by side.
            for (const Token* t = tape + i + 1; k < out.size(); ++k) out[k] = readFloat(t[k]);
        } else if constexpr (std::is_same_v<T, double>) {
            for (const Token* t = tape + i + 1; k < out.size(); ++k) out[k] = readDouble(t[k]);
        } else {
            for (std::uint32_t j = i + 1; k < out.size(); ++k) {
                read(tape, j, out[k]);
                // Elements may span many tokens, so the next one is found through the end index
                // and not by adding one.
                j = tape[j].end();
            }
        }
    } catch (Failure& failure) {
        prependIndex(failure, k);
        throw;
    }
}

template <class K, class V>
void readMap(const Token* tape, std::uint32_t i, OrderedMap<K, V>& out) {
    const Token& object = tape[i];
    if (object.kind() != Kind::Object) failExpected("an object", object);
    out.clear();
    out.reserve(object.size);
    std::uint32_t j = i + 1;
    for (std::uint32_t m = 0; m < object.size; ++m) {
        const std::string_view key = tape[j].view();
        ++j;
        try {
            // A new value for each entry keeps fields of one entry from carrying over into the
            // next.
            V value{};
            read(tape, j, value);
            if constexpr (std::is_same_v<K, std::string>) {
                // If the document repeats a key, the later value replaces the earlier one at the
                // earlier position. The view is copied into a std::string only when the key is
                // new.
                out.insertOrAssign(key, std::move(value));
            } else {
                // Key text is parsed within the range of K. Being inside the try block, a
                // malformed number is reported under that key just as a bad value is.
                out.insertOrAssign(static_cast<K>(parseMapKey(key, std::numeric_limits<K>::min(),
                                                              std::numeric_limits<K>::max())),
                                   std::move(value));
            }
        } catch (Failure& failure) {
            prependKey(failure, key);
            throw;
        }
        j = tape[j].end();
    }
}

template <class T>
void read(const Token* tape, std::uint32_t i, T& out) {
    const Token& t = tape[i];
    // Untaken if constexpr branches are discarded, so a type needs to support only the calls in
    // its own branch.
    if constexpr (std::is_same_v<T, bool>) {
        out = readBool(t);
    } else if constexpr (std::is_same_v<T, float>) {
        out = readFloat(t);
    } else if constexpr (std::is_same_v<T, double>) {
        out = readDouble(t);
    } else if constexpr (isInteger<T>) {
        // The limits of the target type go along with the call so that the range is judged on the
        // 64-bit value, before the narrowing cast.
        out = static_cast<T>(readInteger(t, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Assigning from the view copies the characters, so the result does not depend on the
        // token storage, which a later decode on this thread may reuse.
        out = readString(t);
    } else if constexpr (DescribedEnum<T>) {
        if (t.kind() != Kind::String) failExpected("an enumeration name", t);
        bool known = false;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto d) {
            if (!known && t.view() == d.name) {
                out = d.value;
                known = true;
            }
        });
        if (!known) failEnumName(t.view(), enumNames<T>());
    } else if constexpr (isOptional<T>) {
        if (t.kind() == Kind::Null) {
            // Null is settled here, so the wrapped type never sees it. For a nested optional, null
            // therefore empties the outermost one.
            out.reset();
        } else {
            read(tape, i, out.emplace());
        }
    } else if constexpr (isVector<T>) {
        readArray(tape, i, out);
    } else if constexpr (isSharedPtr<T>) {
        // The pointed-to type may be const, so the value is filled in a non-const local first and
        // then moved into the shared object. Null is not turned into an empty pointer; it is
        // handed to the inner type like any other token.
        std::remove_const_t<typename T::element_type> value{};
        read(tape, i, value);
        out = std::make_shared<typename T::element_type>(std::move(value));
    } else if constexpr (isOrderedMap<T>) {
        readMap(tape, i, out);
    } else if constexpr (isFamily<T>) {
        readFamily(tape, i, out);
    } else if constexpr (Record<T>) {
        readRecord(tape, i, out);
    } else {
        static_assert(unsupported<T>, "api::json cannot read this type");
    }
}

// ---- writing ------------------------------------------------------------------

template <class T>
void write(std::string& out, const T& value);

template <Record T>
void writeFields(std::string& out, const T& record, bool afterType) {
    checkRecord<T>();
    static constexpr auto fields = fieldsOf<T>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             // The first field needs a comma only when the "type" member stands before it; later
             // fields need one regardless.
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
    }(std::make_index_sequence<fieldCount<T>>{});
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
        // A number cast to the enum without a described entry has no name that read could
        // recognise, so it is refused instead of being written as a number.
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
        // Lists of float and double are handed over as one block, without a call to write and a
        // try block per element.
        if constexpr (std::is_same_v<E, float>) {
            appendFloatArray(out, value.data(), value.size());
        } else if constexpr (std::is_same_v<E, double>) {
            appendDoubleArray(out, value.data(), value.size());
        } else {
            out += '[';
            for (std::size_t k = 0; k < value.size(); ++k) {
                if (k > 0) out += ',';
                try {
                    write(out, value[k]);
                } catch (Failure& failure) {
                    prependIndex(failure, k);
                    throw;
                }
            }
            out += ']';
        }
    } else if constexpr (isSharedPtr<T>) {
        // An empty shared_ptr is an error only in JSON: appendText prints null for it and
        // hashValue counts it as 0.
        if (!value) fail("A shared value is missing (null pointer)");
        write(out, *value);
    } else if constexpr (isOrderedMap<T>) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) out += ',';
            first = false;
            if constexpr (std::is_same_v<typename T::key_type, std::string>) {
                appendQuoted(out, key);
            } else {
                // JSON member names must be strings, so integer keys are put in quotes: 60 becomes
                // "60", and parseMapKey turns it back.
                out += '"';
                appendInteger(out, key);
                out += '"';
            }
            out += ':';
            write(out, item);
        }
        out += '}';
    } else if constexpr (isFamily<T>) {
        // The generic lambda exists to recover the alternatives Ts from T, so that the
        // compile-time checks also cover families that are written but never read.
        [&]<class... Ts>(const std::variant<Ts...>*) { checkFamily<Ts...>(); }(&value);
        std::visit(
            [&](const auto& record) {
                using R = std::remove_cvref_t<decltype(record)>;
                // The discriminator is not one of the record's fields, so it is written by hand
                // here, and the true flag makes writeFields continue with a comma.
                out += "{\"type\":";
                appendQuoted(out, R::typeName);
                writeFields(out, record, true);
                out += '}';
            },
            value);
    } else if constexpr (Record<T>) {
        out += '{';
        writeFields(out, value, false);
        out += '}';
    } else {
        static_assert(unsupported<T>, "api::json cannot write this type");
    }
}

// ---- text form and hash ---------------------------------------------------------

template <class T>
void appendText(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        // Uses the general formatter, not the finite-only one of write: a text form is for people
        // and is produced for values that encode would reject.
        appendFloat(out, value);
    } else if constexpr (std::is_same_v<T, double>) {
        appendDouble(out, value);
    } else if constexpr (isInteger<T>) {
        appendInteger(out, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Strings appear without quotes or escapes, so the result cannot in general be parsed
        // back.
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
        // The alternative's own name comes out through the Record branch, so no separate "type"
        // entry is added.
        std::visit([&](const auto& record) { appendText(out, record); }, value);
    } else if constexpr (Record<T>) {
        static constexpr auto fields = fieldsOf<T>();
        out += simpleNameOf<T>();
        out += '(';
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out += I > 0 ? ", " : "", out += std::get<I>(fields).key, out += '=',
              appendText(out, value.*(std::get<I>(fields).member))),
             ...);
        }(std::make_index_sequence<fieldCount<T>>{});
        out += ')';
    } else {
        static_assert(unsupported<T>, "api::json has no text form for this type");
    }
}

// Arithmetic wraps at 32 bits, as on the JVM.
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
        // Folds the upper half into the lower one. For -1 both halves are all ones and cancel to
        // 0; a small non-negative number such as 5 stays 5.
        return static_cast<std::uint32_t>(bits ^ (bits >> 32));
    } else if constexpr (isInteger<T>) {
        // Going through int32_t extends the sign of narrower types, so an int16_t of -1 and an
        // int32_t of -1 give the same 4294967295.
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return hashString(value);
    } else if constexpr (DescribedEnum<T>) {
        // Hashes the entry's name and not its number, so reordering entries leaves hashes
        // unchanged while renaming one alters them.
        return hashString(enumName(value));
    } else if constexpr (isOptional<T> || isSharedPtr<T>) {
        return value ? hashValue(*value) : 0u;
    } else if constexpr (isVector<T>) {
        // Starting from 1 makes the length count even for elements that hash to 0. For [2, 3] the
        // steps are 31 * 1 + 2 = 33 and 31 * 33 + 3 = 1026.
        std::uint32_t h = 1;
        for (const auto& item : value) h = 31 * h + hashValue(item);
        return h;
    } else if constexpr (isOrderedMap<T>) {
        std::uint32_t h = 0;
        // A sum does not depend on the order of entries, which it must not, because OrderedMap
        // equality ignores order too. Key 60 with value 5 adds 60 ^ 5 = 57.
        for (const auto& [key, item] : value) h += hashValue(key) ^ hashValue(item);
        return h;
    } else if constexpr (isFamily<T>) {
        // Only the record's fields count, not which alternative is held, so two alternatives with
        // equal field values share a hash while still comparing unequal.
        return std::visit([](const auto& record) { return hashValue(record); }, value);
    } else if constexpr (Record<T>) {
        static constexpr auto fields = fieldsOf<T>();
        // Starts at 0, unlike a list. A record holding true and an empty optional gives 31 * 0 +
        // 1231 = 1231, then 31 * 1231 + 0 = 38161, so reordering fields() changes the hash.
        std::uint32_t h = 0;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((h = 31 * h + hashValue(value.*(std::get<I>(fields).member))), ...);
        }(std::make_index_sequence<fieldCount<T>>{});
        return h;
    } else {
        static_assert(unsupported<T>, "api::json has no hash for this type");
    }
}

}  // namespace detail

// ---- the codec ------------------------------------------------------------------

// Appends the document; on EncodeError `out` is left as it was.
template <class T>
void encodeTo(std::string& out, const T& value) {
    // Writing goes straight into the caller's string, which may already hold text. The old length
    // is kept so that a half-written document can be cut off again when a nested value fails.
    const std::size_t mark = out.size();
    try {
        detail::write(out, value);
    } catch (detail::Failure& failure) {
        out.resize(mark);
        detail::throwEncodeError(failure);
    }
}

// Throws EncodeError for a non-finite float or double.
template <class T>
std::string encode(const T& value) {
    std::string out;
    encodeTo(out, value);
    return out;
}

// Throws DecodeError naming what was wrong and where ("at path: $.frames[3]").
template <class T>
T decode(std::string_view text) {
    // Has to stay alive for the whole read, since the tokens and the key views taken from them
    // belong to it. It stands outside the try block because a syntax error already arrives as
    // DecodeError.
    const detail::ParsedDocument document(text);
    // Value initialisation runs the member initialisers, which supply the values for absent keys
    // declared with fieldWithDefault. T must therefore be default constructible.
    T out{};
    try {
        // Token 0 is the root value, so any supported type may stand at the top, not only a
        // record.
        detail::read(document.tokens(), 0, out);
    } catch (detail::Failure& failure) {
        detail::throwDecodeError(failure);
    }
    return out;
}

// "InsertLogResponse(isSuccessful=true, error=null)"; lists as "[0.5, 1.0]",
// maps as "{60=[0.5]}".
template <class T>
std::string textForm(const T& record) {
    std::string out;
    detail::appendText(out, record);
    return out;
}

// h = 31 * h + hash(field) over the fields in order; null 0, true 1231,
// false 1237; the 32-bit result (as the JVM computes it) widened to size_t.
template <class T>
std::size_t hashOf(const T& record) {
    // The upper half of a 64-bit size_t is zero, as the 32-bit result is unsigned and is not
    // sign-extended.
    return detail::hashValue(record);
}

}  // namespace api::json
