/*
 * Holds a value record that pairs a measured load with three settings, and lists its JSON keys for
 * the codec.
 */
#pragma once
// The frame of the "/ws/performance" channel.
#include <cstdint>
#include <string_view>
#include <tuple>

#include "codec/Json.hpp"

namespace model {

struct PerformanceReport {
    // For example, 0.5 means a mean callback time of about 10.67 ms.
    float averageUsage = 0.0f;  // mean callback time as a share of the 21.333 ms block
    std::int32_t polyphonyCutoff = 16;
    bool adjustDynamically = false;
    bool simdOptimization = true;

    static constexpr std::string_view serialName = "api.PerformanceReport";
    // Only averageUsage is declared without a default; the three settings may be left out of the
    // JSON.
    static constexpr auto fields() {
        return std::tuple{codec::json::field("averageUsage", &PerformanceReport::averageUsage),
                          codec::json::fieldWithDefault("polyphonyCutoff", &PerformanceReport::polyphonyCutoff),
                          codec::json::fieldWithDefault("adjustDynamically", &PerformanceReport::adjustDynamically),
                          codec::json::fieldWithDefault("simdOptimization", &PerformanceReport::simdOptimization)};
    }
    bool operator==(const PerformanceReport&) const = default;
};

}  // namespace model
