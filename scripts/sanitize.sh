#!/usr/bin/env bash
# Builds the test program under a sanitizer, in a build directory of its own,
# and runs its tests there through CTest. Any sanitizer report fails the run:
# AddressSanitizer's, LeakSanitizer's and ThreadSanitizer's go to files of
# their own, one per process, so that none is lost in the output of a server a
# test started and stopped, and are printed at the end; UndefinedBehaviorSanitizer
# (whose runtime keeps to standard error) ends the process at its first report.
#   scripts/sanitize.sh address   AddressSanitizer with UndefinedBehaviorSanitizer
#                                 (build-asan, or $ASAN_BUILD_DIR): the in-process suites
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan, or $TSAN_BUILD_DIR):
#                                 the suites whose parts run on several threads
#   SANITIZE_JOBS=3               compile jobs and tests at a time (default: one per core)
# Reports inside libraries we do not build are suppressed in tests/sanitizers/,
# each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler-cache.sh

KIND=${1:-}
JOBS=${SANITIZE_JOBS:-$(nproc)}

# The one place that picks the tests: CTest regular expressions over the
# "Suite.Test" names, what to run and what to leave out. Never here: tests
# that start JACK servers by fixed names, Chromium, an X display or the
# desktop window, nor the store kill test (they run in the plain build).
NOT_IN_PROCESS='Browser|InChromium|AudioEndToEnd|MicEndToEnd|OpenOutputPlaysTheCallbackIntoTheDefaultDevice'
NOT_IN_PROCESS+='|Soak|TwoInstances|Main|StoresUnderKill|Module\.|Desktop|Window|Webview'
case $KIND in
  address)
    BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
    RUN='.'
    # The sweeps of 100 random renders and of a thousand default diagrams run
    # past their time limits at AddressSanitizer's pace on a shared machine; the
    # other render tests take the same paths. The plugins' heap-bound checks
    # time each plugin call and read the resident memory of a JavaScript engine
    # we do not build: at this pace the calls meet their time limit before the
    # heap bound, and the quarantine holds what they free.
    SKIP="$NOT_IN_PROCESS|ParallelRender\.RandomInstrumentsKeepTheirPinnedChecksumsSerialAndParallel"
    SKIP+='|Shards/ThousandDefaultDiagrams\.|JsEngineTest\.(AHeapPastItsBoundIsStoppedAndGivenBack|ManyBigPluginsNeverCrowdOutAWellFormedOne|WhatPendingPromiseJobsHoldIsGivenBackByAFreshEngine)'
    SKIP+='|HostileInput\.ManyBigPluginsNeverCrowdOutAWellFormedOne'
    # Four renders of the random generator's largest diagrams: over four
    # minutes at this pace beside busy processes. The bounds they pass are
    # decoded in the other diagram rows and the codec's tree-bound cases.
    SKIP+='|HostileInput\.TheGeneratorsDeepestDiagramsAreTakenOnEveryDiagramRoute'
    # The tests that run plugins, whose calls meet the plugins' wall-clock
    # limits (a 2 s evaluation, 250 ms a frame), run after the rest, half as
    # many at a time: at this pace and beside a full set of other tests, a
    # call can outrun its limit.
    APART='^(JsEngine[A-Za-z]*|PluginHost|PlatformSpecifics|PluginMetaProbe[A-Za-z]*|PluginCodeHash|UserDefined[A-Za-z]*'
    APART+='|UserBlockStores|Plugins|PluginPages|HostileInput|TreeWriters|Executable|RenderOffTheIoThreads'
    APART+='|RouteTableServer|ExitWhileRendering)\.'
    ;;
  thread)
    BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
    # The mixer and the reclaimer, the hub, the stores, the players, swaps and takes.
    RUN='^(MixerTest|MixerRecording|MixSlot|ReclaimerTest|TasksTest|Channels|TreeChannel|HubStress|HubWiring'
    RUN+='|JsonStoreTest|PendingSavesRetry|[A-Za-z]*Reporter[A-Za-z]*|[A-Za-z]*Store|RecentsStore|CachedInstrument'
    RUN+='|Follower|LibraryCatalogues|UserBlockStores|VoiceAssignments|VoiceModes'
    RUN+='|SequencePlayerTest|SequenceAudioOffline|SequenceManagerTest|VoiceSequences|Recorder'
    RUN+='|SwapOperations|Mixes)\.'
    # Recordings of 10,000 steps: each step a sequence gains copies its list
    # of steps, minutes at this pace on two CPUs. One producer and the serial
    # consumer, whose threads the other recorder tests cover.
    SKIP="$NOT_IN_PROCESS|Recorder\.NotesPastTheBoundsAreLeftOut"
    SKIP+='|VoiceSequences\.ARecordingPastItsLastStepSaysSoOnceAndStillStops'
    APART=''
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread" >&2
    exit 2
    ;;
esac

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_SANITIZE="$KIND" >/dev/null
# The test programs of every layer (the api's and the application's bring the server they start).
TARGETS=(vantro_tests_codec vantro_tests_platform vantro_tests_engine vantro_tests_model vantro_tests_reporters
         vantro_tests_sequences vantro_tests_api vantro_tests_api_live vantro_tests_api_server vantro_tests_app)
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

SUPPRESSIONS=$PWD/tests/sanitizers
REPORTS=$PWD/$BUILD_DIR/sanitizer-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
SYMBOLIZER=$(command -v llvm-symbolizer || command -v llvm-symbolizer-22 || true)
common="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/report${SYMBOLIZER:+:external_symbolizer_path=$SYMBOLIZER}"
export ASAN_OPTIONS="$common:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common:suppressions=$SUPPRESSIONS/ubsan.supp"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp"

status=0
if [[ -n $APART ]]; then
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 -j "$JOBS" -R "$RUN" -E "$SKIP|$APART") || status=$?
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 -j "$(((JOBS + 1) / 2))" -R "$APART" -E "$SKIP") ||
    status=$?
else
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 -j "$JOBS" -R "$RUN" -E "$SKIP") || status=$?
fi

shopt -s nullglob
reports=("$REPORTS"/report.*)
for report in "${reports[@]}"; do
  echo "==== $report"
  cat "$report"
done
if ((${#reports[@]} > 0)); then
  echo "sanitize: ${#reports[@]} report(s) under $KIND" >&2
  status=1
fi
exit "$status"
