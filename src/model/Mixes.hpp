#pragma once
// Mixes as they are stored and shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/OrderedMap.hpp"
#include "codec/Record.hpp"
#include "engine/MixChannel.hpp"

namespace model {

using engine::emptyMixChannel;
using engine::MixChannel;
using engine::sameSamples;

// ---- records ------------------------------------------------------------------

// A whole mix sent by a client. Its length is the left channel's; the right
// one is read within its own length, zeros beyond.
struct ConcreteMixSpec {
    MixChannel left = emptyMixChannel();
    MixChannel right = emptyMixChannel();

    static constexpr std::string_view serialName = "api.ConcreteMixSpec";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("left", &ConcreteMixSpec::left),
                          codec::json::field("right", &ConcreteMixSpec::right)};
    }
    friend bool operator==(const ConcreteMixSpec& a, const ConcreteMixSpec& b) {
        return sameSamples(a.left, b.left) && sameSamples(a.right, b.right);
    }
};

struct MixDescription {
    std::string id;
    std::int32_t lengthInFrames = 0;
    std::string name;

    static constexpr std::string_view serialName = "api.MixDescription";
    static constexpr auto fields() {
        using R = MixDescription;
        return std::tuple{codec::json::field("id", &R::id), codec::json::field("lengthInFrames", &R::lengthInFrames),
                          codec::json::fieldWithDefault("name", &R::name)};
    }
    bool operator==(const MixDescription&) const = default;
};

// What one mix slot holds; nothing of whether or where it plays.
struct MixVoiceSnapshot {
    std::int32_t slotIndex = 0;
    std::optional<std::string> mixId;

    static constexpr std::string_view serialName = "api.MixVoiceSnapshot";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("slotIndex", &MixVoiceSnapshot::slotIndex),
                          codec::json::field("mixId", &MixVoiceSnapshot::mixId)};
    }
    bool operator==(const MixVoiceSnapshot&) const = default;
};

// Mix id -> description, in the store's order.
using MixDescriptions = codec::json::OrderedMap<std::string, MixDescription>;
// Eight, in slot order.
using MixVoiceSnapshots = std::vector<MixVoiceSnapshot>;

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::ConcreteMixSpec>;
extern template struct codec::json::RecordCodec<model::MixDescription>;
extern template struct codec::json::RecordCodec<model::MixVoiceSnapshot>;
