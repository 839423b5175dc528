/*
 * A map that stores its pairs in a vector, in insertion order, and finds keys by scanning or
 * through a hash index of positions. Lookups go through indexOf, which scans while slots_ is empty
 * and probes it otherwise. New entries are appended by insertOrAssign and then indexed, while
 * erase rebuilds the index because positions move. Pointers and references to values last only
 * until an insertion or erase moves the entries.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/Record.hpp"

namespace codec::json {

// ---- insertion-ordered map -----------------------------------------------------

// Keeps entries in insertion order (store maps are written that way, never
// sorted). Small maps are scanned; larger ones carry an open-addressing index of
// entry positions, so bulk inserts stay linear. Equality is map equality: the
// same keys with equal values, whatever their order.
template <class K, class V>
class OrderedMap {
    static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, std::int32_t> ||
                      std::is_same_v<K, std::int64_t> || DescribedEnum<K>,
                  "OrderedMap keys are std::string, int32_t, int64_t or a described enumeration");

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using KeyArg = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        reserve(items.size());
        // A repeated key keeps its first position and takes the last value: {a:1, b:2, a:3}
        // becomes a:3, b:2.
        for (const auto& [key, value] : items) insertOrAssign(key, value);
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Iteration is const only, so a key cannot be changed behind the index.
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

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
    requires std::is_convertible_v<KK&&, KeyArg> V& insertOrAssign(KK&& key, VV&& value) {
        // The key is only viewed here and forwarded further down, so a key passed as an rvalue is
        // not moved from when it already exists.
        if (V* existing = find(KeyArg(key))) {
            *existing = std::forward<VV>(value);
            return *existing;
        }
        entries_.emplace_back(K(std::forward<KK>(key)), std::forward<VV>(value));
        indexLast();
        return entries_.back().second;
    }

    bool erase(KeyArg key) {
        const std::size_t k = indexOf(key);
        if (k == npos) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(k));
        // Entries after k have moved down by one, so their stored positions are stale. A full
        // rebuild also avoids deletion markers in the probe chains, at a cost linear in the map's
        // size.
        rebuildIndex();
        return true;
    }

    void clear() noexcept {
        entries_.clear();
        slots_.clear();
    }
    // Reserves the entries only; the index still grows as keys arrive.
    void reserve(std::size_t n) { entries_.reserve(n); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        // Keys are unique, so with equal sizes it is enough to look up each key of a in b.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a) {
            const V* other = b.find(key);
            if (other == nullptr || !(*other == value)) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t scanLimit = 8;

    static std::size_t hashKey(KeyArg key) {
        if constexpr (std::is_same_v<K, std::string>) {
            return std::hash<std::string_view>{}(key);
        } else {
            std::uint64_t h = 0;
            if constexpr (std::is_enum_v<K>) {
                h = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<K>>(key));
            } else {
                h = static_cast<std::uint64_t>(key);
            }
            h *= 0x9E3779B97F4A7C15ull;
            // Callers keep only the low bits, and multiplication never carries high bits
            // downwards: keys 1024 and 2048 would both land in slot 0 of 32 without this shift.
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    }

    std::size_t indexOf(KeyArg key) const {
        if (slots_.empty()) {
            for (std::size_t k = 0; k < entries_.size(); ++k)
                if (entries_[k].first == key) return k;
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        // Linear probing that wraps through the mask, so the slot count must be a power of two. At
        // least half the slots are free, so a search for an absent key reaches a 0 and ends.
        for (std::size_t s = hashKey(key) & mask;; s = (s + 1) & mask) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return npos;
            if (entries_[slot - 1].first == key) return slot - 1;
        }
    }

    // Takes the first free slot without comparing keys, so entry k must not be in the index yet.
    void place(std::size_t k) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = hashKey(entries_[k].first) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(k + 1);
    }

    void indexLast() {
        if (entries_.size() <= scanLimit) return;
        // The new entry is already counted: the 9th builds the first index with 32 slots, the 10th
        // to 16th are just placed, and the 17th needs 34 and rebuilds with 64.
        if (slots_.size() < 2 * entries_.size()) {
            rebuildIndex();
        } else {
            place(entries_.size() - 1);
        }
    }

    void rebuildIndex() {
        slots_.clear();
        // Leaves slots_ empty, which sends indexOf back to scanning, for instance when an erase
        // takes the map from 9 entries to 8.
        if (entries_.size() <= scanLimit) return;
        std::size_t capacity = 32;
        while (capacity < 2 * entries_.size()) capacity *= 2;
        slots_.assign(capacity, 0);
        for (std::size_t k = 0; k < entries_.size(); ++k) place(k);
    }

    std::vector<value_type> entries_;
    std::vector<std::uint32_t> slots_;  // entry position + 1; 0 = free
};

}  // namespace codec::json
