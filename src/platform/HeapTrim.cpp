#include "platform/HeapTrim.hpp"

#include <malloc.h>

namespace platform {

bool releaseFreeHeap() noexcept { return ::malloc_trim(0) != 0; }

}  // namespace platform
