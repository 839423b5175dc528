#include "Module.hpp"

#include <iostream>
#include <set>
#include <string>
#include <utility>

#include "api/ControlSurface.hpp"
#include "api/HubWiring.hpp"
#include "api/Routing.hpp"
#include "engine/Reclaimer.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/ProcessMixer.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace {

// A voice's stored instrument from the cache; none (the voice gets the
// default saw) when the record is missing, of another kind or unplayable.
std::shared_ptr<const engine::Instrument::Instrument> cachedInstrument(const std::string& cacheId,
                                                                       model::InstrumentType type) {
    const auto record = reporters::CollectionReporter::shared().getCachedInstrument(cacheId, type);
    return record ? reporters::toInstrument(*record) : nullptr;
}

// The mixer's voices as the voice store and the cache have them: the files
// are read here, before anything uses the mixer and before the stream opens.
std::array<engine::VoiceSetup, engine::Mixer::VOICE_COUNT> restoredSetups() {
    reporters::VoiceOverseer::shared().setInstrumentLookup(cachedInstrument);
    return reporters::VoiceOverseer::shared().restoreSetups();
}

}  // namespace

Engine::MixerHandedIn::MixerHandedIn(engine::Mixer& mixer) : mixer(mixer) { reporters::handInProcessMixer(mixer); }

Engine::MixerHandedIn::~MixerHandedIn() { reporters::takeBackProcessMixer(mixer); }

Engine::Engine(std::string storageRoot, std::string host, std::uint16_t port, platform::http::ServerOptions options)
    : storageRoot_(std::move(storageRoot)),
      mixer_(restoredSetups()),
      monitor_(platform::PortAudioInitializer::instance().callbackTimes, mixer_),
      sequenceManager_(reporters::SequencesReporter::shared()),
      player_(sequenceManager_, {}),
      voiceSequences_(reporters::VoiceOverseer::shared(), player_, recorder_, sequenceManager_),
      operations_(mixer_, hub_, monitor_, sequenceManager_, player_, voiceSequences_),
      server_(std::move(host), port, [this](platform::http::Server&) { setUp(); }, options) {
    // Voices in RECORDING hand their notes to the recorder; the players play on the voices.
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
        mixer_.voice(i).setNoteRecorder(recorder_.noteRecorder());
    player_.setVoices(voiceSequences_.playerVoices());
}

Engine::~Engine() {
    stop();
    bool connected = false;
    {
        std::lock_guard lock(lifecycle_);
        connected = setUp_;
    }
    // The stores live on after this engine: they publish into no hub of it.
    if (connected) api::disconnectStoresFromHub(monitor_);
}

void Engine::start(bool wait) { server_.start(wait); }

void Engine::setUp() {
    std::lock_guard lock(lifecycle_);
    if (stopped_) return;
    setUp_ = true;
    api::Application app{server_};

    // How bodies are read and written, the routes, the WebSocket channels.
    api::configureSerialization(app);
    api::configureRouting(app, operations_);
    api::configureWebSockets(app, hub_);

    // Every store change reaches the hub from now on; the hub is seeded from
    // the loaded stores, one push after each.
    api::connectStoresToHub(hub_, monitor_);
    api::seedHubFromStores(hub_);
    // New instrument names avoid those of the loaded collection and recents.
    reporters::installLibraryTakenNames();
    // Cache files of members whose save a kill cut off; those a stored voice plays stay.
    std::set<std::string, std::less<>> onVoices;
    for (const auto& [voice, snapshot] : *reporters::VoiceOverseer::shared().snapshots())
        onVoices.insert(snapshot.instrumentCacheId);
    reporters::CollectionReporter::shared().removeOrphanedCacheFiles(onVoices);

    // The MIDI broadcast needs no task of its own: each note hands its frame to the sessions.
    // The performance report goes out every 250 ms.
    monitor_.start();

    // The devices. A missing one is printed and start-up goes on. The output
    // callback plays the mixer handed to it; the microphone's takes retire
    // into a reclaimer of the microphone callback's own, never destroyed (a
    // stream left open at exit still calls back).
    platform::PortAudioInitializer& audio = platform::PortAudioInitializer::instance();
    static engine::Reclaimer* const micReclaimer = new engine::Reclaimer;
    audio.setMicReclaimer(*micReclaimer);
    const auto renderMixer = [](void* context, float* out) noexcept VANTRO_REALTIME {
        static_cast<engine::Mixer*>(context)->renderBlock(out);
    };
    audio.openOutput(platform::OutputRenderer{renderMixer, &mixer_});
    platform::MidiInitializer::instance().setNoteHandler(api::noteOperationsForMidi(operations_));
    platform::MidiInitializer::instance().openMidi();
    // Keys and buttons go to the control mapping.
    platform::KeyboardHIDInitializer::instance().setHandler(controls());
    keysReader_ = platform::KeyboardHIDInitializer::instance().initialize();  // prints its line, then reads on its own task
}

void Engine::stop() {
    std::lock_guard lock(lifecycle_);
    if (stopped_) return;
    stopped_ = true;

    // No request comes in any more; those under way, a render among them,
    // finish first. Keys stop acting on the mapping.
    server_.stop();
    keysReader_.cancel();

    // What changes voices on its own stops, and what it runs now finishes
    // while the stores, the mixer and the pools are still there. The voice
    // store outlives this engine and stays open for the next one.
    operations_.stopSwapping();
    operations_.scope.close();
    player_.cancelAll();
    reporters::VoiceOverseer::shared().scope.cancelAllAndWait();

    // Silence: no callback reads the mixer any more, and their count is final.
    platform::PortAudioInitializer& audio = platform::PortAudioInitializer::instance();
    audio.closeStreams();
    audio.writeCallbackSummary(std::cout);

    // Every change is made: what waits for its save is written now.
    reporters::flushPendingSaves();
}
