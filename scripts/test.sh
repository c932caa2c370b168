#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors, and runs the suite.
# Extra arguments go to cmake's configure step (for example -DMQ4410_SANITIZE=ON); CTEST_ARGS, when
# set, picks the cases (for example "-L concurrency").
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
scripts/deps.sh
cmake -S . -B "$build" -DMQ4410_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 ${CTEST_ARGS:-}
