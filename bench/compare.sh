#!/usr/bin/env bash
# Side by side with a reference synthesizer: 256 notes held for ten seconds,
# rendered offline by fluidsynth with the General MIDI SoundFont and through
# our mixer block by block (unison off and on), in one run on this machine.
# Prints CPU seconds per second of audio for each and our share of fluidsynth's.
#
# fluidsynth is only run here as a yardstick: it is installed by this script
# (not by setup.sh) and nothing of it is linked or copied.
#
# Usage: bench/compare.sh [path/to/vantro_bench]   (default: build/vantro_bench)
# REPEAT=n sets the runs per contender (default 3; medians are reported).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BENCH="${1:-$ROOT/build/vantro_bench}"
REPEAT="${REPEAT:-3}"
SOUNDFONT=/usr/share/sounds/sf2/FluidR3_GM.sf2
RATE=48000

[[ "$REPEAT" =~ ^[1-9][0-9]?$ ]] || { echo "compare: REPEAT must be 1 to 99" >&2; exit 2; }
[[ -x "$BENCH" ]] || { echo "compare: no benchmark program at $BENCH (run scripts/build.sh)" >&2; exit 2; }

if ! command -v fluidsynth >/dev/null || [[ ! -f "$SOUNDFONT" ]]; then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  echo "compare: installing fluidsynth and fluid-soundfont-gm"
  "${SUDO[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -q --no-install-recommends \
    fluidsynth fluid-soundfont-gm
fi

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# ---- the MIDI files --------------------------------------------------------
# Format 0, 480 ticks a quarter at the default 120 bpm: 960 ticks a second.
# Channels 0-7 (9 is the drum kit) take program 81, the sawtooth lead, and
# keys 36-67 each, all at tick 0, like our 8 voices x 32 notes of the default
# saw; the sound stops and the track ends at 9,600 ticks (ten seconds).
# The silent file is the same ten seconds without a note: its cost (loading
# the SoundFont, running the synthesizer idle) is taken off fluidsynth's.
hex() { printf "\\x$(printf %02x "$1")"; }
be32() { hex $(($1 >> 24 & 255)); hex $(($1 >> 16 & 255)); hex $(($1 >> 8 & 255)); hex $(($1 & 255)); }
varlen() {  # a MIDI variable-length quantity
  local v=$1 bytes
  bytes=($((v & 127)))
  while ((v >>= 7)); do bytes=($(((v & 127) | 128)) "${bytes[@]}"); done
  for b in "${bytes[@]}"; do hex "$b"; done
}
write_midi() {  # write_midi FILE WITH_NOTES(0/1)
  local track="$WORK/track" ch key
  : >"$track"
  {
    for ch in 0 1 2 3 4 5 6 7; do
      hex 0; hex $((0xC0 + ch)); hex 81
    done
    if (($2)); then
      for ch in 0 1 2 3 4 5 6 7; do
        for key in $(seq 36 67); do hex 0; hex $((0x90 + ch)); hex "$key"; hex 100; done
      done
    fi
    # At ten seconds every channel's sound stops at once (All Sound Off), so
    # the player ends there rather than holding the notes for ever.
    varlen 9600; hex $((0xB0)); hex 120; hex 0
    for ch in 1 2 3 4 5 6 7; do hex 0; hex $((0xB0 + ch)); hex 120; hex 0; done
    hex 0; hex 255; hex 47; hex 0
  } >"$track"
  {
    printf 'MThd'; be32 6; hex 0; hex 0; hex 0; hex 1; hex 1; hex 224
    printf 'MTrk'; be32 "$(stat -c %s "$track")"
    cat "$track"
  } >"$1"
}
write_midi "$WORK/notes.mid" 1
write_midi "$WORK/silent.mid" 0

# ---- timing ------------------------------------------------------------------
# cpu_of OUT COMMAND...: runs the command and writes its user + system CPU seconds to OUT.
cpu_of() {
  local out=$1
  shift
  local TIMEFORMAT='%3U %3S'
  { time "$@" >"$WORK/log" 2>&1; } 2>"$WORK/time" || { cat "$WORK/log" >&2; return 1; }
  awk '{ printf "%.3f\n", $1 + $2 }' "$WORK/time" >"$out"
}

