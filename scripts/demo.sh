#!/usr/bin/env bash
# The installer end to end, inside a new sandbox (system root and home folder under /tmp), against
# the loopback stand-in of the vendor's services:
#
#   1. a silent install of the sample product (Kivo Sketch 3.1.0 with its packages, fetched by the
#      install engine from the stand-in through the package manager);
#   2. a run with the page (headless without DISPLAY/WAYLAND_DISPLAY), walked by the page tester:
#      nobody is signed in, so the browser sign-in's page shows in the page's sign-in view; the tester
#      submits its form (the stand-in's sign-in form) with its default choice, Sign in, which answers
#      with a code that the installer exchanges for a device token; then the consent, options,
#      progress and finish screens; screenshots of the sign-in, options, progress and finish screens
#      in <sandbox>/screens/;
#   3. a silent update (the update check finds 3.2.0 in the product's update feed);
#   4. a silent uninstall.
#
# It prints each run's "Exit Code:" line (status for the page run), the installed files, the
# products database's rows and the stand-in's request count, checks the version each run leaves in
# the product's folder and in the database, and exits with status 1 when a run failed or left another
# state. The stand-in runs on 127.0.0.1 with a port of its own choice and a test certificate
# authority made here; every service address of the runs names it. The authority's and the server's
# private keys stay in the sandbox (mode 0600) and are deleted when the demo ends; the sandbox is
# left for inspection.
#
# Environment: BUILD_DIR (default build), JOBS (build jobs), KIVO_DEMO_SKIP_SETUP=1 (no package
# installation), KIVO_DEMO_LARGE_SIZE / KIVO_DEMO_SMALL_COUNT / KIVO_DEMO_SMALL_SIZE (the sample
# product's sizes; default 16 MiB, 400 files of 8 KiB).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE="$PWD"
if [ "${KIVO_DEMO_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$SOURCE/$BUILD_DIR" ;; esac
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target Install kivo_metasign kivo_codesign kivo_codesign_keys \
  kivo_services kivo_sample_product FWIM ZubroPIM htmlview_tester

fail() {
  echo "demo: $*" >&2
  exit 1
}

# The installer verifies code signatures with the code-signing tool the build made (otherwise with
# the installed /usr/libexec/kivo/kivo_codesign). A process running as root takes it only when the
# tool and every folder above it belong to root and nobody else may write them.
export KIVO_CODESIGN_TOOL="$BUILD_DIR/tools/kivo_codesign/kivo_codesign"

# ---- The sandbox ----
SANDBOX="$(mktemp -d /tmp/kivo-demo-XXXXXX)"
ROOT="$SANDBOX/root"
HOME_DIR="$SANDBOX/home"
SCREENS="$SANDBOX/screens"
TLS="$SANDBOX/tls"
mkdir -p "$ROOT" "$HOME_DIR" "$SCREENS" "$SANDBOX/server"
# The runs never install into the real system: the root is not "/" and both folders lie inside the sandbox.
REAL_SANDBOX="$(realpath -e "$SANDBOX")"
REAL_ROOT="$(realpath -e "$ROOT")"
REAL_HOME="$(realpath -e "$HOME_DIR")"
[ "$REAL_ROOT" != "/" ] || fail "refusing a system root of /"
case "$REAL_ROOT/" in "$REAL_SANDBOX"/?*) ;; *) fail "refusing a system root outside the sandbox: $REAL_ROOT" ;; esac
case "$REAL_HOME/" in "$REAL_SANDBOX"/?*) ;; *) fail "refusing a home outside the sandbox: $REAL_HOME" ;; esac
echo "Sandbox: $SANDBOX"

SERVICES_PID=""
cleanup() {
  if [ -n "$SERVICES_PID" ] && kill -0 "$SERVICES_PID" 2>/dev/null; then
    kill -TERM "$SERVICES_PID" 2>/dev/null || true
    wait "$SERVICES_PID" 2>/dev/null || true
  fi
  rm -f "$TLS/ca.key" "$TLS/server.key"
}
trap cleanup EXIT

