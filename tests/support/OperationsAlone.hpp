#pragma once
// The operations over parts of their own, made as the engine makes them but
// with empty voices (nothing is rendered) and without a server: for tests of
// what only needs the operations, on the process's stores.
#include <array>

#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace testsupport {

struct OperationsAlone {
    engine::Mixer mixer{std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT>{}};
    reporters::PerformanceReporter monitor{platform::PortAudioInitializer::instance().callbackTimes, mixer};
    sequences::SequenceManager sequenceManager{reporters::SequencesReporter::shared()};
    sequences::Recorder recorder;
    sequences::SequencePlayer player{sequenceManager, {}};
    sequences::VoiceSequences voiceSequences{reporters::VoiceOverseer::shared(), player, recorder, sequenceManager};
    api::SocketManager hub;
    api::SideEffectCreator operations{mixer, hub, monitor, sequenceManager, player, voiceSequences};
};

}  // namespace testsupport
