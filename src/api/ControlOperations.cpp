#include <algorithm>

#include "api/ControlSurface.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/TextBounds.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/Stores.hpp"

namespace api {

SetControlMappingResponse SideEffectCreator::causeSetControlMappingSideEffect(const SetControlMappingRequest& request) {
    // A new peer this engine could never contact is refused rather than kept
    // in silence; one stored already stays, so a configuration sent back
    // whole (a mapping added) still goes through.
    const auto stored = stores.controlMapping.config();
    for (const model::PeerConfig& peer : request.config.peers) {
        const bool known = std::any_of(stored->peers.begin(), stored->peers.end(),
                                       [&](const model::PeerConfig& old) { return old.address == peer.address; });
        if (!known && !reporters::isContactablePeerAddress(peer.address))
            throw RequestRefused("The peer address \"" + reporters::escapeControlCharacters(peer.address) +
                                 "\" is never contacted: a peer is reached at \"http://\" and a host, with an "
                                 "optional \":\" and port (such as http://192.168.1.20:8080), and nothing after.");
    }
    controls->setConfig(request.config);
    return {true, std::nullopt};
}

SetKeyboardAsMidiResponse SideEffectCreator::causeSetKeyboardAsMidiSideEffect(const SetKeyboardAsMidiRequest& request) {
    controls->setKeyboardAsMidi(request.enabled);
    return {true, std::nullopt};
}

StartInputLearnResponse SideEffectCreator::causeStartInputLearnSideEffect(const StartInputLearnRequest&) {
    stores.controlMapping.startInputLearn();
    return {true, std::nullopt};
}

StopInputLearnResponse SideEffectCreator::causeStopInputLearnSideEffect(const StopInputLearnRequest&) {
    stores.controlMapping.stopInputLearn();
    return {true, std::nullopt};
}

}  // namespace api
