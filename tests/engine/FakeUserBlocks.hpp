/*
 * Implements the engine's UserBlocks interface over three lists of key and value, one each for
 * primitives, effects and transformations. The add methods go through put, which replaces or
 * appends, and the lookups by key go through find, which gives null for an unknown key. Code
 * lookups return pointers into the lists, so a test should finish adding before it holds on to
 * one.
 */
#pragma once
// User blocks held in memory for engine tests: what a test adds is what the
// engine sees, in the order added (a key added again keeps its place).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/UserBlocks.hpp"

namespace testsupport {

class FakeUserBlocks final : public engine::UserBlocks {
public:
    void addPrimitive(std::string key, engine::Instrument::FramePtr frame) { put(primitives_, key, std::move(frame)); }

    // Catalogue entry as the effects store lists a plugin of these ranges:
    // one component "p" per minimum, the minimums as defaults.
    void addEffect(std::string key, std::string code, std::vector<float> mins = {}, std::vector<float> maxs = {}) {
        // The row's length comes from the minimums alone; maxs is passed on without a check
        // against it. Two minimums give length 2 and the names "p", "p".
        const auto length = static_cast<std::int32_t>(mins.size());
        std::vector<std::string> names(mins.size(), "p");
        // The key is copied here, not moved, because put still needs it on the next line.
        Effect effect{std::move(code), {key, key, length, std::move(names), mins, mins, std::move(maxs), "user"}};
        put(effects_, key, std::move(effect));
    }

    void addTransformation(std::string key, std::string code, std::optional<std::vector<float>> defaults = {}) {
        // Absent defaults are stored as an empty vector, so transformationDefaults answers the
        // same for them as for an unknown key.
        put(transformations_, key, Transformation{std::move(code), defaults.value_or(std::vector<float>{})});
    }

    engine::Instrument::FramePtr primitiveFrame(std::string_view key) const override {
        const auto* frame = find(primitives_, key);
        return frame ? *frame : nullptr;
    }
    std::vector<std::string> primitiveKeys() const override {
        std::vector<std::string> keys;
        for (const auto& [key, frame] : primitives_) keys.push_back(key);
        return keys;
    }
    const std::string* effectCode(std::string_view key) const override {
        const auto* effect = find(effects_, key);
        return effect ? &effect->code : nullptr;
    }
    std::vector<engine::StandardInstrumentConstruction::ParameterRow> effectEntries() const override {
        std::vector<engine::StandardInstrumentConstruction::ParameterRow> entries;
        // Keys that the in-house table knows are left out of the listing, though effectCode still
        // returns their code.
        for (const auto& [key, effect] : effects_)
            if (!engine::StandardInstrumentConstruction::InHouseUnboundParameter::find(key))
                entries.push_back(effect.entry);
        return entries;
    }
    const std::string* transformationCode(std::string_view key) const override {
        const auto* plugin = find(transformations_, key);
        return plugin ? &plugin->code : nullptr;
    }
    std::vector<float> transformationDefaults(std::string_view key) const override {
        const auto* plugin = find(transformations_, key);
        return plugin ? plugin->defaults : std::vector<float>{};
    }

private:
    struct Effect {
        std::string code;
        engine::StandardInstrumentConstruction::ParameterRow entry;
    };
    struct Transformation {
        std::string code;
        std::vector<float> defaults;
    };
    // A vector of pairs, not a map, because primitiveKeys and effectEntries expose the order of
    // adding. Lookups are linear.
    template <class V>
    using Entries = std::vector<std::pair<std::string, V>>;

    template <class V>
    static void put(Entries<V>& entries, const std::string& key, V value) {
        const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
        if (at != entries.end())
            at->second = std::move(value);
        else
            entries.emplace_back(key, std::move(value));
    }
    // The pointer refers to the stored value: appending an entry to the same list may reallocate
    // it and leave the pointer dangling.
    template <class V>
    static const V* find(const Entries<V>& entries, std::string_view key) {
        const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
        return at == entries.end() ? nullptr : &at->second;
    }

    Entries<engine::Instrument::FramePtr> primitives_;
    Entries<Effect> effects_;
    Entries<Transformation> transformations_;
};

}  // namespace testsupport
