#pragma once
// An effect plugin record for tests that store or render one.
#include <string>
#include <utility>
#include <vector>

#include "reporters/EffectsReporter.hpp"

namespace testsupport {

// An effect plugin record with the given code and value ranges.
inline reporters::InMemoryUserDefinedEffect userEffect(std::string key, std::string code, std::vector<float> mins = {},
                                                       std::vector<float> maxs = {}) {
    std::vector<std::string> names(mins.size(), "p");
    return reporters::InMemoryUserDefinedEffect{std::move(key), "", names, mins, std::move(mins), std::move(maxs),
                                                std::move(code)};
}

}  // namespace testsupport
