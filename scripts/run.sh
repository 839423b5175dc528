#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server headless on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-release} BUILD_TYPE=Release scripts/build.sh --target vantro-server
exec "${BUILD_DIR:-build-release}/vantro-server"
