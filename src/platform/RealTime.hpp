#pragma once
// VANTRO_REALTIME marks an entry of the audio path. Under clang it is
// [[clang::nonblocking]]: with -fsanitize=realtime (the separate build-rtsan
// check) every allocation, lock or blocking call made while such a function
// runs aborts with a report. Other compilers see nothing.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define VANTRO_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef VANTRO_REALTIME
#define VANTRO_REALTIME
#endif
