#pragma once
// The process-wide holder of the shared platform services. Each service is made
// at its first use; a process that never runs a plugin never starts the engine.
#include "platform/JsEngine.hpp"
#include "platform/OnceOnly.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace platform {

class PlatformSpecifics {
public:
    // The one instance, made safely by the first code that touches it.
    static PlatformSpecifics& instance();

    PlatformSpecifics();
    // For a holder whose engine is made another way (tests).
    explicit PlatformSpecifics(OnceOnly<JsEngine>::Factory makeEngine);
    PlatformSpecifics(const PlatformSpecifics&) = delete;
    PlatformSpecifics& operator=(const PlatformSpecifics&) = delete;

    // The effect call on the engine: 4,096 floats, or empty on any script
    // failure. Only a failure to create the engine throws.
    std::vector<float> runJs(std::string_view code, std::span<const float> parameters,
                             std::span<const float> frame);

    OnceOnly<JsEngine> jsEngine;
};

}  // namespace platform
