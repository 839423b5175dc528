#pragma once
// Gives the free pages inside the allocator's heaps back to the system.
//
// Renders make and drop many frames on many threads; glibc keeps what they
// free in its arenas and only returns memory at an arena's top, so without
// this the resident size climbs while the live heap stays flat. Never call
// it from the audio thread: it takes the arenas' locks.
#include <chrono>
#include <cstddef>

namespace platform {

inline constexpr std::chrono::seconds HEAP_TRIM_PERIOD{5};

// The free top an arena keeps for the next render. glibc gives a thread
// arena's top back only when a free leaves it larger than this (malloc_trim
// does not reach it), so every arena may keep this much for good: it should
// hold one render thread's frames, and times HEAP_ARENA_LIMIT it bounds what
// stays resident.
inline constexpr std::size_t KEPT_FREE_TOP_BYTES = std::size_t{16} << 20;

// Allocator arenas the server may make. Each arena's heap grows to the most
// its threads ever held at once and stays near it between trims; glibc's
// default of eight per core gave one per busy thread (about 30), whose peaks
// added up to a resident size that kept climbing over hours.
inline constexpr int HEAP_ARENA_LIMIT = 8;

// Caps the arena count. glibc reads the cap when a thread first needs an
// arena of its own, so call it before any other thread starts.
void limitHeapArenas() noexcept;

// Returns true when some memory was released.
bool releaseFreeHeap() noexcept;

// Stops the allocator from handing an arena's free top back to the system on
// every free. A render makes and drops megabytes of frames; with the default
// threshold each render faulted all of its pages in again, which cost more
// than the arithmetic. A top up to KEPT_FREE_TOP_BYTES then stays for the
// next render; above it, the next free gives it back. Idempotent; safe from
// any thread.
void keepFreedHeapForReuse() noexcept;

}  // namespace platform
