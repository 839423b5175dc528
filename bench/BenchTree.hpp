/*
 * Assembles JSON text by string concatenation and decodes it, one section at a time, into the
 * slots of a server tree. Small helpers make quoted strings, ids and number arrays; the section
 * builders combine them with the in-house catalogue entries and numbered user entries. fullTree()
 * fills the catalogues and macros, and libraryTree() starts from that result and adds the library
 * slots. User content depends only on an index and the constants below, so repeated builds produce
 * the same text.
 */
#pragma once
// A realistic live state tree for the benchmarks: the catalogues with 20 user
// effects, transformations and primitives each, and 50 tree-builder macros.
// The elements are read from JSON text into the tree's own element types.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "api/SharedModels/ServerTree.hpp"
#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace benchtree {

namespace sic = engine::StandardInstrumentConstruction;

inline constexpr int userEntries = 20;
inline constexpr int macroCount = 50;
inline constexpr int memberCount = 100;
inline constexpr int recentCount = 10;

// Adds the quotes without escaping, so the text must hold no quote, backslash or control
// character.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The pattern yields 36 characters, which with the terminator exactly fill the buffer, as long as
// n fits in four hex digits. For example, n = 100 gives 5f0c0064-1b2e-4c6d-9a7b-0000000c155c.
// Callers start each kind at its own hundred (effects 100, transformations 200, macros 300,
// members 400, recents 500), which keeps the ids of different kinds apart at the present counts.
inline std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "5f0c%04x-1b2e-4c6d-9a7b-%012x", static_cast<unsigned>(n),
                  static_cast<unsigned>(n) * 7919u);
    return text;
}

// A JSON array rising in steps of 0.125 from base: floats(3, 0.5f) gives
// [0.500000,0.625000,0.750000], and a count of 0 gives an empty array.
inline std::string floats(int count, float base) {
    std::string out = "[";
    for (int k = 0; k < count; ++k) {
        if (k > 0) out += ',';
        out += std::to_string(base + 0.125f * static_cast<float>(k));
    }
    return out + "]";
}

inline std::string names(int count) {
    std::string out = "[";
    // The parentheses are needed because + binds tighter than ?:. The comma belongs to the opening
    // literal, so the first name goes without one.
    for (int k = 0; k < count; ++k) out += (k > 0 ? ",\"Component " : "\"Component ") + std::to_string(k) + "\"";
    return out + "]";
}

// All four arrays have `length` entries. Component k has minimum 0.125k, default 0.5 + 0.125k and
// maximum 1 + 0.125k, so the default lies strictly between its limits at every index.
inline std::string parameterFacade(const std::string& key, const std::string& displayName, int length,
                                   const std::string& iconKey) {
    return "{\"slideableKey\":" + quoted(key) + ",\"displayName\":" + quoted(displayName) +
           ",\"length\":" + std::to_string(length) + ",\"componentNames\":" + names(length) +
           ",\"defaultValues\":" + floats(length, 0.5f) + ",\"minValues\":" + floats(length, 0.0f) +
           ",\"maxValues\":" + floats(length, 1.0f) + ",\"iconKey\":" + quoted(iconKey) + "}";
}

inline std::string primitivesText() {
    std::string out = "{";
    // Each in-house entry ends with a comma unconditionally. That is valid JSON only because user
    // entries follow, so userEntries must stay at least 1; the effects and transformations rely on
    // the same rule.
    for (const auto& entry : sic::InHousePrimitive::entries())
        out += quoted(entry.key) + ":{\"key\":" + quoted(entry.key) + ",\"displayName\":" + quoted(entry.displayName) +
               ",\"iconKey\":" + quoted(entry.iconKey) + "},";
    for (int n = 0; n < userEntries; ++n) {
        const std::string key = "Mic sample " + std::to_string(n);
        out += quoted(key) + ":{\"key\":" + quoted(key) + ",\"displayName\":" + quoted(key) + ",\"iconKey\":\"user\"}";
        out += n + 1 < userEntries ? "," : "";
    }
    return out + "}";
}

