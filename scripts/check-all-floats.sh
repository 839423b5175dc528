#!/usr/bin/env bash
# Writes and reads every one of the 2^32 float bit patterns through the JSON
# codec and holds each text and value against the standard library's
# formatting and parsing (a long run, not part of CTest). Needs a built tree.
# VANTRO_CHECK_THREADS=N sets the threads (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
exec "$BUILD_DIR/vantro_tests_codec" --gtest_also_run_disabled_tests \
  --gtest_filter='FloatTextAgreementTest.DISABLED_EveryFloatIsWrittenAndReadAsTheYardstickDoes'
