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

}  // namespace platform
