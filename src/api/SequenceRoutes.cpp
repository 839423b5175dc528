// The client's log and notes, instrument swapping, sequences, the collection,
// microphone sampling and user primitives.
#include "api/RequestRouteServing.hpp"

namespace api::detail {

static_assert(rowOf<InsertLogRequest>() == 0, "the first part begins the table");

void serveSequenceRoutes(Application& app, SideEffectCreator& creator) {
    serveRequestRoutes<InsertLogRequest, SubmitPluginRequest>(app, creator);
}

}  // namespace api::detail
