// The plugin metadata: the first byte picks the plugin kind and whether the
// rest is a probe answer for the metadata parser or plugin code for the probe
// in the JavaScript engine. Either gives metadata or a failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "FuzzSupport.hpp"
#include "api/GeneratedResources.hpp"
#include "platform/JsEngine.hpp"
#include "platform/PluginMetaProbe.hpp"

namespace {

platform::JsEngine& engine() {
    static platform::JsEngine* made = new platform::JsEngine(api::GeneratedResources::pluginApiScript());
    return *made;
}

void use(const platform::JsEngine::PluginMeta& meta) {
    (void)meta.toString();
    (void)std::hash<platform::JsEngine::PluginMeta>{}(meta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using Kind = platform::JsEngine::PluginKind;
    const Kind kind = (data[0] & 1) ? Kind::Transformation : Kind::Effect;
    const std::string_view rest = fuzz::asText(data + 1, size - 1);
    if (data[0] & 2) {
        use(platform::JsEngine::parseMetaResponse(rest, platform::pluginCodeHash(rest)));
        return 0;
    }
    const platform::ProbedPlugin probed = platform::PluginMetaProbe(engine(), rest, kind);
    if (probed.failure == platform::JsEngine::PluginFailure::None) use(probed.meta);
    return 0;
}
