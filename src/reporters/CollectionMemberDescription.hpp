/*
 * Defines the kinds of collection member as plain records and joins them in one variant. Each kind
 * pairs its JSON keys with its data members in fields(), the layout handed to the JSON codec, and
 * carries the names it is known by there. Code that needs just an id or a name goes through the
 * visitors at the end and need not know the kind; code that cares picks the kind out of the
 * variant.
 */
#pragma once
// One member of the collection, written under "type": a designed instrument
// kept as its diagram, or a one-shot or sampler kept as the id of its cache
// record. Immutable value records.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/Json.hpp"
#include "model/Descriptions.hpp"

namespace reporters {

namespace CollectionMemberDescriptionKind {

// Its rendered form is cached under its id.
struct Standard {
    std::string id;
    std::string name;
    model::NodeDescription diagram;  // the root node

    static constexpr std::string_view typeName = "Standard";
    static constexpr std::string_view serialName = "reporters.CollectionMemberDescription.Standard";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &Standard::id), codec::json::field("name", &Standard::name),
                          codec::json::field("diagram", &Standard::diagram)};
    }
    bool operator==(const Standard&) const = default;
};

struct OneShot {
    std::string id;
    std::string name;
    std::string cacheId;
    // Nothing here sorts the list: CollectionReporter::setOneShotNotes stores it as given, so the
    // order is up to whoever supplies it.
    std::vector<std::int32_t> midiNotes;  // the sample map's notes, ascending

    static constexpr std::string_view typeName = "OneShot";
    static constexpr std::string_view serialName = "reporters.CollectionMemberDescription.OneShot";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &OneShot::id), codec::json::field("name", &OneShot::name),
                          codec::json::field("cacheId", &OneShot::cacheId),
                          codec::json::fieldWithDefault("midiNotes", &OneShot::midiNotes)};
    }
    bool operator==(const OneShot&) const = default;
};

struct Sampler {
    std::string id;
    std::string name;
    // Samplers made by CollectionReporter::addSampler use one uuid for both id and cacheId.
    std::string cacheId;

    static constexpr std::string_view typeName = "Sampler";
    static constexpr std::string_view serialName = "reporters.CollectionMemberDescription.Sampler";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("id", &Sampler::id), codec::json::field("name", &Sampler::name),
                          codec::json::field("cacheId", &Sampler::cacheId)};
    }
    bool operator==(const Sampler&) const = default;
};

}  // namespace CollectionMemberDescriptionKind

using CollectionMemberDescription =
    std::variant<CollectionMemberDescriptionKind::Standard, CollectionMemberDescriptionKind::OneShot,
                 CollectionMemberDescriptionKind::Sampler>;

// Every kind needs a std::string called id, or this does not compile. The spelled-out return type
// matters: without it the lambda would return a copy, and the reference handed out would dangle.
// The result lives no longer than the member passed in.
inline const std::string& idOf(const CollectionMemberDescription& member) {
    return std::visit([](const auto& kind) -> const std::string& { return kind.id; }, member);
}

inline const std::string& nameOf(const CollectionMemberDescription& member) {
    return std::visit([](const auto& kind) -> const std::string& { return kind.name; }, member);
}

}  // namespace reporters

// Compiled once, in reporters/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::Standard>;
extern template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::OneShot>;
extern template struct codec::json::RecordCodec<reporters::CollectionMemberDescriptionKind::Sampler>;

// A specialization must be declared before its first use, so it stands beside the variant it
// names.
template <>
inline constexpr std::string_view codec::json::familyName<reporters::CollectionMemberDescription> =
    "reporters.CollectionMemberDescription";
