#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
# Tests are independent processes; run them in parallel. Each makes its own sandbox folders.
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 300
