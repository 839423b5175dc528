# The layers of src/, bottom to top, each a static library that links only the
# ones below it, so that an upward call does not link (tests/LayersTest.cpp
# reads the includes). Used by the main build and by the sanitizer and fuzz
# builds, which take the layers they need:
#   vantro_add_layers(<prefix> <top layer> [EXTRA_API_SOURCES <file>...])
# makes <prefix>_codec ... <prefix>_<top layer>.
set(VANTRO_LAYERS codec platform engine model reporters sequences api)

function(vantro_add_layers prefix top)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXTRA_API_SOURCES")
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(fmt 9.1 REQUIRED CONFIG)
  find_package(FastFloat REQUIRED CONFIG)
  set(below "")
  foreach(layer IN LISTS VANTRO_LAYERS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp")
    # The native window needs WebKitGTK: it is vantro_desktop's, never a layer's.
    list(FILTER sources EXCLUDE REGEX "/src/platform/webview/|/src/platform/Window\\.cpp$")
    if(layer STREQUAL "api")
      list(APPEND sources ${arg_EXTRA_API_SOURCES})
    endif()
    set(target ${prefix}_${layer})
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${below})
    if(layer STREQUAL "codec")
      target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
      target_compile_definitions(${target} PUBLIC
        BOOST_ASIO_NO_DEPRECATED
        BOOST_BEAST_USE_STD_STRING_VIEW
        BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
      target_link_libraries(${target} PUBLIC Boost::headers Threads::Threads)
      # Float text: libfmt's shortest digits out, fast_float's parser in.
      target_link_libraries(${target} PRIVATE fmt::fmt FastFloat::fast_float)
    elseif(layer STREQUAL "platform")
      pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
      pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
      pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
      find_path(PORTMIDI_INCLUDE_DIR portmidi.h REQUIRED)  # PortMidi has no .pc file
      find_library(PORTMIDI_LIBRARY portmidi REQUIRED)
      find_library(PORTTIME_LIBRARY porttime REQUIRED)
      find_package(CURL REQUIRED)
      target_link_libraries(${target} PUBLIC PkgConfig::PORTAUDIO PkgConfig::JSC)
      target_include_directories(${target} PRIVATE "${PORTMIDI_INCLUDE_DIR}")
      target_link_libraries(${target} PRIVATE CURL::libcurl ${PORTMIDI_LIBRARY} ${PORTTIME_LIBRARY} PkgConfig::ALSA)
    elseif(layer STREQUAL "api")
      find_package(LibArchive REQUIRED)  # uploads are unpacked in-process
      target_link_libraries(${target} PRIVATE LibArchive::LibArchive)
    endif()
    set(below ${target})
    if(layer STREQUAL top)
      break()
    endif()
  endforeach()
endfunction()
