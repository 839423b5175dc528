#include "platform/PluginMetaProbe.hpp"

#include "platform/PlatformSpecifics.hpp"
#include "platform/Utf16.hpp"

namespace platform {

std::int32_t pluginCodeHash(std::string_view code) {
    std::uint32_t hash = 0;
    for (char16_t unit : utf8ToUtf16(code)) hash = hash * 31u + unit;
    return static_cast<std::int32_t>(hash);
}

JsEngine::PluginMeta PluginMetaProbe(JsEngine& engine, std::string_view code, JsEngine::PluginKind kind) {
    return engine.exclusive([&](JsEngine& inside) {
        auto& cached = inside.cachedMeta(kind);
        if (!cached || cached->code != code) {
            inside.evalPlugin(code);  // a failed evaluation still probes what the scope holds
            const std::string answer = inside.runMetaProbe(kind);
            cached = JsEngine::CachedMeta{std::string(code), JsEngine::parseMetaResponse(answer, pluginCodeHash(code))};
        }
        return cached->meta;
    });
}

JsEngine::PluginMeta PluginMetaProbe(std::string_view code, JsEngine::PluginKind kind) {
    return PluginMetaProbe(PlatformSpecifics::instance().jsEngine.get(), code, kind);
}

}  // namespace platform
