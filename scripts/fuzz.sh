#!/usr/bin/env bash
# Runs every fuzz target (fuzz/*Fuzzer.cpp) for the given seconds (default 60)
# on a copy of its seed corpus (fuzz/corpus/<target>/, never grown by a run),
# and prints executions and coverage per target. Exits non-zero when a target
# crashed, leaked, timed out or ran out of memory; the input that did it is
# kept in the run's directory.
#   scripts/fuzz.sh [seconds]
#   FUZZ_TARGETS="CodecFuzzer StoreFuzzer"  only these
#   FUZZ_JOBS=2                             targets at a time (default: all)
#   FUZZ_RUNS=10000000                      also stop after this many executions
#   FUZZ_BUILD_DIR=build-fuzz
#   FUZZ_BUILD_JOBS=3                       compile jobs (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler-cache.sh
SECONDS_EACH=${1:-60}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}

if ! command -v clang++-22 >/dev/null; then
  echo "fuzz: clang++-22 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DVANTRO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-22 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_WERROR=ON >/dev/null
fi
# The targets reach up to the api layer: every core, as for the main build.
cmake --build "$BUILD_DIR" -j "${FUZZ_BUILD_JOBS:-$(nproc)}"

targets=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for source in fuzz/*Fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
JOBS=${FUZZ_JOBS:-${#targets[@]}}

RUN_DIR="$BUILD_DIR/runs/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$RUN_DIR"
SYMBOLIZER=$(command -v llvm-symbolizer-22 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:external_symbolizer_path=$SYMBOLIZER}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:external_symbolizer_path=$SYMBOLIZER}"

# One target: its own working corpus, log and artifacts under the run's directory.
run_target() {
  local name=$1 work="$RUN_DIR/$1"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -r "fuzz/corpus/$name/." "$work/corpus/"; fi
  local limits=(-rss_limit_mb=2048 -timeout=5 -max_total_time="$SECONDS_EACH" -print_final_stats=1
                -close_fd_mask=3 -artifact_prefix="$work/artifacts/")
  if [[ -n "${FUZZ_RUNS:-}" ]]; then limits+=(-runs="$FUZZ_RUNS"); fi
  local status=0
  "$BUILD_DIR/$name" "${limits[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

running=0
for name in "${targets[@]}"; do
  if [[ ! -x "$BUILD_DIR/$name" ]]; then
    echo "fuzz: no target $name in $BUILD_DIR" >&2
    exit 1
  fi
  run_target "$name" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-22s %12s %8s %8s  %s\n' target executions cov ft result
for name in "${targets[@]}"; do
  work="$RUN_DIR/$name"
  status=$(cat "$work/status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  final=$(grep -E '^#[0-9]+' "$work/log" | grep -E 'cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$final")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$final")
  result=ok
  if [[ "$status" != 0 ]]; then
    failed=1
    result="FAILED (exit $status): $(grep -m1 -E 'ERROR: |SUMMARY: |fuzz property broken' "$work/log" || echo 'see log')"
    result+=" -- log $work/log, input in $work/artifacts/"
  fi
  printf '%-22s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$failed"
