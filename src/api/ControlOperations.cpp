#include "api/ControlSurface.hpp"
#include "api/SideEffectCreator.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/Stores.hpp"

namespace api {

SetControlMappingResponse SideEffectCreator::causeSetControlMappingSideEffect(const SetControlMappingRequest& request) {
    // Peers are kept as sent: one at an address this engine never contacts
    // gets its FAILED line when it is asked to follow, and the others are
    // asked all the same.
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
