/*
 * Learns a plugin's metadata by running its code in the script engine, and skips that run when the
 * code equals the one last recorded for its kind.
 */
#include "platform/PluginMetaProbe.hpp"

#include "platform/PlatformSpecifics.hpp"
#include "platform/Utf16.hpp"

namespace platform {

std::int32_t pluginCodeHash(std::string_view code) {
    std::uint32_t hash = 0;
    // Unsigned, so overflow wraps instead of being undefined; "ab" gives 97 * 31 + 98 = 3105.
    for (char16_t unit : utf8ToUtf16(code)) hash = hash * 31u + unit;
    return static_cast<std::int32_t>(hash);
}

ProbedPlugin PluginMetaProbe(JsEngine& engine, std::string_view code, JsEngine::PluginKind kind) {
    using Failure = JsEngine::PluginFailure;
    return engine.exclusive([&](JsEngine& inside) -> ProbedPlugin {
        // A reference, so the assignment below updates the engine's record; a failure returns
        // earlier and leaves the previous one in place.
        auto& cached = inside.cachedMeta(kind);
        if (cached && cached->code == code) return {Failure::None, cached->meta};
        if (const Failure failure = inside.evalPluginFailure(code); failure != Failure::None) return {failure, {}};
        const std::string answer = inside.runMetaProbe(kind);
        if (answer.starts_with("JS Exception:") || answer.starts_with("JS Error:")) {
            // A refused code leaves nothing behind.
            inside.dropPlugin(code);
            return {Failure::Runtime, {}};
        }
        cached = JsEngine::CachedMeta{std::string(code), JsEngine::parseMetaResponse(answer, pluginCodeHash(code))};
        return {Failure::None, cached->meta};
    });
}

ProbedPlugin PluginMetaProbe(std::string_view code, JsEngine::PluginKind kind) {
    return PlatformSpecifics::instance().jsEngine.get().probe(code, kind);
}

}  // namespace platform
