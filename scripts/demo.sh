#!/usr/bin/env bash
# Installs what is needed, builds the installer and runs its main job on the embedded defaults:
# a signed product bundle is assembled from the bundled example product (tests/fixtures/bundles/
# product) and the installer runs it silently, inside a sandbox system root and home folder under
# /tmp, so nothing touches the real system folders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target Install kivo_metasign kivo_codesign kivo-facts

SANDBOX="$(mktemp -d /tmp/kivo-demo-XXXXXX)"
mkdir -p "$SANDBOX/root" "$SANDBOX/home"
echo "Sandbox: $SANDBOX"

# The desktop manager's installer library is delivered with the bundle and code-signed.
printf 'desktop manager installer library\n' > "$SANDBOX/ZubroPIM.dylib"
BUILD_DIR="$PWD/$BUILD_DIR" bash scripts/make-bundle.sh --executable "$BUILD_DIR/bin/Install" \
  --fixture tests/fixtures/bundles/product --out "$SANDBOX/product" \
  --pim-library "$SANDBOX/ZubroPIM.dylib" > /dev/null

echo "== Machine facts and folders"
KIVO_SYSTEM_ROOT="$SANDBOX/root" KIVO_HOME="$SANDBOX/home" "$BUILD_DIR/tools/kivo-facts" | head -8

echo "== Silent product install: $SANDBOX/product/Install.app"
set +e
KIVO_SYSTEM_ROOT="$SANDBOX/root" KIVO_HOME="$SANDBOX/home" \
  "$SANDBOX/product/Install.app/Contents/MacOS/Install" --silent=1
STATUS=$?
set -e
echo "Process exit status: $STATUS"

LOG="$SANDBOX/home/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log"
if [ -f "$LOG" ]; then
  echo "== Installer log: $LOG"
  grep -E 'Workflow (start|end)' "$LOG" || true
fi
exit "$STATUS"
