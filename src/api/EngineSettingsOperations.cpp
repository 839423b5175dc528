// The engine switches: load adjustment of the polyphony cutoff, the vector
// paths and the cutoff itself. Each is an atomic the audio thread or the
// performance monitor reads; none is saved and none changes the state tree,
// so nothing is pushed: clients see them in the next performance report.
#include <algorithm>
#include <cstdint>

#include "api/SideEffectCreator.hpp"
#include "engine/Mixer.hpp"
#include "reporters/PerformanceReporter.hpp"

namespace api {

namespace {
constexpr std::int32_t MIN_CUTOFF = 1;
constexpr std::int32_t MAX_CUTOFF = 16;
}  // namespace

SetAdjustDynamicallyResponse SideEffectCreator::causeSetAdjustDynamicallySideEffect(
    const SetAdjustDynamicallyRequest& request) {
    monitor.adjustDynamically.store(request.on);
    return {true, std::nullopt};
}

SetSIMDOptimizationResponse SideEffectCreator::causeSetSIMDOptimizationSideEffect(
    const SetSIMDOptimizationRequest& request) {
    // The monitor's flag is the mixer's switch: one store sets what the report
    // shows and what the next block renders with.
    monitor.simdOptimization.store(request.on);
    return {true, std::nullopt};
}

SetPolyphonyCutoffResponse SideEffectCreator::causeSetPolyphonyCutoffSideEffect(
    const SetPolyphonyCutoffRequest& request) {
    const std::int32_t cutoff = std::clamp(request.value, MIN_CUTOFF, MAX_CUTOFF);
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i) mixer.voice(i).setPolyphonyCutoff(cutoff);
    return {true, std::nullopt};
}

}  // namespace api
