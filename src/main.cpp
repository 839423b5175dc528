#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "BuildConfig.hpp"
#include "Module.hpp"
#include "api/GeneratedResources.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "platform/ShutdownSignals.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/Window.hpp"
#include "reporters/JsonStore.hpp"

int main() {
    platform::limitHeapArenas();
    // Pending store writes are written at once on an orderly exit, which
    // also leaves a line about the audio callbacks.
    platform::installShutdownSignals([] {
        reporters::flushPendingSaves();
        platform::PortAudioInitializer::instance().writeCallbackSummary(std::cout);
    });
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string root = platform::storageRoot();
    std::cout << "[VANTRO] storageRoot = " << root << std::endl;
    api::extractClientCache(root);

    platform::http::Server server("0.0.0.0", 8080, module);
    try {
        // Headless: serve in the foreground until the process is stopped.
        server.start(BuildConfig::productType == ProductType::UNBOUND);
    } catch (const std::system_error& e) {
        std::cerr << "[VANTRO] the server cannot start: " << e.what() << std::endl;
        return 1;
    }
    if constexpr (BuildConfig::productType == ProductType::BOUND) {
        if (platform::runWindow() == platform::WindowEnd::FellBack) {
            // The system browser shows the client: serve until stopped from outside.
            for (;;) ::pause();
        }
        // The window was closed. Background threads are still running, so
        // leave as the shutdown signals do: saves flushed, no static destructors.
        reporters::flushPendingSaves();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    reporters::flushPendingSaves();
    return 0;
}
