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
#include "platform/PlatformSpecifics.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

Engine::Engine(std::string storageRoot, std::string host, std::uint16_t port, platform::http::ServerOptions options,
               platform::tasks::Scheduler* saves, std::optional<std::string> launcherHome)
    : storageRoot_(std::move(storageRoot)),
      stores_(storageRoot_, saves),
      mixer_(restoreMixer()),
      monitor_(*stores_.performance),
      // A new sequence is named apart from the library's instruments.
      sequenceManager_(stores_.sequences,
                       [this] { return reporters::libraryTakenNames(stores_.collection, stores_.recents); }),
      player_(sequenceManager_, {}),
      voiceSequences_(stores_.voices, player_, recorder_, sequenceManager_),
      operations_(stores_, mixer_, hub_, monitor_, sequenceManager_, player_, voiceSequences_, std::move(launcherHome)),
      server_(
          std::move(host), port, [this](platform::http::Server&) { setUp(); }, options) {
    // The plugins' helper processes take the priority of the thread that made
    // their supervisor. Made here, at the server's priority, rather than by the
    // first render (whose threads run at a lower one), a submission on a busy
    // machine is not starved into its wall-clock backstop.
    platform::PlatformSpecifics::instance().jsEngine.get();
    // Voices in RECORDING hand their notes to the recorder; the players play on the voices.
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
        mixer_.voice(i).setNoteRecorder(recorder_.noteRecorder());
    player_.setVoices(voiceSequences_.playerVoices());
}

engine::Mixer& Engine::restoreMixer() {
    // A voice's stored instrument from the cache; none (the voice gets the
    // default saw) when the record is missing, of another kind or unplayable.
    reporters::CollectionReporter& collection = stores_.collection;
    stores_.voices.setInstrumentLookup(
        [&collection](const std::string& cacheId,
                      model::InstrumentType type) -> std::shared_ptr<const engine::Instrument::Instrument> {
            const auto record = collection.getCachedInstrument(cacheId, type);
            return record ? reporters::toInstrument(*record) : nullptr;
        });
    // The files are read here, before anything uses the mixer and before the stream opens.
    engine::Mixer& mixer = mixerPlace_.emplace(stores_.voices.restoreSetups());
    stores_.attachMixer(mixer, platform::PortAudioInitializer::instance().callbackTimes);
    return mixer;
}

Engine::~Engine() {
    stop();
    bool connected = false;
    {
        std::lock_guard lock(lifecycle_);
        connected = setUp_;
    }
    // The stores go after the hub, and their monitor's loop and the control
    // mapping's follower run until then: they publish into it no more.
    if (!connected) return;
    api::disconnectStoresFromHub(stores_, monitor_);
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
    api::connectStoresToHub(stores_, hub_, monitor_);
    api::seedHubFromStores(stores_, hub_);
    // Cache files of members whose save a kill cut off; those a stored voice plays stay.
    std::set<std::string, std::less<>> onVoices;
    for (const auto& [voice, snapshot] : *stores_.voices.snapshots()) onVoices.insert(snapshot.instrumentCacheId);
    stores_.collection.removeOrphanedCacheFiles(onVoices);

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
    keysReader_ =
        platform::KeyboardHIDInitializer::instance().initialize();  // prints its line, then reads on its own task
}

void Engine::stop() {
    std::lock_guard lock(lifecycle_);
    if (stopped_) return;
    stopped_ = true;

    // Renders in flight end at their next frame or plugin call, whatever they
    // render, so that nothing below waits for a slow one; later ones end at once.
    stores_.userBlocks.stopRenders();
    // The session with a followed master is closed now, beside the server's
    // grace below: whatever the master does, the close deadline ends it, so
    // the pools stopped last never wait on the master.
    stores_.controlMapping.stopFollowing();
    // No request comes in any more; those under way finish first (a render
    // among them ends early, as above). Keys stop acting on the mapping.
    server_.stop();
    keysReader_.cancel();

    // What changes voices on its own stops, and what it runs now finishes
    // while the stores, the mixer and the pools are still there.
    operations_.stopSwapping();
    operations_.scope.close();
    player_.cancelAll();
    stores_.voices.scope.close();

    // Silence: no callback reads the mixer any more, and their count is final.
    platform::PortAudioInitializer& audio = platform::PortAudioInitializer::instance();
    audio.closeStreams();
    audio.writeCallbackSummary(std::cout);

    // Every change is made: what waits for its save is written now.
    stores_.flush();
}
