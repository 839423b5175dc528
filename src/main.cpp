#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "BuildConfig.hpp"
#include "Module.hpp"
#include "api/GeneratedResources.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/PluginHost.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "platform/ShutdownSignals.hpp"
#include "platform/StorageRoot.hpp"
#include "platform/Tasks.hpp"
#include "platform/VantroLog.hpp"
#include "platform/Window.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == platform::PLUGIN_HOST_ARGUMENT)
        return platform::runPluginHost(argc, argv, api::GeneratedResources::pluginApiScript());
    platform::limitHeapArenas();
    // Read once, here, and handed to the engine.
    const std::string root = platform::storageRoot();
    // Before anything is written under it: a root others can reach into is refused.
    if (const auto refusal = platform::prepareStorageRoot(root)) {
        std::cerr << "[VANTRO] " << *refusal << std::endl;
        return 1;
    }
    platform::setLogFolder(root);
    // Every exit goes through here: the engine stops (work in flight finishes,
    // pending store writes are written, a line about the audio callbacks is
    // left), then the task pools, once their running jobs end, so that the
    // static destructors of an exit that follows find nothing running. A
    // signal before the engine is made finds nothing to stop but leaves the line.
    static std::atomic<Engine*> made{nullptr};
    const auto stopAll = [] {
        static std::mutex once;  // a second caller returns once the first is done
        std::lock_guard lock(once);
        if (Engine* engine = made.load())
            engine->stop();
        else
            platform::PortAudioInitializer::instance().writeCallbackSummary(std::cout);
        platform::tasks::stopRuntimes();
    };
    // First, before any thread exists: the engine's threads are made later.
    platform::installShutdownSignals(stopAll);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::cout << "[VANTRO] storageRoot = " << root << std::endl;
    api::extractClientCache(root);

    // Never destroyed: the audio and MIDI readers may still call into it
    // while the process exits. Like the root, the launcher's home is read
    // once here: no request reads the environment.
    Engine* const engine = new Engine(root, "0.0.0.0", 8080, {}, nullptr, platform::launcherHome());
    made.store(engine);
    try {
        // Headless: serve in the foreground until a signal stops the server.
        engine->start(BuildConfig::productType == ProductType::UNBOUND);
    } catch (const std::system_error& e) {
        std::cerr << "[VANTRO] the server cannot start: " << e.what() << std::endl;
        stopAll();
        return 1;
    }
    if constexpr (BuildConfig::productType == ProductType::BOUND) {
        if (platform::runWindow() == platform::WindowEnd::FellBack) {
            // The system browser shows the client: serve until stopped from outside.
            for (;;) ::pause();
        }
        // The window was closed. The toolkit's threads may still run, so
        // leave as the shutdown signals do: no static destructors.
        stopAll();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Stopped by a signal: its thread ran the exit, and this waits for it to end.
    stopAll();
    return 0;
}
