#pragma once
#include <functional>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and handles them on a thread of their own: `onSignal` runs
// there once, then the process exits with status 0. Call it first in main,
// before any other thread exists.
void installShutdownSignals(std::function<void()> onSignal);

}  // namespace platform
