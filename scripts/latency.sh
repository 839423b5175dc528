#!/usr/bin/env bash
# Note latency and HTTP throughput of the server on the audio tap (a dummy
# JACK clock), each in namespaces of its own; results under
# soak-runs/latency-<time>/ and soak-runs/throughput-<time>/.
#   latency:    POST /midiNoteOn -> its "/ws/midi" frame, and -> the first
#               block of the audio tap that carries the note: median and 99th
#               percentile over NOTES notes (default 1,000), first as the
#               machine is, then with one busy process per core.
#   throughput: POST /midiNoteOn over keep-alive from 8 connections, against
#               the server and, in turns, a plain Beast "hello" server
#               (bench/hello), 3 rounds of 10 s each; the goal is a ratio of
#               at least 0.5.
# Figures only: nothing here passes or fails on a time.
set -euo pipefail
cd "$(dirname "$0")/.."
NOTES=${1:-1000}
BUILD_DIR=${BUILD_DIR:-build}
if [[ ! -x "$BUILD_DIR/vantro-soak" || ! -x "$BUILD_DIR/vantro-server" || ! -x "$BUILD_DIR/vantro-hello-server" ]]; then
  scripts/build.sh --target vantro-soak vantro-server vantro-hello-server
fi
STAMP=$(date -u +%Y%m%d-%H%M%S)
mkdir -p soak-runs
"$BUILD_DIR/vantro-soak" latency --run-dir "$PWD/soak-runs/latency-$STAMP" --notes "$NOTES"
"$BUILD_DIR/vantro-soak" throughput --run-dir "$PWD/soak-runs/throughput-$STAMP" \
  --hello "$(cd "$BUILD_DIR" && pwd)/vantro-hello-server"