inline std::string effectsText() {
    std::string out = "{";
    for (const auto& entry : sic::InHouseUnboundParameter::entries())
        out += quoted(entry.slideableKey) + ":" +
               parameterFacade(entry.slideableKey, entry.displayName, entry.length, entry.iconKey) + ",";
    for (int n = 0; n < userEntries; ++n) {
        // The id is both the map key and the slideableKey inside the entry, as with the in-house
        // effects above, so the two must change together.
        out +=
            quoted(uuid(100 + n)) + ":" + parameterFacade(uuid(100 + n), "User effect " + std::to_string(n), 4, "user");
        out += n + 1 < userEntries ? "," : "";
    }
    return out + "}";
}

// boundParameter is inserted as it stands, since it is already JSON: either a whole parameter
// object or the literal null. Quoting it would turn both into strings.
inline std::string transformationFacade(const std::string& key, const std::string& displayName, bool binary,
                                        const std::string& boundParameter, const std::string& iconKey) {
    return "{\"key\":" + quoted(key) + ",\"displayName\":" + quoted(displayName) +
           ",\"binary\":" + (binary ? "true" : "false") +
           ",\"flattenable\":false,\"boundParameter\":" + boundParameter + ",\"iconKey\":" + quoted(iconKey) + "}";
}

inline std::string transformationsText() {
    std::string out = "{";
    for (const auto& entry : sic::InHouseTransformation::entries()) {
        const auto& bound = entry.bound();
        // An entry without a bound parameter gets a JSON null; the fields of `bound` are read only
        // in the other case.
        const std::string parameter =
            entry.boundParameter == sic::InHouseBoundParameter::NONE
                ? "null"
                : parameterFacade(bound.slideableKey, bound.displayName, bound.length, bound.iconKey);
        out += quoted(entry.key) + ":" +
               transformationFacade(entry.key, entry.displayName, entry.binary, parameter, entry.iconKey) + ",";
    }
    for (int n = 0; n < userEntries; ++n) {
        const std::string key = uuid(200 + n);
        // One id names both the transformation and its bound parameter, which has three
        // components.
        out +=
            quoted(key) + ":" +
            transformationFacade(key, "User transformation " + std::to_string(n), false,
                                 parameterFacade(key, "User transformation " + std::to_string(n), 3, "user"), "user");
        out += n + 1 < userEntries ? "," : "";
    }
    return out + "}";
}

// A sliding gain and a static filter on every node.
inline std::string effectsOfNode() {
    return "[{\"slideableKey\":\"SlideableGain\",\"values\":[0.8],\"slidesKey\":\"Envelope\",\"targetValues\":[0.2],"
           "\"envelope\":{\"attack\":12.5,\"decay\":200.0,\"sustain\":0.5,\"release\":350.0},\"periodDuration\":null},"
           "{\"slideableKey\":\"SlideableFilterValues\",\"values\":[0.3,9.0],\"slidesKey\":null,"
           "\"targetValues\":null,\"envelope\":null,\"periodDuration\":null}]";
}

// Seven nodes: an FM of two sums of two primitives each.
inline std::string macroNode(int depth) {
    // Depth counts down from the root at 0, and the leaves are at 2, giving 1 + 2 + 4 = 7 nodes.
    // Only this exact value ends the recursion, so a call must not start deeper than 2.
    if (depth == 2)
        return "{\"children\":[],\"transformation\":null,\"primitive\":{\"key\":\"Saw\"},\"effects\":" +
               effectsOfNode() + ",\"terminus\":true}";
    const std::string transformation =
        depth == 0 ? R"({"key":"FM","boundParameter":{"slideableKey":"SlideableModulationDepth","values":[0.5]}})"
                   : R"({"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights","values":[0.5,0.5]}})";
    return "{\"children\":[" + macroNode(depth + 1) + "," + macroNode(depth + 1) +
           "],\"transformation\":" + transformation + ",\"primitive\":null,\"effects\":" + effectsOfNode() +
           ",\"terminus\":false}";
}

