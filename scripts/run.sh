#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server headless on port 8080.
# With --window: builds and starts the desktop flavour (`vantro`) instead, which
# serves the same port and shows the client in its own window (or, without a
# usable window, in the system browser).
set -euo pipefail
cd "$(dirname "$0")/.."

target=vantro-server
case "${1:-}" in
  "") ;;
  --window) target=vantro ;;
  *)
    echo "usage: scripts/run.sh [--window]" >&2
    exit 2
    ;;
esac

scripts/setup.sh
# A warning from another compiler version or other flags must not stop the
# player's build: warnings fail only the project's own builds (CI builds this
# same configuration and fails on a warning there, scripts/check-release.sh).
VANTRO_WERROR=OFF BUILD_DIR=${BUILD_DIR:-build-release} BUILD_TYPE=Release scripts/build.sh --target "$target"
exec "${BUILD_DIR:-build-release}/$target"