# Raw 16-bit stereo output, so the audio length is its size over 4 bytes a frame.
# A run that does not end in five minutes is cut off and fails the script.
FLUID=(timeout 300 fluidsynth -ni -q -R 0 -C 0 -r "$RATE" -o synth.polyphony=4096 -T raw -O s16)
fluid_run() {  # fluid_run MIDI: prints "cpu audio_seconds"
  rm -f "$WORK/out.raw"
  cpu_of "$WORK/cpu" "${FLUID[@]}" -F "$WORK/out.raw" "$SOUNDFONT" "$1"
  local bytes
  bytes=$(stat -c %s "$WORK/out.raw")
  echo "$(cat "$WORK/cpu") $(awk -v b="$bytes" -v r="$RATE" 'BEGIN { printf "%.3f", b / 4 / r }')"
}

# The median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.6f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# fluidsynth plays on about two seconds past the end of the track in both
# runs; the notes' own cost is the difference of the two runs over the ten
# seconds they sound.
NOTE_SECONDS=10
for f in fluid_whole fluid_silent fluid_net ours_plain ours_unison; do : >"$WORK/$f"; done
for ((i = 1; i <= REPEAT; i++)); do
  fluid_run "$WORK/notes.mid" >"$WORK/run"
  read -r notes_cpu notes_seconds <"$WORK/run"
  fluid_run "$WORK/silent.mid" >"$WORK/run"
  read -r silent_cpu silent_seconds <"$WORK/run"
  awk -v c="$notes_cpu" -v s="$notes_seconds" 'BEGIN { print c / s }' >>"$WORK/fluid_whole"
  awk -v c="$silent_cpu" -v s="$silent_seconds" 'BEGIN { print c / s }' >>"$WORK/fluid_silent"
  awk -v n="$notes_cpu" -v q="$silent_cpu" -v s="$NOTE_SECONDS" 'BEGIN { print (n - q) / s }' >>"$WORK/fluid_net"
  "$BENCH" --benchmark_filter='^BM_Mixer256NotesTenSeconds/' --benchmark_format=json >"$WORK/ours.json"
  # The counter lines come in the order of the arguments: unison 0, then 1.
  mapfile -t ours < <(awk -F': ' '/"cpu_per_audio_s"/ { sub(/,$/, "", $2); print $2 }' "$WORK/ours.json")
  ((${#ours[@]} == 2)) || { echo "compare: unexpected benchmark output" >&2; cat "$WORK/ours.json" >&2; exit 1; }
  echo "${ours[0]}" >>"$WORK/ours_plain"
  echo "${ours[1]}" >>"$WORK/ours_unison"
  echo "compare: run $i of $REPEAT done (fluidsynth rendered $notes_seconds s and $silent_seconds s)" >&2
done

fluid_whole=$(median <"$WORK/fluid_whole")
fluid_silent=$(median <"$WORK/fluid_silent")
fluid_net=$(median <"$WORK/fluid_net")
ours_plain=$(median <"$WORK/ours_plain")
ours_unison=$(median <"$WORK/ours_unison")

awk -v fw="$fluid_whole" -v fs="$fluid_silent" -v net="$fluid_net" -v op="$ours_plain" -v ou="$ours_unison" \
  -v runs="$REPEAT" 'BEGIN {
  printf "256 notes held for 10 s, CPU seconds per second of audio (median of %d runs)\n", runs
  printf "  fluidsynth, whole run (SoundFont loading included)  %.4f\n", fw
  printf "  fluidsynth, silent run                              %.4f\n", fs
  printf "  fluidsynth, the notes alone                         %.4f\n", net
  printf "  ours, unison off                                    %.4f\n", op
  printf "  ours, unison on                                     %.4f\n", ou
  if (net > 0) {
    printf "ours / fluidsynth notes, unison off   %.3f  (goal <= 0.2)\n", op / net
    printf "ours / fluidsynth notes, unison on    %.3f  (goal <= 0.5)\n", ou / net
  } else {
    print "fluidsynth notes cost nothing measurable: no ratio"
  }
  printf "ours / fluidsynth whole, unison off   %.3f\n", op / fw
  printf "ours / fluidsynth whole, unison on    %.3f\n", ou / fw
}'
