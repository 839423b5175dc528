#pragma once
// Reads a submitted plugin's display name and parameter lists by running its
// probe functions in the engine, with one cached record per plugin kind.
#include "platform/JsEngine.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// 31-hash over the UTF-16 code units of the code, wrapping in 32 bits.
std::int32_t pluginCodeHash(std::string_view code);

struct ProbedPlugin {
    JsEngine::PluginFailure failure = JsEngine::PluginFailure::None;
    JsEngine::PluginMeta meta;  // read only when nothing failed
};

// Evaluates and probes the code in its own scope unless the kind's cached record
// is of this very code. A code that fails to evaluate, or whose probe throws,
// fails, is not cached and keeps no scope. One critical section on the engine.
ProbedPlugin PluginMetaProbe(JsEngine& engine, std::string_view code, JsEngine::PluginKind kind);
// The same in the process's plugin host (PlatformSpecifics).
ProbedPlugin PluginMetaProbe(std::string_view code, JsEngine::PluginKind kind);

}  // namespace platform
