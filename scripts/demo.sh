#!/usr/bin/env bash
# Installs what is needed, builds the installer and runs its main job on the embedded defaults,
# inside a sandbox system root and home folder under /tmp (nothing touches the real system folders).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target kivo-facts
SANDBOX="$(mktemp -d /tmp/kivo-demo-XXXXXX)"
mkdir -p "$SANDBOX/root" "$SANDBOX/home"
echo "Sandbox: $SANDBOX"
KIVO_SYSTEM_ROOT="$SANDBOX/root" KIVO_HOME="$SANDBOX/home" "$BUILD_DIR/tools/kivo-facts"
