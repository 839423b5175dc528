#include "platform/ShutdownSignals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {

void installShutdownSignals(std::function<void()> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onSignal = std::move(onSignal)] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        if (onSignal) onSignal();
        std::fflush(nullptr);
        // Other threads may still be running: leave without static destructors.
        std::_Exit(0);
    }).detach();
}

}  // namespace platform
