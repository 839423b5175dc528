#pragma once
// The reclaimer the engine hands the microphone, for tests that take microphone
// takes without an engine: one for the process, never destroyed, as there.
#include "engine/Reclaimer.hpp"
#include "platform/PortAudioInitializer.hpp"

namespace testsupport {

inline void handMicReclaimer() {
    static engine::Reclaimer* const reclaimer = new engine::Reclaimer;
    platform::PortAudioInitializer::instance().setMicReclaimer(*reclaimer);
}

}  // namespace testsupport
