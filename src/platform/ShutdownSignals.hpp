#pragma once
#include <functional>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and handles them on a thread of their own: the first makes
// `onSignal` run once, on a thread of its own, then the process exits with
// status 0. A second one while it runs ends the process at once, with status
// 128 + its number, whatever is left unwritten. Call it first in main, before
// any other thread exists.
void installShutdownSignals(std::function<void()> onSignal);

}  // namespace platform
