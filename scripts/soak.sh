#!/usr/bin/env bash
# The soak: the server on the audio tap (a dummy JACK clock) for the given
# minutes (default 60) under random valid and invalid requests of every route
# at 250 per second with notes playing all the time, clients on "/ws" (one of
# them slow), "/ws/midi" and "/ws/performance". Every 10 s it samples resident
# memory, open descriptors, threads, the stores' size on disk (the files at the
# top of the storage root: what grows there grows in memory too, what is not
# stored should stay flat) and the audio callbacks into
# soak-runs/<time>/soak.csv and soak.png; the summary gives the stores' growth
# and largest files. It exits non-zero unless:
#   - after the warm-up (10 min, or a third of a shorter run) resident memory,
#     descriptors and threads grow no faster than the bounds below (least
#     squares). Memory is fitted on the quiet samples: each minute's last
#     sample is taken with the random requests held back until none is in
#     flight and the server's heap trim period (5 s) and 2 s more passed
#     (notes and the channels go on). Any other sample catches whatever
#     renders and requests are in flight, which swings memory by hundreds of
#     megabytes; what the server keeps or does not give back shows in the
#     quiet ones as well. A run with fewer than eight quiet samples after its
#     warm-up fits memory on the lower envelope instead (the least sample of
#     each eighth). Descriptors and threads are fitted on the lower envelope,
#     the least sample of each minute: a stream the requests opened (a mic
#     take, a recording) stays open through a quiet sample. The summary gives
#     the fits over each minute's least sample and over every sample beside
#     them, and the CSV marks the quiet samples and splits resident memory
#     into private (heap), file and shared pages, beside the plugin host's
#     (its JavaScript heap lives there, not in the server);
#   - no audio callback took longer than its 21.33 ms block, unless the
#     machine itself held real-time threads that do nothing (four probe
#     threads at the audio thread's priority, waking every 2 ms) off a core
#     past the block at least as often, and no callback outlasted the
#     machine's worst hold-off by more than a block: then the summary puts
#     them down to the machine, with both counts;
#   - no error line appears but those the invalid requests cause;
#   - a restart loads every store with what it held.
# Bounds per minute (override through the environment):
#   SOAK_MAX_RSS_SLOPE_KIB=512  SOAK_MAX_FD_SLOPE=0.5  SOAK_MAX_THREAD_SLOPE=0.2
# SOAK_JACK_NAME names its JACK server, so that two soaks can run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-60}
BUILD_DIR=${BUILD_DIR:-build}
if [[ ! -x "$BUILD_DIR/vantro-soak" || ! -x "$BUILD_DIR/vantro-server" ]]; then
  scripts/build.sh --target vantro-soak vantro-server
fi
RUN_DIR=${SOAK_RUN_DIR:-soak-runs/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$RUN_DIR"
WARMUP=$(awk -v m="$MINUTES" 'BEGIN { w = m * 60 / 3; if (w > 600) w = 600; print w }')
exec "$BUILD_DIR/vantro-soak" soak --run-dir "$(cd "$RUN_DIR" && pwd)" --minutes "$MINUTES" \
  --rate "${SOAK_RATE:-250}" --warmup-seconds "${SOAK_WARMUP_SECONDS:-$WARMUP}" \
  --max-rss-slope "${SOAK_MAX_RSS_SLOPE_KIB:-512}" --max-fd-slope "${SOAK_MAX_FD_SLOPE:-0.5}" \
  --max-thread-slope "${SOAK_MAX_THREAD_SLOPE:-0.2}" --jack-name "${SOAK_JACK_NAME:-vantro-soak}"
