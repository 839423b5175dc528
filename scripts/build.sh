#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with Ninja. Warnings fail
# the build unless VANTRO_WERROR=OFF (scripts/run.sh's build for playing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler-cache.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVANTRO_WERROR="${VANTRO_WERROR:-ON}" >/dev/null
cmake --build "$BUILD_DIR" "$@"
