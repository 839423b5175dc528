#include "platform/PlatformSpecifics.hpp"

#include <memory>
#include <utility>

namespace platform {

PlatformSpecifics& PlatformSpecifics::instance() {
    // Never destroyed: the engine ends with the process, not in static destruction.
    static PlatformSpecifics* const platform = std::make_unique<PlatformSpecifics>().release();
    return *platform;
}

PlatformSpecifics::PlatformSpecifics() : PlatformSpecifics([] { return std::make_unique<JsEngine>(); }) {}

PlatformSpecifics::PlatformSpecifics(OnceOnly<JsEngine>::Factory makeEngine) : jsEngine(std::move(makeEngine)) {}

std::vector<float> PlatformSpecifics::runJs(std::string_view code, std::span<const float> parameters,
                                            std::span<const float> frame) {
    return jsEngine.get().eval(code, parameters, frame);
}

}  // namespace platform