# ---- The test certificate authority and the stand-in ----
(
  umask 077
  mkdir -p "$TLS"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > "$TLS/server.ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$TLS/ca.key" \
    -out "$TLS/ca.pem" -days 2 -subj "/CN=Kivo Demo Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$TLS/server.key" \
    -out "$TLS/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial \
    -out "$TLS/server.pem" -days 2 -extfile "$TLS/server.ext" 2>/dev/null
)
chmod 0644 "$TLS/ca.pem"
SERVICES_LOG="$SANDBOX/services-log.jsonl"
"$BUILD_DIR/bin/kivo_services" --port 0 --root "$SANDBOX/server" --log "$SERVICES_LOG" \
  --cert "$TLS/server.pem" --key "$TLS/server.key" --lifetime 3600 > "$SANDBOX/services.out" 2> "$SANDBOX/services.err" &
SERVICES_PID=$!
PORT=""
for _ in $(seq 1 200); do
  PORT="$(sed -n 's/^port=\([0-9][0-9]*\)$/\1/p' "$SANDBOX/services.out")"
  [ -n "$PORT" ] && break
  kill -0 "$SERVICES_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PORT" ] || fail "the stand-in did not start: $(cat "$SANDBOX/services.err")"
BASE="https://127.0.0.1:$PORT"
echo "Stand-in: $BASE (request log $SERVICES_LOG)"

# ---- The sample product and its signed bundle ----
"$BUILD_DIR/tools/kivo_sample_product/kivo_sample_product" --fixture tests/fixtures/bundles/product \
  --out "$SANDBOX/sample" --server-root "$SANDBOX/server" --base-url "$BASE" \
  --large-size "${KIVO_DEMO_LARGE_SIZE:-16777216}" --small-count "${KIVO_DEMO_SMALL_COUNT:-400}" \
  --small-size "${KIVO_DEMO_SMALL_SIZE:-8192}" --skip-launch > "$SANDBOX/sample.txt"
echo "== Sample product: packages on the stand-in"
sed 's/^/  /' "$SANDBOX/sample.txt"
VEK_REDIRECT_ORIGIN="$BASE" VEK_SIGNIN_INTERCEPT_ORIGIN="$BASE" BUILD_DIR="$BUILD_DIR" \
  bash scripts/make-bundle.sh --executable "$BUILD_DIR/bin/Install" --fixture "$SANDBOX/sample" \
  --out "$SANDBOX/product" --pim-library "$BUILD_DIR/suite_libraries/ZubroPIM/ZubroPIM.dylib" > /dev/null
INSTALL="$SANDBOX/product/Install.app/Contents/MacOS/Install"

# Every service address names the stand-in.
HOST="127.0.0.1:$PORT"
jq --arg host "$HOST" --arg base "$BASE" '
  . + {
    "reachabilityURL": ($base + "/"),
    "allowedPackageStorageLocations": [$base], "allowedAdminConsoleLocations": [$base],
    "assetCDNHost.plain": $host, "assetCDNHost.secure": $host, "assetStagingHost": $host,
    "vekRedirectOrigin": $base, "signinInterceptOrigin": $base, "installerInterceptUrl": ($base + "/oobe/"),
    "installerIdentityBaseUrl.production": $base, "installerIdentityBaseUrl.stage": $base,
    "installerDelegationBaseUrl.production": $base, "installerDelegationBaseUrl.stage": $base
  } + ([ "rezServiceHost.production", "rezServiceHost.stage", "rezServiceHost.qe", "rezCDNHost.production",
         "rezCDNHost.stage", "rezCDNHost.qe", "etsHost.development", "etsHost.qa", "etsHost.stage",
         "etsHost.production", "ingestHost.stage", "ingestHost.production", "vekWorkflowHost.development",
         "vekWorkflowHost.stage", "vekWorkflowHost.production", "vekLogUploadHost.development",
         "vekLogUploadHost.stage", "vekLogUploadHost.production", "vekIdentityHost.stage",
         "vekIdentityHost.production", "vekIntakeHost.stage", "vekIntakeHost.production" ]
       | map({(.): $host}) | add)' \
  "$SANDBOX/product/Install.app/Contents/Resources/deployment.json" > "$SANDBOX/deployment.json"

# The stand-in suite libraries where the installer looks for them: the install engine in the shared
# desktop component folder, the page tester in the maker's application-support folder.
install -D -m 0755 "$BUILD_DIR/suite_libraries/FWIM/FWIM.dylib" \
  "$ROOT/Library/Application Support/Zubro/Zubro Desktop Common/FWBox/FWIM.dylib"
