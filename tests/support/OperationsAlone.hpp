#pragma once
// The operations over parts of their own, made as the engine makes them but
// with empty voices (nothing is rendered) and without a server: for tests of
// what only needs the operations. Over stores of their own on a storage
// root, or over stores handed in.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/Stores.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequenceManager.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace testsupport {

struct OperationsAlone {
    // Over `borrowed`, which reach a mixer of their own and outlive these operations.
    explicit OperationsAlone(reporters::Stores& borrowed) : stores(borrowed) {}
    // Over stores of their own under `root`, on this mixer; firmware uploads
    // are announced under `launcherHome`.
    explicit OperationsAlone(const std::filesystem::path& root, std::optional<std::string> launcherHome = std::nullopt)
        : ownStores(std::make_unique<reporters::Stores>(root)),
          stores(*ownStores),
          launcherHome(std::move(launcherHome)) {
        stores.attachMixer(mixer, platform::PortAudioInitializer::instance().callbackTimes);
    }

    // First: the stores reach it until they are gone.
    engine::Mixer mixer{std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT>{}};
    std::unique_ptr<reporters::Stores> ownStores;
    reporters::Stores& stores;
    std::optional<std::string> launcherHome;
    reporters::PerformanceReporter monitor{platform::PortAudioInitializer::instance().callbackTimes, mixer};
    sequences::SequenceManager sequenceManager{
        stores.sequences, [this] { return reporters::libraryTakenNames(stores.collection, stores.recents); }};
    sequences::Recorder recorder;
    sequences::SequencePlayer player{sequenceManager, {}};
    sequences::VoiceSequences voiceSequences{stores.voices, player, recorder, sequenceManager};
    api::SocketManager hub;
    api::SideEffectCreator operations{stores, mixer,          hub,         monitor, sequenceManager,
                                      player, voiceSequences, launcherHome};
};

}  // namespace testsupport
