#pragma once
// Gives the free pages inside the allocator's heaps back to the system.
//
// Renders make and drop many frames on many threads; glibc keeps what they
// free in its arenas and only returns memory at an arena's top, so without
// this the resident size climbs while the live heap stays flat. Never call
// it from the audio thread: it takes the arenas' locks.
#include <chrono>

namespace platform {

inline constexpr std::chrono::seconds HEAP_TRIM_PERIOD{5};

// Returns true when some memory was released.
bool releaseFreeHeap() noexcept;

// Stops the allocator from handing an arena's free top back to the system on
// every free. A render makes and drops megabytes of frames; with the default
// threshold each render faulted all of its pages in again, which cost more
// than the arithmetic. Freed memory then stays until releaseFreeHeap (or the
// next allocation) takes it. Idempotent; safe from any thread.
void keepFreedHeapForReuse() noexcept;

}  // namespace platform
