// Voices, the engine-wide switches, input learn by GET, deletions, queries,
// trimming, previews and remapping.
#include "api/RequestRouteServing.hpp"

namespace api::detail {

void serveVoiceRoutes(Application& app, SideEffectCreator& creator) {
    serveRequestRoutes<FetchInstrumentAtVoiceRequest>(app, creator);
}

}  // namespace api::detail