install -D -m 0755 "$BUILD_DIR/tools/htmlview_tester/HTMLViewTester.dylib" \
  "$ROOT/Library/Application Support/Zubro/HTMLViewTester.dylib"

# The sign-in library keeps its keychain key in a file of the sandbox, not in the session's Secret Service.
RUN_ENV=(
  "KIVO_SYSTEM_ROOT=$ROOT" "KIVO_HOME=$HOME_DIR" "HOME=$HOME_DIR"
  "KIVO_DEPLOYMENT_CONFIG=$SANDBOX/deployment.json" "KIVO_CA_FILE=$TLS/ca.pem"
  "KIVO_KEYCHAIN_KEY_STORE=file"
  "no_proxy=127.0.0.1,localhost" "NO_PROXY=127.0.0.1,localhost"
)
LOG="$HOME_DIR/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log"
DB="$ROOT/Library/Application Support/Zubro/caps/fwpim.db"
PRODUCT="$ROOT/Applications/Kivo Sketch"
ICONS="$ROOT/Users/Shared/Zubro/Installer/Icons/KSKT_3.0"
FAILED=0

# Waits until no process but the stand-in runs with this sandbox as its system root: a relaunched
# copy from /tmp/<GUID>/, its helpers and the page's browser. Each look is one grep over every
# process's environment (a process that ends meanwhile is skipped).
wait_for_sandbox_processes() {
  local deadline=$((SECONDS + 120)) pid found environ
  while :; do
    found=""
    while IFS= read -r environ; do
      pid="${environ#/proc/}"
      pid="${pid%/environ}"
      [ "$pid" = "$$" ] && continue
      found="$pid"
      break
    done < <(grep -lzxF "KIVO_SYSTEM_ROOT=$ROOT" /proc/[0-9]*/environ 2>/dev/null || true)
    [ -z "$found" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && { echo "  process $found still runs"; return 1; }
    sleep 0.2
  done
}

# Runs the installer silently; its output (and a relaunched copy's, which shares it) goes to FILE.
# The pipe closes when the last process of the run has ended.
silent_run() {
  local name="$1" file="$SANDBOX/$1.out"
  shift
  echo "== $name: Install $*"
  set +e
  env "${RUN_ENV[@]}" "$INSTALL" "$@" < /dev/null | tr '\r' '\n' > "$file"
  local status=${PIPESTATUS[0]}
  set -e
  wait_for_sandbox_processes || FAILED=1
  grep -a -E '^(Update is available|No update is available|Checking for update)' "$file" | sed 's/^/  /' || true
  local line
  line="$(grep -a -o 'Exit Code: [0-9]*' "$file" | tail -1)"
  echo "  ${line:-no exit-code line} (process status $status)"
  if [ "$status" -ne 0 ] || [ "$line" != "Exit Code: 0" ]; then FAILED=1; fi
}

show_state() {
  echo "  installed files ($PRODUCT):"
  if [ -d "$PRODUCT" ]; then
    echo "    $(find "$PRODUCT" -type f | wc -l) files, $(du -sb "$PRODUCT" | cut -f1) bytes"
    (cd "$PRODUCT" && find . -type f ! -path './Contents/Resources/set*' | LC_ALL=C sort | sed 's|^\./|    |')
    [ -f "$PRODUCT/Contents/Info.json" ] && echo "    Contents/Info.json: $(tr -d '\n' < "$PRODUCT/Contents/Info.json")"
  else
    echo "    (none)"
  fi
  echo "  products database rows:"
  sqlite3 "$DB" "SELECT '    product ' || SAPCode || ' ' || ProductVersion || ' ' || ProcessorFamily FROM product_installation_info;
                 SELECT '    package ' || PackageName || ' ' || PackageVersion FROM package_installation_info ORDER BY 1;" 2>/dev/null || true
  echo "  icons folder: $([ -d "$ICONS" ] && echo "$ICONS" || echo "(none)")"
  echo "  stand-in requests so far: $(grep -c '"method":' "$SERVICES_LOG" || true)"
}

# Checks the state against what the run should have left: the product's version in its folder and in
# the products database ("" when it should be gone), and no copy of the product inside its own folder.
expect_state() {
  local want="$1" version row
  version=$(sed -n 's/.*"CodexVersion": *"\([^"]*\)".*/\1/p' "$PRODUCT/Contents/Info.json" 2>/dev/null || true)
  row=$(sqlite3 "$DB" "SELECT ProductVersion FROM product_installation_info WHERE SAPCode = 'KSKT'" 2>/dev/null || true)
  if [ "$version" != "$want" ] || [ "$row" != "$want" ]; then
    echo "  unexpected: version ${want:-(none)} wanted; the folder holds ${version:-(none)}, the database ${row:-(none)}"
    FAILED=1
  fi
  if [ -e "$PRODUCT/$(basename "$PRODUCT")" ]; then
    echo "  unexpected: a second copy inside the product's folder"
    FAILED=1
  fi
}

# 1. Silent install.
silent_run "Silent install" --silent=1
show_state
expect_state 3.1.0

# 2. The page, walked by the tester: the sign-in view (the stand-in's sign-in form, submitted as it
# comes), the consent screen, the options, progress and finish screens. The system browser that the
# browser sign-in opens beside the page is a program that does nothing (BROWSER for xdg-open).
echo "== Page run (install with the page)"
PAGE_ENV=("BROWSER=true")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then PAGE_ENV+=("KIVO_WEBVIEW_HEADLESS=1"); echo "  headless (no display)"; fi
cat > "$SANDBOX/walk.txt" <<EOF
view tyx
waitfor outcome 120
screenshot $SCREENS/sign-in.png
click signin-continue
view main
wait showPIIScreen 120
click piiContinue
wait showInstallOptionScreen 120
screenshot $SCREENS/options.png
click installOptionsContinue
wait showMainScreen 120
screenshot $SCREENS/progress.png
wait showInstallFinishScreen 300
screenshot $SCREENS/finish.png
click installFinishClose
EOF
set +e
env "${RUN_ENV[@]}" "${PAGE_ENV[@]}" "KIVO_HTMLVIEW_TESTER_SCRIPT=$SANDBOX/walk.txt" \
  "KIVO_HTMLVIEW_TESTER_RESULT=$SANDBOX/walk-result.txt" "$INSTALL" < /dev/null > "$SANDBOX/page.out" 2>&1
PAGE_STATUS=$?
set -e
wait_for_sandbox_processes || FAILED=1
echo "  status $PAGE_STATUS"
grep -a '^failed' "$SANDBOX/walk-result.txt" 2>/dev/null | sed 's/^/  walk: /' || true
echo "  sign-in codes exchanged for a device token at the stand-in: $(grep -a -c 'grant_type=bearer_authorization_code_device' "$SERVICES_LOG" || true)"
for shot in sign-in options progress finish; do
  if [ -s "$SCREENS/$shot.png" ]; then echo "  screenshot: $SCREENS/$shot.png"; else echo "  screenshot missing: $shot"; FAILED=1; fi
done
[ "$PAGE_STATUS" -eq 0 ] || FAILED=1
show_state
expect_state 3.1.0

# 3. Silent update (relaunched from a copy in /tmp/<GUID>/).
silent_run "Silent update" --update=1 --silent=1 --sapCode=KSKT --baseVersion=3.0 --productPlatform=osx10-64
show_state
expect_state 3.2.0

# 4. Silent uninstall (relaunched from a copy in /tmp/<GUID>/).
silent_run "Silent uninstall" --uninstall=1 --silent=1 --sapCode=KSKT --baseVersion=3.0 --productPlatform=osx10-64
show_state
expect_state ""

echo "== Installer log: $LOG"
echo "  start banners: $(grep -c 'Workflow start' "$LOG" || true), end banners: $(grep -c 'Workflow end' "$LOG" || true)"
kill -TERM "$SERVICES_PID" 2>/dev/null || true
wait "$SERVICES_PID" 2>/dev/null || true
SERVICES_PID=""
echo "== Stand-in stopped: $(grep -c '"method":' "$SERVICES_LOG" || true) requests, $(grep -c '"path":"/packages/' "$SERVICES_LOG" || true) of them for packages, $(grep -c '"path":"/updates/' "$SERVICES_LOG" || true) for the update feed"
echo "Sandbox left for inspection (remove it with: rm -rf $SANDBOX)"
if [ "$FAILED" -ne 0 ]; then
  echo "demo: a run failed" >&2
  exit 1
fi
