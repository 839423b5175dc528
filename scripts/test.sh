#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest,
# then the real-time-safety check of the audio path (clang's RealtimeSanitizer)
# and the AddressSanitizer and ThreadSanitizer runs, each in its own build
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/compiler-cache.sh
# The C++ sources as clang-format writes them (.clang-format): a file that
# differs fails the run (scripts/check-format.sh --fix rewrites it).
scripts/check-format.sh
scripts/build.sh
# What the README's first command (scripts/run.sh) builds, in its build
# directory, warning-free, and the server started once from it.
scripts/check-release.sh

# The audio tests start JACK servers by fixed names. JACK's registry of servers
# (/dev/shm/jack-shm-registry, eight entries) keeps the entry of a killed
# server and reclaims it only for the same name while that process id is free:
# on a long-lived machine a reused id reads as "server already active", and
# stale names fill it ("Too many servers already active"). Every JACK server
# and client maps the registry, so when no process maps it none is alive here
# and the stale files go.
registry=/dev/shm/jack-shm-registry
if [[ -e $registry ]]; then
  # The device too: a process in another mount namespace maps a registry of its own.
  file=$(printf '%02x:%02x %s' $(stat -c '%Hd %Ld %i' "$registry"))
  if ! { cat /proc/[0-9]*/maps 2>/dev/null || true; } |
      awk -v file="$file" '$4 " " $5 == file { found = 1 } END { exit !found }'; then
    rm -rf /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_sem.* /dev/shm/jack_db-*
  fi
fi

(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --timeout 300 -j "$(nproc)")

# setup.sh installs clang-22; its absence here is an error, never a skip.
RTSAN_BUILD_DIR=${RTSAN_BUILD_DIR:-build-rtsan}
if ! command -v clang++-22 >/dev/null; then
  echo "test: clang++-22 is missing after scripts/setup.sh; the RealtimeSanitizer check cannot run" >&2
  exit 1
fi
cmake -S . -B "$RTSAN_BUILD_DIR" -G Ninja -DVANTRO_RTSAN=ON -DCMAKE_CXX_COMPILER=clang++-22 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_WERROR=ON >/dev/null
cmake --build "$RTSAN_BUILD_DIR"
(cd "$RTSAN_BUILD_DIR" && ctest --output-on-failure --timeout 600)

# The in-process suites under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the parts that run on several threads under ThreadSanitizer, each in its
# own build directory (scripts/sanitize.sh); any report fails.
scripts/sanitize.sh address
scripts/sanitize.sh thread

# Fuzzing: every fuzz target for 20 s on its seed corpus (all at once, so the
# step takes about 20-40 s once build-fuzz is built); any crash, leak, time-out
# or out-of-memory fails the run. scripts/fuzz.sh [seconds] runs them longer.
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} scripts/fuzz.sh 20

# A one-minute soak (scripts/soak.sh): the server on the audio tap under random
# valid and invalid requests of every route, with the soak's checks: no audio
# callback over its 21.33 ms block (but those the machine's own hold-offs of
# idle real-time threads explain, see scripts/soak.sh), no error line but
# those the invalid requests cause, every store loads again after a restart.
# One minute is all warm-up, so its trend bounds only catch a gross leak:
# after the first 20 s, resident memory at most 512 MiB/min (the first minute
# grows every arena's heap to its renders' peak, and samples swing by over
# 100 MiB with the renders under way), descriptors at most 30/min, threads at
# most 30/min.
SOAK_WARMUP_SECONDS=20 SOAK_MAX_RSS_SLOPE_KIB=524288 SOAK_MAX_FD_SLOPE=30 SOAK_MAX_THREAD_SLOPE=30 \
  scripts/soak.sh 1
