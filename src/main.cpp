#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "BuildConfig.hpp"
#include "Module.hpp"
#include "api/GeneratedResources.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/PluginHost.hpp"
#include "platform/ShutdownSignals.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/Window.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == platform::PLUGIN_HOST_ARGUMENT)
        return platform::runPluginHost(argc, argv, api::GeneratedResources::pluginApiScript());
    platform::limitHeapArenas();
    // Before anything is written under it: a root others can reach into is refused.
    if (const auto refusal = platform::prepareStorageRoot(platform::storageRoot())) {
        std::cerr << "[VANTRO] " << *refusal << std::endl;
        return 1;
    }
    // Made before the signals are handled, so that their exit can stop it;
    // it starts no thread before start().
    platform::http::Server server("0.0.0.0", 8080, module);
    // Every exit goes through shutdown: work in flight finishes, pending
    // store writes are written, and a line about the audio callbacks is left.
    platform::installShutdownSignals([&server] { shutdown(server); });
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string root = platform::storageRoot();
    std::cout << "[VANTRO] storageRoot = " << root << std::endl;
    api::extractClientCache(root);

    try {
        // Headless: serve in the foreground until a signal stops the server.
        server.start(BuildConfig::productType == ProductType::UNBOUND);
    } catch (const std::system_error& e) {
        std::cerr << "[VANTRO] the server cannot start: " << e.what() << std::endl;
        shutdown(server);
        return 1;
    }
    if constexpr (BuildConfig::productType == ProductType::BOUND) {
        if (platform::runWindow() == platform::WindowEnd::FellBack) {
            // The system browser shows the client: serve until stopped from outside.
            for (;;) ::pause();
        }
        // The window was closed. The toolkit's threads may still run, so
        // leave as the shutdown signals do: no static destructors.
        shutdown(server);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Stopped by a signal: its thread ran the exit, and this waits for it to end.
    shutdown(server);
    return 0;
}
