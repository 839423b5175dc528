#pragma once
// Which sanitizer this build runs under, for the few checks a sanitizer
// changes by design: AddressSanitizer keeps freed memory in quarantine and
// maps shadow memory, so resident-memory figures mean something else there.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define VANTRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRO_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VANTRO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTRO_TEST_TSAN 1
#endif
#endif

namespace testsupport {

#ifdef VANTRO_TEST_ASAN
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#ifdef VANTRO_TEST_TSAN
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif

// Resident memory is not the program's own under either sanitizer: both map
// shadow memory, replace the allocator and keep freed blocks (AddressSanitizer
// a quarantine of them, ThreadSanitizer their history).
inline constexpr bool residentMemoryIsMeaningful = !underAddressSanitizer && !underThreadSanitizer;

}  // namespace testsupport

// Skips the rest of a test that measures the allocator or resident memory.
#define SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS()  \
    if (!testsupport::residentMemoryIsMeaningful) \
    GTEST_SKIP() << "a sanitizer's allocator and shadow memory make resident memory no measure of ours"

// A bound on resident memory, checked only where it measures the program;
// takes a message as EXPECT_LT does.
#define EXPECT_RESIDENT_LT(value, bound)            \
    if (!testsupport::residentMemoryIsMeaningful) { \
    } else                                          \
        EXPECT_LT(value, bound)
