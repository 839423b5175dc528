#!/usr/bin/env bash
# Builds what scripts/run.sh builds, as it builds it (the Release configuration
# of both flavours, in its build directory, warnings not fatal), all of it
# again, fails on any warning the build prints, and starts the headless server
# once: it must answer the client's page and end on SIGTERM. The server runs in
# a network namespace of its own (port 8080 is fixed) on a scratch storage
# root, with no audio device.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}

output=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$output" "$scratch"' EXIT

# Every object is compiled and every executable linked again (--clean-first):
# in a directory that is already up to date ninja would compile nothing and
# print no warning, whatever the sources hold. Through the compiler cache
# (scripts/compiler-cache.sh) an unchanged object is a cache hit, which prints
# its compiler's warnings again, so this costs little more than the links.
VANTRO_WERROR=OFF BUILD_DIR="$BUILD_DIR" BUILD_TYPE=Release scripts/build.sh --clean-first --target vantro-server vantro 2>&1 |
  tee "$output"
if grep -q "warning:" "$output"; then
  echo "check-release: the Release build warns (above)" >&2
  exit 1
fi

# Inside: loopback up, the server started, its page fetched, then SIGTERM; the
# server's exit status is the result.
unshare --user --map-root-user --net bash -c '
  set -u
  ip link set lo up
  HOME=$1 XDG_DATA_HOME=$1 ALSA_CONFIG_PATH=$3 "$2" >"$1/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    if curl -sf -o /dev/null http://127.0.0.1:8080/; then
      kill -TERM "$pid"
      wait "$pid"
      exit $?
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "check-release: the server ended before it answered" >&2
      cat "$1/server.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "check-release: the server did not answer within 120 s" >&2
  cat "$1/server.log" >&2
  kill -KILL "$pid"
  exit 1
' _ "$scratch" "$BUILD_DIR/vantro-server" "$PWD/tests/support/alsa-no-device.conf" || {
  echo "check-release: the Release server did not start, answer and stop" >&2
  exit 1
}
echo "check-release: the Release build of both flavours is warning-free; the server answered and stopped"
