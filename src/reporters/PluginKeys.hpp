#pragma once
// The key a submitted plugin is stored under, shared by the effect and the
// transformation plugin stores.
#include <string>
#include <string_view>

#include "codec/Json.hpp"
#include "platform/Uuid.hpp"

namespace reporters {

// The key of the first stored plugin, in map order, whose displayName is the
// name, or whose displayName is empty and whose key is the name; else a new
// random UUID. An empty name thus finds the first unnamed plugin.
template <class Plugin>
std::string keyForName(const codec::json::OrderedMap<std::string, Plugin>& plugins, std::string_view name) {
    for (const auto& [mapKey, plugin] : plugins)
        if (plugin.displayName == name || (plugin.displayName.empty() && plugin.key == name)) return plugin.key;
    return platform::randomUuid();
}

}  // namespace reporters
