# The real-time-safety check: the audio path (platform::audioStreamCallback,
# the output callback PortAudio calls, and all it calls; and
# platform::micStreamCallback, the microphone's) and the layers it links
# against, built with clang's RealtimeSanitizer, plus the test program that
# drives it from tests/rtsan.
# Configure with:
#   cmake -S . -B build-rtsan -G Ninja -DVANTRO_RTSAN=ON -DCMAKE_CXX_COMPILER=clang++-22
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 20)
  message(FATAL_ERROR "VANTRO_RTSAN needs clang 20 or later (clang++-22 from scripts/setup.sh), "
                      "not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

# Optimised like the release build; line tables only, so reports name file and line.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -gline-tables-only -DNDEBUG")
# GCC-only loop hints (#pragma GCC ivdep) are noise to clang.
add_compile_options(-fsanitize=realtime -fno-omit-frame-pointer -Wno-unknown-pragmas)
add_link_options(-fsanitize=realtime)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json)
find_package(GTest CONFIG REQUIRED)

# The audio path lives in the engine layer. The check drives it from control
# threads through the voice and mix stores as the server does, so it builds the
# layers up to the stores (cmake/Layers.cmake), and nothing above.
include(cmake/Layers.cmake)
vantro_add_layers(vantro_rtsan reporters)

enable_testing()
include(GoogleTest)
file(GLOB VANTRO_RTSAN_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/rtsan/*.cpp")
add_executable(vantro_rtsan_tests ${VANTRO_RTSAN_TEST_SOURCES})
target_include_directories(vantro_rtsan_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(vantro_rtsan_tests PRIVATE vantro_rtsan_reporters GTest::gtest GTest::gtest_main)
# Reports name file and line when a symbolizer is found.
find_program(VANTRO_LLVM_SYMBOLIZER NAMES llvm-symbolizer-22 llvm-symbolizer
             HINTS /usr/lib/llvm-22/bin)
set(_rtsan_env "")
if(VANTRO_LLVM_SYMBOLIZER)
  set(_rtsan_env "RTSAN_OPTIONS=external_symbolizer_path=${VANTRO_LLVM_SYMBOLIZER}")
endif()
gtest_discover_tests(vantro_rtsan_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 ENVIRONMENT "${_rtsan_env}")
