#include "platform/ShutdownSignals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

pthread_t signalThread;  // written once, before forwardToSignalThread is installed

// A thread started before the signals were blocked (a library's own, made
// while the process loads) may still be picked to receive them: pass them on.
void forwardToSignalThread(int signal) { pthread_kill(signalThread, signal); }

}  // namespace

void installShutdownSignals(std::function<void()> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([set, onSignal = std::move(onSignal)]() mutable {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {}
        // The exit runs beside this thread, which goes on listening: someone
        // who asks twice does not wait for it.
        std::thread([onSignal = std::move(onSignal)] {
            if (onSignal) onSignal();
            std::fflush(nullptr);
            // Other threads may still be running: leave without static destructors.
            std::_Exit(0);
        }).detach();
        while (sigwait(&set, &signal) != 0) {}
        static constexpr char line[] = "[VANTRO] a second signal: leaving at once\n";
        (void)!::write(STDERR_FILENO, line, sizeof line - 1);
        std::_Exit(128 + signal);
    });
    signalThread = waiter.native_handle();
    waiter.detach();
    struct sigaction action = {};
    action.sa_handler = forwardToSignalThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace platform
