#pragma once
// The plugin codes stopped (time or heap) during the current render on this
// thread; kept apart from the engine so renders link without it.
#include <string_view>

namespace platform {

bool stoppedInScope(std::string_view code);
void noteStopped(std::string_view code);  // no-op outside a StoppedPluginScope

}  // namespace platform
