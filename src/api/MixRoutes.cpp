// Samplers from samples, the mixer recording and the mixes.
#include "api/RequestRouteServing.hpp"

namespace api::detail {

void serveMixRoutes(Application& app, SideEffectCreator& creator) {
    serveRequestRoutes<AddSamplerFromSampleRequest, FetchInstrumentAtVoiceRequest>(app, creator);
}

}  // namespace api::detail
