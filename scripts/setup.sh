#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# only missing packages are installed, and apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-format  # scripts/check-format.sh (clang-format-14 on bookworm)
  ccache  # rebuilds recompile only what changed (scripts/compiler-cache.sh)
  lld  # the linker of every build (CMakeLists.txt): a one-file edit waits mostly on the link
  portaudio19-dev libportmidi-dev libasound2-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  # client bundle uploads are unpacked in-process
  libarchive-dev
  libboost1.81-dev libboost-json1.81-dev
  libjavascriptcoregtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unzip sox alsa-utils curl
  # real-time audio clock for the end-to-end audio tests: a dummy JACK
  # server and ALSA's JACK plugin
  jackd2 libasound2-plugins
  # the RealtimeSanitizer check (bookworm-security)
  clang-22 libclang-rt-22-dev
  # desktop flavour and its window tests (Xvfb, the system-browser opener)
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev xvfb xauth xdg-utils
  # the plugin pages' browser tests (driven by playwright-core from npm)
  chromium
  # the two-process peer test: network namespaces and a veth pair
  iproute2 util-linux
  libfmt-dev libfast-float-dev  # the JSON codec's float printer and parser
  # FFTW, the yardstick of the FFT benchmark (linked into vantro_bench only)
  libfftw3-dev
  gnuplot-nox  # the soak's plot (scripts/soak.sh)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  # jackd2 would otherwise ask whether to enable real-time priorities.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The plugin pages' code editor (embedded into the build) and the browser test
# driver, exactly as the lock file pins them. Node.js 20 and its npm come with
# the machine: Debian's npm cannot be installed beside it.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
STAMP="$ROOT/client/node_modules/.installed-lock.json"
if ! cmp -s "$ROOT/client/package-lock.json" "$STAMP" 2>/dev/null; then
  echo "setup: npm ci in client/"
  (cd "$ROOT/client" && npm ci --no-audit --no-fund)
  cp "$ROOT/client/package-lock.json" "$STAMP"
fi
