#include "Module.hpp"

#include "api/Routing.hpp"
#include "platform/KeyboardHIDInitializer.hpp"
#include "platform/MidiInitializer.hpp"
#include "platform/PortAudioInitializer.hpp"

void module(platform::http::Server& server) {
    api::Application app{server};

    // 1-3: content negotiation, the route table, the WebSocket channels.
    api::configureSerialization(app);
    api::configureRouting(app);
    api::configureWebSockets(app);

    // 4: seeding the live state from the stores (collection, sequences, recents,
    //    catalogues, voices, generator configuration, control mapping, macros,
    //    mixes). No store exists yet: nothing to seed.
    // 5-6: the MIDI broadcast sender and the performance monitor: not built yet.

    // 7-9: the devices. A missing one is printed and start-up goes on.
    platform::PortAudioInitializer::instance().openOutput();
    platform::MidiInitializer::instance().openMidi();
    platform::KeyboardHIDInitializer::instance().initialize();  // prints from its own task
}
