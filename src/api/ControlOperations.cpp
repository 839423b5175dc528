#include "api/ControlSurface.hpp"
#include "api/SideEffectCreator.hpp"
#include "reporters/ControlMappingReporter.hpp"

namespace api {

SetControlMappingResponse SideEffectCreator::causeSetControlMappingSideEffect(const SetControlMappingRequest& request) {
    controls->setConfig(request.config);
    return {true, std::nullopt};
}

SetKeyboardAsMidiResponse SideEffectCreator::causeSetKeyboardAsMidiSideEffect(const SetKeyboardAsMidiRequest& request) {
    controls->setKeyboardAsMidi(request.enabled);
    return {true, std::nullopt};
}

StartInputLearnResponse SideEffectCreator::causeStartInputLearnSideEffect(const StartInputLearnRequest&) {
    reporters::ControlMappingReporter::shared().startInputLearn();
    return {true, std::nullopt};
}

StopInputLearnResponse SideEffectCreator::causeStopInputLearnSideEffect(const StopInputLearnRequest&) {
    reporters::ControlMappingReporter::shared().stopInputLearn();
    return {true, std::nullopt};
}

}  // namespace api
