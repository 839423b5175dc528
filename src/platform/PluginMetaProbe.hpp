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

// Evaluates and probes the code unless the kind's cached record is of this very
// code. One critical section on the engine.
JsEngine::PluginMeta PluginMetaProbe(JsEngine& engine, std::string_view code, JsEngine::PluginKind kind);
// The same on the process's engine (PlatformSpecifics).
JsEngine::PluginMeta PluginMetaProbe(std::string_view code, JsEngine::PluginKind kind);

}  // namespace platform
