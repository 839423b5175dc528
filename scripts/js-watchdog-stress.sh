#!/usr/bin/env bash
# The long form of the JavaScript watchdog stress test: runs it again and
# again, each run in its own process, and counts the runs that aborted (the
# test passes or fails; an abort is the race it looks for). Pinned to cores
# 0-1 at nice 10 unless STRESS_CPUS/STRESS_NICE say otherwise.
#   scripts/js-watchdog-stress.sh [runs] [seconds per run]   (default 10 × 30 s)
#   VANTRO_JS_STRESS_ENGINES, VANTRO_JS_STRESS_FIRST_US, VANTRO_JS_STRESS_THEN_US
#   pass through (see tests/platform/JsEngineWatchdogStressTest.cpp); e.g. the
#   engine's slices shortened 50 times: FIRST_US=1000 THEN_US=200.
#   STRESS_FILTER picks the tests (default both: the engines in this process,
#   then the plugin hosts, whose aborts end only a helper, which is counted).
set -uo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10}
export VANTRO_JS_STRESS_SECONDS=${2:-30}
TESTS=${BUILD_DIR:-build}/vantro_tests_platform
LOG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/js-watchdog-stress.XXXXXX")

aborted=0 failed=0 calls=0 restarts=0
for ((run = 1; run <= RUNS; run++)); do
  log="$LOG_DIR/run-$run.log"
  taskset -c "${STRESS_CPUS:-0-1}" nice -n "${STRESS_NICE:-10}" \
    "$TESTS" --gtest_filter="${STRESS_FILTER:-JsEngineWatchdogStress.*}" >"$log" 2>&1
  status=$?
  if ((status > 128)); then
    aborted=$((aborted + 1))
    echo "run $run: killed by signal $((status - 128)) (log $log)"
  elif ((status != 0)); then
    failed=$((failed + 1))
    echo "run $run: failed (log $log)"
  fi
  for made in $(sed -n 's/^\[stress\] .* s: \([0-9]*\) calls.*/\1/p' "$log"); do calls=$((calls + made)); done
  for again in $(sed -n 's/^\[stress\] .*, \([0-9]*\) hosts started again$/\1/p' "$log"); do
    restarts=$((restarts + again))
  done
done
echo "runs $RUNS × ${VANTRO_JS_STRESS_SECONDS} s: $aborted aborted, $failed failed, $calls calls in the runs that ended," \
  "$restarts plugin hosts started again after their helper ended"
((aborted == 0 && failed == 0))
