#pragma once
// A transformation plugin written by the user in JavaScript and kept in the
// transformations store: the node's children go to the plugin frame by frame.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"
#include "engine/StandardInstrumentConstruction/Transformation.hpp"

namespace engine::StandardInstrumentConstruction {

// An immutable value: equal when the keys and the value lists are equal (an
// absent list differs from an empty one).
class UserDefinedTransformation final : public Transformation {
public:
    // Absent values: the plugin's stored defaults are used.
    explicit UserDefinedTransformation(std::string key, std::optional<FloatList> boundValues = std::nullopt)
        : key_(std::move(key)), boundValues_(std::move(boundValues)) {}

    // The plugin's key; also the key of the slides that move its parameters.
    const std::string& key() const { return key_; }
    const std::optional<FloatList>& boundValues() const { return boundValues_; }

    // Frame i of the region is the plugin's answer for frame i of every child,
    // in child order. A key the render's user blocks lack gives an empty region;
    // a failed call (or more than eight children) gives a silent frame. Each
    // fallback prints a "[Transform] FALLBACK" line.
    FrameImage transform(const Node& node, Region region, const RenderedChildren& children) const override;
    std::size_t childrenRead(std::size_t count) const override;
    bool runsPlugin() const override { return true; }

    friend bool operator==(const UserDefinedTransformation& a, const UserDefinedTransformation& b) {
        return a.key_ == b.key_ && a.boundValues_ == b.boundValues_;
    }
    // The key's hash × 31 plus the list's (0 when absent), by codec::json::hashOf;
    // equal transformations hash alike, the exact number matters to nobody.
    std::size_t hash() const { return codec::json::hashOf(*this); }
    // "UserDefinedTransformation(key=k, boundValues=[0.5, 1.0])", "null" when absent.
    std::string toString() const { return codec::json::textForm(*this); }

    static constexpr std::string_view serialName = "engine.StandardInstrumentConstruction.UserDefinedTransformation";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("key", &UserDefinedTransformation::key_),
                          codec::json::field("boundValues", &UserDefinedTransformation::boundValues_)};
    }

private:
    std::string key_;
    std::optional<FloatList> boundValues_;
};

}  // namespace engine::StandardInstrumentConstruction
