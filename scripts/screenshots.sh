#!/usr/bin/env bash
# Saves a picture of each client view into docs/ as client-<view>.png (the
# README shows them), taken by the browser test's layout case at 1024x768.
# Needs a build (scripts/build.sh); holds the test port like any browser test.
set -euo pipefail
cd "$(dirname "$0")/.."
docs="$PWD/docs"
cd "${BUILD_DIR:-build}"
CLIENT_SCREENSHOTS="$docs" ./vantro_tests_app --gtest_filter='Views/ClientInChromium.MainAndErrorPaths/layout'
