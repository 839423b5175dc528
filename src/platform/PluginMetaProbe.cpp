#include "platform/PluginMetaProbe.hpp"

#include "platform/PlatformSpecifics.hpp"
#include "platform/Utf16.hpp"

namespace platform {

std::int32_t pluginCodeHash(std::string_view code) {
    std::uint32_t hash = 0;
    for (char16_t unit : utf8ToUtf16(code)) hash = hash * 31u + unit;
    return static_cast<std::int32_t>(hash);
}

std::string pluginMetaProbeScript(JsEngine::PluginKind kind) {
    const bool effect = kind == JsEngine::PluginKind::Effect;
    const std::string prefix = effect ? "Effect" : "Transformation";
    const std::string defaultName = effect ? "user_plugin" : "user_transformation";
    const auto list = [&](const std::string& what) {
        const std::string function = "list" + prefix + what;
        return "(typeof " + function + "==='function')?" + function + "():[]";
    };
    const std::string nameFunction = "get" + prefix + "Name";
    return "(function(){try{"
           "var nm=(typeof " + nameFunction + "==='function')?String(" + nameFunction + "()):'" + defaultName + "';"
           "var ps=" + list("ParameterNames") + ";"
           "var ds=" + list("DefaultValues") + ";"
           "var mn=" + list("MinValues") + ";"
           "var mx=" + list("MaxValues") + ";"
           "return [nm,Array.from(ps).join('\\u0002'),Array.from(ds).join('\\u0002'),"
           "Array.from(mn).join('\\u0002'),Array.from(mx).join('\\u0002')].join('\\u0001');"
           "}catch(__e){return 'JS Exception: '+((__e&&__e.message)?__e.message:String(__e));}})()";
}

JsEngine::PluginMeta PluginMetaProbe(JsEngine& engine, std::string_view code, JsEngine::PluginKind kind) {
    return engine.exclusive([&](JsEngine& inside) {
        auto& cached = inside.cachedMeta(kind);
        if (!cached || cached->code != code) {
            inside.evalPlugin(code);  // a failed evaluation still probes what the scope holds
            const std::string answer = inside.evalRaw(pluginMetaProbeScript(kind), JsEngine::PLUGIN_TIME_LIMIT);
            cached = JsEngine::CachedMeta{std::string(code), JsEngine::parseMetaResponse(answer, pluginCodeHash(code))};
        }
        return cached->meta;
    });
}

JsEngine::PluginMeta PluginMetaProbe(std::string_view code, JsEngine::PluginKind kind) {
    return PluginMetaProbe(PlatformSpecifics::instance().jsEngine.get(), code, kind);
}

}  // namespace platform
