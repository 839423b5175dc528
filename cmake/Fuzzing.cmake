# The fuzz targets: one libFuzzer program per fuzz/<Name>Fuzzer.cpp, built with
# clang's fuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, over the
# library sources they reach (instrumented for coverage, not linked with the
# fuzzer's main). scripts/fuzz.sh builds and runs them.
# Configure with:
#   cmake -S . -B build-fuzz -G Ninja -DVANTRO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-22
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 20)
  message(FATAL_ERROR "VANTRO_FUZZ needs clang 20 or later (clang++-22 from scripts/setup.sh), "
                      "not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

# Optimised, with line tables so reports name file and line.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
# GCC-only loop hints (#pragma GCC ivdep) are noise to clang. A sanitizer
# finding is fatal, so that libFuzzer keeps the input.
add_compile_options(-fno-omit-frame-pointer -Wno-unknown-pragmas -fno-sanitize-recover=all)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json)
find_package(LibArchive REQUIRED)
find_package(CURL REQUIRED)

# Only the plugin API script is embedded: the plugin probe needs it, nothing
# here serves the client.
set(_fuzz_resources "${CMAKE_BINARY_DIR}/generated/GeneratedResourcesData.cpp")
add_custom_command(
  OUTPUT "${_fuzz_resources}"
  COMMAND ${CMAKE_COMMAND}
          "-DCLIENT_DIR=${CMAKE_SOURCE_DIR}/client"
          "-DFILES=plugin_api.js"
          "-DOUTPUT=${_fuzz_resources}"
          -P "${CMAKE_SOURCE_DIR}/cmake/EmbedClient.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/client/plugin_api.js" "${CMAKE_SOURCE_DIR}/cmake/EmbedClient.cmake"
  COMMENT "Embedding the plugin API script"
  VERBATIM)

# The targets reach up to the api layer (request codecs, upload checks); the
# layers are built instrumented for coverage (cmake/Layers.cmake).
include(cmake/Layers.cmake)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
vantro_add_layers(vantro_fuzz api
  EXTRA_API_SOURCES "${_fuzz_resources}")

file(GLOB _fuzz_targets CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*Fuzzer.cpp")
foreach(_source IN LISTS _fuzz_targets)
  get_filename_component(_name "${_source}" NAME_WE)
  add_executable(${_name} "${_source}")
  target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${_name} PRIVATE vantro_fuzz_api)
endforeach()
