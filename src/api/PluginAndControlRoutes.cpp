// User plugins, previews of a diagram, the generator settings, the state tree,
// the control surface and the peer subscription.
#include "api/RequestRouteServing.hpp"

namespace api::detail {

void servePluginAndControlRoutes(Application& app, SideEffectCreator& creator) {
    serveRequestRoutes<SubmitPluginRequest, AddSamplerFromSampleRequest>(app, creator);
}

}  // namespace api::detail