inline std::string macrosText() {
    std::string out = "{";
    for (int n = 0; n < macroCount; ++n) {
        out += quoted(uuid(300 + n)) + ":{\"id\":" + quoted(uuid(300 + n)) + ",\"name\":\"Macro " + std::to_string(n) +
               "\",\"node\":" + macroNode(0) + "}";
        out += n + 1 < macroCount ? "," : "";
    }
    return out + "}";
}

// Mostly designed members, every tenth a sampler and every tenth a one-shot.
inline std::string collectionText() {
    std::string out = "{";
    for (int n = 0; n < memberCount; ++n) {
        const std::string id = quoted(uuid(400 + n));
        const std::string name = quoted("Member " + std::to_string(n));
        // With 100 members, the last digit 3 picks 10 samplers and 7 picks 10 one-shots, leaving
        // 80 with a full diagram. The first two kinds carry a cacheId equal to their own id in
        // place of a diagram, so their text is far shorter.
        if (n % 10 == 3)
            out += id + ":{\"type\":\"Sampler\",\"id\":" + id + ",\"name\":" + name + ",\"cacheId\":" + id + "}";
        else if (n % 10 == 7)
            out += id + ":{\"type\":\"OneShot\",\"id\":" + id + ",\"name\":" + name + ",\"cacheId\":" + id +
                   ",\"midiNotes\":[48,50,52,53,55,57,59,60]}";
        else
            out += id + ":{\"type\":\"Standard\",\"id\":" + id + ",\"name\":" + name + ",\"diagram\":" + macroNode(0) +
                   "}";
        out += n + 1 < memberCount ? "," : "";
    }
    return out + "}";
}

inline std::string recentsText() {
    std::string out = "{";
    for (int n = 0; n < recentCount; ++n) {
        // The prefix is part of the id, so it appears in both the map key and the id field.
        const std::string id = quoted("transient_" + uuid(500 + n));
        out += id + ":{\"id\":" + id + ",\"name\":\"Recent " + std::to_string(n) + "\",\"node\":" + macroNode(0) + "}";
        out += n + 1 < recentCount ? "," : "";
    }
    return out + "}";
}

// T appears only in the result, so callers must name it. Each call decodes into a new object that
// is const from then on, so two trees built separately share no elements.
template <class T>
inline std::shared_ptr<const T> element(const std::string& text) {
    return std::make_shared<const T>(codec::json::decode<T>(text));
}

// Leaves the collection, the recents and the voice snapshots as a new ServerTree has them.
inline api::ServerTree fullTree() {
    api::ServerTree tree;
    tree.primitivesCatalogue = element<api::tree::PrimitivesCatalogue>(primitivesText());
    tree.effectsCatalogue = element<api::tree::EffectsCatalogue>(effectsText());
    tree.transformationsCatalogue = element<api::tree::TransformationsCatalogue>(transformationsText());
    tree.treeBuilderMacros = element<api::tree::TreeBuilderMacros>(macrosText());
    return tree;
}

// The catalogues and macros, with the library as well: a collection of 100
// seven-node members, 10 recents and the eight voice snapshots.
inline api::ServerTree libraryTree() {
    api::ServerTree tree = fullTree();
    tree.collection = element<api::tree::Collection>(collectionText());
    tree.lastTen = element<api::tree::LastTen>(recentsText());
    api::tree::VoiceSnapshots voices;
    for (std::int32_t i = 0; i < reporters::VoiceOverseer::VOICE_COUNT; ++i)
        voices.push_back(reporters::VoiceOverseer::defaultSnapshot(i));
    // The list is filled first and moved in last, because the shared object is const and can't be
    // appended to.
    tree.voiceSnapshots = std::make_shared<const api::tree::VoiceSnapshots>(std::move(voices));
    return tree;
}

}  // namespace benchtree
