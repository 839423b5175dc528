# The CTest labels of the tests: one kind each, and `slow` on those that take
# over about 5 s on a developer machine.
#   unit         in-process and quick: no child process (a death test's own
#                copy aside), no server, no browser; an in-process test that
#                takes seconds is integration
#   integration  in-process with real parts over time: a server on a loopback
#                port and its clients, the plugin host (the test executable
#                started again as the helper), a private X display
#   end-to-end   starts vantro-server or vantro, or plays through a JACK server
#   browser      drives the client in Chromium
# A test takes its executable's kind (vantro_add_tests in CMakeLists.txt: unit
# below the api layer, integration for api, end-to-end for app) unless a row
# below names it; rows are regular expressions over the CTest name
# ("Suite.Test"), and a later row wins over an earlier one.
#
# Read by ctest after the discovered tests (it applies the rows to the lists
# of names gtest_discover_tests leaves in <executable>_TESTS).

set(_kinds "")
function(tests_are label why)
  foreach(regex IN LISTS ARGN)
    list(APPEND _kinds "${label}" "${why}" "${regex}")
  endforeach()
  set(_kinds "${_kinds}" PARENT_SCOPE)
endfunction()

# ---- platform (unit) ----
tests_are(integration "a server on a loopback port and its clients"
  [[^HttpServer(Start)?Test\.]] [[^HttpClientTest\.]] [[^WebSocketClient(Test|Idle|Close)\.]])
tests_are(integration "the plugin host, a child process"
  [[^PluginHost\.]] [[^PlatformSpecifics\.]] [[^JsEngineWatchdogStress\.]])
tests_are(end-to-end "plays into a JACK server"
  [[^PortAudioInitializer\.OpenOutputPlaysTheCallbackIntoTheDefaultDevice$]])

# ---- engine (unit) ----
tests_are(integration "plugins run in the plugin host, a child process"
  [[^UserDefined(Effect|Transformation)(Test|Value)\.]])
tests_are(integration "in-process, but many renders on the render threads for seconds"
  [[^Shards/ThousandDefaultDiagrams\.]] [[^ParallelRender\.RandomInstrumentsKeepTheirPinnedChecksumsSerialAndParallel$]])

# ---- reporters (unit) ----
tests_are(integration "a master's note channel on a loopback port and its follower"
  [[^Follower\.]])

# ---- api (integration): the hub on a loopback port ----
tests_are(unit "wire messages and helpers, no server"
  [[^(Collection|Control|EngineSettings|Mic|Mix|Plugin|Preview|SampleInstrument|Sequence|SetAsInstrument)Messages\.]]
  [[^(TreeBuilderMacro|VoiceInstrument|Voice)Messages\.]]
  [[^ServerTree\.]]
  [[^(GridSlot|SafeJsString|StaticContentType|PeerAddress|FindSubarrayIndex|Base64|IsLoopback)\.]])
tests_are(unit "stores, files and operations called in-process, no server"
  [[^(GeneratedResources|ClientCacheExtraction|PluginEditorPage|RoutePath)\.]]
  [[^(OperationMessages|NoteOperations|CopyDirectoryContents)\.]]
  [[^SubscribeToPeerHostCaller\.OnlyThisMachineAndPrivateNetworksMayCall$]])
tests_are(end-to-end "starts vantro-server"
  [[^HostileInput\.]] [[^RenderOffTheIoThreads\.]] [[^RouteTable\.TheServerRegistersTheEightyRoutesInTableOrder$]]
  [[^RouteTableServer\.]]
  [[^SubscribeToPeerHostCaller\.ARefusedCallerGetsForbiddenAndChangesNothing$]] [[^ClientUploadRestart\.]])
tests_are(browser "a page of the server in Chromium"
  [[^ClientFiles\.ABrowserRunsTheScriptOfAGridSlot$]])

# ---- app (end-to-end) ----
tests_are(unit "reads the source tree" [[^Layers\.]])
tests_are(integration "a window of this process on a private X display" [[^WindowTest\.]] [[^WebviewTest\.]])
tests_are(browser "the client in Chromium" [[InChromium]])

# Over about 5 s: timings of a ctest -j3 run here, and ctest's averages on a
# shared build for the Chromium, JACK and store-kill tests. ClientTypeCheck
# (integration, slow) is labelled beside its add_test.
set(_slow "")
function(tests_are_slow)
  list(APPEND _slow ${ARGN})
  set(_slow "${_slow}" PARENT_SCOPE)
endfunction()
tests_are_slow(
  # in-process
  [[^Shards/ThousandDefaultDiagrams\.]] [[^ParallelRender\.RandomInstrumentsKeepTheirPinnedChecksumsSerialAndParallel$]]
  [[^HttpServerTest\.AReaderThatTakesNothingIsClosedAndASlowOneGetsItAll$]]
  [[^PlatformSpecifics\.HttpPostGivesUpOnAPeerThatNeverAnswers$]]
  # vantro-server, JACK, Chromium, the desktop executable
  [[^HostileInput\.(StalledReadersOfLargeAnswersHoldABoundedAmountOfMemory|APeerThatNeverAnswersHoldsNothingUp)$]]
  [[^HostileInput\.(AStateTreeOver64MiBIsEveryClientsFirstFrameAndHoldsNoRequestUp|ACrowdOfIdleConnectionsLocksNobodyOut)$]]
  [[^HostileInput\.(APluginHostThatEndsOrHangsNeverTakesTheServerWithIt|PluginsThatRunAwayAreStoppedAndLeaveTheEngineAsItWas)$]]
  [[^MicEndToEnd\.]] [[^MicWithoutDevice\.]] [[^StoresOnAFullDisk\.(SavesFail|WhatTheFullDiskRefused)]]
  [[^StoresUnderKill\.]] [[^(Mix|Sequence|Preview)?AudioEndToEnd\.]] [[^TwoInstances\.]]
  [[^FollowedMaster\.]] [[^DesktopExecutable\.Without]] [[^ClientInChromiumHeard\.]] [[^PluginPagesInChromium\.]])

# The include file: each executable's kind, then the rows.
get_property(_executables GLOBAL PROPERTY VANTRO_TEST_EXECUTABLES)
set(_code "# Written by cmake/TestLabels.cmake.\n")
set(_targets "")
foreach(_entry IN LISTS _executables)
  string(REPLACE "=" ";" _entry "${_entry}")
  list(GET _entry 0 _target)
  list(GET _entry 1 _default)
  list(APPEND _targets ${_target})
  string(APPEND _code "set(_kind_${_target} ${_default})\n")
endforeach()
string(APPEND _code "foreach(_target IN ITEMS ${_targets})\n"
                    "  foreach(_test IN LISTS \${_target}_TESTS)\n"
                    "    set(_labels \${_kind_\${_target}})\n")
while(_kinds)
  list(POP_FRONT _kinds _label _why _regex)
  string(APPEND _code "    if(_test MATCHES [==[${_regex}]==])  # ${_why}\n"
                      "      set(_labels ${_label})\n"
                      "    endif()\n")
endwhile()
string(APPEND _code "    set(_slow FALSE)\n")
foreach(_regex IN LISTS _slow)
  string(APPEND _code "    if(_test MATCHES [==[${_regex}]==])\n"
                      "      set(_slow TRUE)\n"
                      "    endif()\n")
endforeach()
string(APPEND _code "    if(_slow)\n"
                    "      list(APPEND _labels slow)\n"
                    "    endif()\n")
string(APPEND _code "    set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"\${_labels}\")\n"
                    "  endforeach()\n"
                    "endforeach()\n")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/test_labels.cmake" "${_code}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/test_labels.cmake")
