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

# What the targets reach, and no more: a cold build stays short.
set(_fuzz_lib_sources
  "${CMAKE_SOURCE_DIR}/src/platform/VantroLog.cpp"
  "${CMAKE_SOURCE_DIR}/src/api/Conversions.cpp"
  "${CMAKE_SOURCE_DIR}/src/api/GeneratedResources.cpp"
  "${CMAKE_SOURCE_DIR}/src/api/RequestCodecs.cpp"
  "${CMAKE_SOURCE_DIR}/src/codec/FloatText.cpp"
  "${CMAKE_SOURCE_DIR}/src/codec/JsonReader.cpp"
  "${CMAKE_SOURCE_DIR}/src/codec/JsonWriter.cpp"
  "${CMAKE_SOURCE_DIR}/src/api/UploadChecks.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/AmpInterface.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/BufferHelpers.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Instrument/Instrument.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Instrument/OneShotInstrument.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Instrument/SampleTable.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Instrument/SamplerInstrument.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Instrument/StandardInstrument.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Mixer.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Reclaimer.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Comparator.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/DiagramModel.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Fft.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/FloatLanes.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/FrameEffects.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/GeneratorConfiguration.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/InHouseCatalogue.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/InstrumentMaker.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/UserDefinedTransformation.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/UserDefinedEffect.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/InterpolatingTransformations.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/MixingTransformations.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Primitive.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Reconciliation.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/RenderTasks.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Slideable.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/SlideableKinds.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/StandardInstrumentConstruction/Transformation.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/Voice.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/Charset.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/HeapTrim.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/HttpClient.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/JsEngine.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/JsStoppedPlugins.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/PlatformSpecifics.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/PluginHost.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/PluginMetaProbe.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/StorageRoot.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/Tasks.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/Utf16.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/Uuid.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/WebSocketClient.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/http/BoostSources.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/http/HttpServer.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/http/RequestGuard.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/http/Routing.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/BufferTap.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/CachedInstrument.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/CentralSerializer.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/EffectsReporter.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/FollowedNotes.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/JsonStore.cpp"
  "${CMAKE_SOURCE_DIR}/src/engine/MixSlot.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/PrimitivesReporter.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/TransformationsReporter.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/VoiceModes.cpp"
  "${CMAKE_SOURCE_DIR}/src/reporters/VoiceOverseer.cpp"
  "${CMAKE_SOURCE_DIR}/src/sequences/Sequence.cpp"
)
add_library(vantro_fuzz_core STATIC ${_fuzz_lib_sources} "${_fuzz_resources}")
target_compile_options(vantro_fuzz_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_include_directories(vantro_fuzz_core PUBLIC "${CMAKE_SOURCE_DIR}/src")
target_compile_definitions(vantro_fuzz_core PUBLIC
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
# The codec's float text: libfmt's shortest digits out, fast_float's parser in.
find_package(fmt 9.1 REQUIRED CONFIG)
find_package(FastFloat REQUIRED CONFIG)
target_link_libraries(vantro_fuzz_core PUBLIC Boost::headers Boost::json Threads::Threads PkgConfig::JSC
                      PkgConfig::PORTAUDIO LibArchive::LibArchive CURL::libcurl fmt::fmt FastFloat::fast_float)

file(GLOB _fuzz_targets CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*Fuzzer.cpp")
foreach(_source IN LISTS _fuzz_targets)
  get_filename_component(_name "${_source}" NAME_WE)
  add_executable(${_name} "${_source}")
  target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${_name} PRIVATE vantro_fuzz_core)
endforeach()
