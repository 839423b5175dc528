/*
 * Sets glibc's malloc limits through mallopt and returns free pages with malloc_trim; the settings
 * hold for the whole process.
 */
#include "platform/HeapTrim.hpp"

#include <malloc.h>

#include <mutex>

namespace platform {

void limitHeapArenas() noexcept { ::mallopt(M_ARENA_MAX, HEAP_ARENA_LIMIT); }

bool releaseFreeHeap() noexcept { return ::malloc_trim(0) != 0; }

void keepFreedHeapForReuse() noexcept {
    static std::once_flag once;
    // std::call_once can throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_TOP_BYTES)); });
    } catch (...) {
        // Only speed is lost.
    }
}

}  // namespace platform
