#include "Module.hpp"

#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "api/ControlSurface.hpp"
#include "api/HubWiring.hpp"
#include "api/Routing.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "engine/Reclaimer.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "platform/Tasks.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"
#include "sequences/SequencePlayer.hpp"
#include "sequences/VoiceSequences.hpp"

namespace {

// The set-up and the exit, one at a time: a signal during start-up waits for
// the set-up to end, and a set-up after the exit has begun starts nothing.
std::mutex lifecycle;
bool exiting = false;             // under lifecycle
platform::tasks::Job keysReader;  // under lifecycle

// A voice's stored instrument from the cache; none (the voice gets the
// default saw) when the record is missing, of another kind or unplayable.
std::shared_ptr<const engine::Instrument::Instrument> cachedInstrument(const std::string& cacheId,
                                                                       model::InstrumentType type) {
    const auto record = reporters::CollectionReporter::shared().getCachedInstrument(cacheId, type);
    return record ? reporters::toInstrument(*record) : nullptr;
}

}  // namespace

void module(platform::http::Server& server) {
    std::lock_guard lock(lifecycle);
    if (exiting) return;
    api::Application app{server};

    // How bodies are read and written, the routes, the WebSocket channels.
    api::configureSerialization(app);
    api::configureRouting(app);
    api::configureWebSockets(app);

    // The mixer, its voices restored from the voice store and the cache: the
    // files are read here, before anything uses it and before the stream opens.
    reporters::VoiceOverseer::shared().setInstrumentLookup(cachedInstrument);
    engine::Mixer& mixer = engine::Mixer::shared([] { return reporters::VoiceOverseer::shared().restoreSetups(); });

    // Every store change reaches the hub from now on; the hub is seeded from
    // the loaded stores, one push after each.
    api::connectStoresToHub();
    api::seedHubFromStores();
    // New instrument names avoid those of the loaded collection and recents.
    reporters::installLibraryTakenNames();
    // Cache files of members whose save a kill cut off; those a stored voice plays stay.
    std::set<std::string, std::less<>> onVoices;
    for (const auto& [voice, snapshot] : *reporters::VoiceOverseer::shared().snapshots())
        onVoices.insert(snapshot.instrumentCacheId);
    reporters::CollectionReporter::shared().removeOrphanedCacheFiles(onVoices);

    // Voices in RECORDING hand their notes to the one recorder; sequence
    // players play on the voices.
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
        mixer.voice(i).setNoteRecorder(sequences::Recorder::shared().noteRecorder());
    sequences::SequencePlayer::shared().setVoices(sequences::VoiceSequences::shared().playerVoices());

    // The MIDI broadcast needs no task of its own: each note hands its frame to the sessions.
    // The performance report goes out every 250 ms.
    reporters::PerformanceReporter::shared().start();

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
    audio.openOutput(platform::OutputRenderer{renderMixer, &mixer});
    platform::MidiInitializer::instance().setNoteHandler(api::noteOperationsForMidi());
    platform::MidiInitializer::instance().openMidi();
    // Keys and buttons go to the control mapping.
    platform::KeyboardHIDInitializer::instance().setHandler(api::ControlSurface::sharedHandler());
    keysReader = platform::KeyboardHIDInitializer::instance().initialize();  // prints its line, then reads on its own task
}

void shutdown(platform::http::Server& server) {
    std::lock_guard lock(lifecycle);
    if (exiting) return;
    exiting = true;

    // No request comes in any more; those under way, a render among them,
    // finish first. Keys stop acting on the mapping.
    server.stop();
    keysReader.cancel();

    // What changes voices on its own stops, and what it runs now finishes
    // while the stores, the mixer and the pools are still there.
    api::SideEffectCreator& operations = api::SideEffectCreator::instance();
    operations.stopSwapping();
    operations.scope.close();
    sequences::SequencePlayer::shared().cancelAll();
    reporters::VoiceOverseer::shared().scope.close();

    // Silence: no callback reads the mixer any more, and their count is final.
    platform::PortAudioInitializer& audio = platform::PortAudioInitializer::instance();
    audio.closeStreams();
    audio.writeCallbackSummary(std::cout);

    // Every change is made: what waits for its save is written now.
    reporters::flushPendingSaves();

    // The pools go last, once their running jobs end: the static destructors
    // of an exit that follows find nothing running.
    platform::tasks::stopRuntimes();
}
