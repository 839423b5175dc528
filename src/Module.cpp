#include "Module.hpp"

#include "api/Routing.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"

void module(platform::http::Server& server) {
    api::Application app{server};

    // 1-3: content negotiation, the route table, the WebSocket channels.
    api::configureSerialization(app);
    api::configureRouting(app);
    api::configureWebSockets(app);

    // 4: seeding the live state from the stores (collection, sequences, recents,
    //    catalogues, voices, generator configuration, control mapping, macros,
    //    mixes). No store exists yet: nothing to seed.
    // The mixer exists before any audio callback, so the first one never builds it.
    engine::Mixer::shared();

    // 5: the MIDI broadcast sender.
    api::SocketManager::instance().startMidiSender();
    // 6: the performance monitor: not built yet.
    // 7-9: audio output, MIDI input and the keyboard/HID reader: not built yet.
}
