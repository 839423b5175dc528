#include "Module.hpp"

#include "api/HubWiring.hpp"
#include "api/Routing.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "sequences/Recorder.hpp"

namespace {

// A voice's stored instrument from the cache; none (the voice gets the
// default saw) when the record is missing, of another kind or unplayable.
std::shared_ptr<const engine::Instrument::Instrument> cachedInstrument(const std::string& cacheId,
                                                                       reporters::InstrumentType type) {
    const auto record = reporters::CollectionReporter::shared().getCachedInstrument(cacheId, type);
    return record ? reporters::toInstrument(*record) : nullptr;
}

}  // namespace

void module(platform::http::Server& server) {
    api::Application app{server};

    // 1-3: content negotiation, the route table, the WebSocket channels.
    api::configureSerialization(app);
    api::configureRouting(app);
    api::configureWebSockets(app);

    // The mixer restores its voices from the cache on first use, so the
    // lookup is in place before anything can build it.
    reporters::VoiceOverseer::shared().setInstrumentLookup(cachedInstrument);

    // 4: every store change reaches the hub from now on; the hub is seeded
    //    from the loaded stores, one push after each.
    api::connectStoresToHub();
    api::seedHubFromStores();
    // New instrument names avoid those of the loaded collection and recents.
    reporters::installLibraryTakenNames();

    // The mixer exists before any audio callback, so the first one never
    // builds it: the cache files are read here, before the stream opens.
    engine::Mixer& mixer = engine::Mixer::shared();
    // Voices in RECORDING hand their notes to the one recorder.
    for (std::int32_t i = 0; i < engine::Mixer::VOICE_COUNT; ++i)
        mixer.voice(i).setNoteRecorder(sequences::Recorder::shared().noteRecorder());

    // 5: nothing to start for the MIDI broadcast: each note hands its frame to the sessions itself.
    // 6: the performance monitor's 250 ms loop.
    reporters::PerformanceReporter::shared().start();

    // 7-9: the devices. A missing one is printed and start-up goes on.
    platform::PortAudioInitializer::instance().openOutput();
    platform::MidiInitializer::instance().setNoteHandler(api::noteOperationsForMidi());
    platform::MidiInitializer::instance().openMidi();
    // Keys and buttons go to the control mapping.
    platform::KeyboardHIDInitializer::instance().setHandler(reporters::ControlMappingReporter::sharedHandler());
    platform::KeyboardHIDInitializer::instance().initialize();  // prints its line, then reads on its own task
}
