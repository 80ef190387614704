#!/usr/bin/env bash
# Assembles a signed installer bundle folder from an executable and the member files of a product or
# a suite:
#
#   <out>/Install.app/Contents/MacOS/Install        the executable
#   <out>/Install.app/Contents/Resources/           the project's resources/ folder (the page and
#                                                   its files), when the project has one
#   <out>/Install.app/Contents/Resources/deployment.json
#                                                   the public key that verifies the member files,
#                                                   and the sign-in library's client values and
#                                                   sign-in addresses (VEK_* variables replace them)
#   <out>/products/ resources/ common/              the member files (copied from --fixture)
#   <out>/resources/AppInfo.json                    the signature list of the member files
#
# The executable and the library are shipped stripped: their debug information goes to a separate
# file each in --debug-dir (default "<out>.debug", beside the output folder and never inside it),
# named "<file>.debug" and, by the file's build ID, ".build-id/xx/yyyy.debug"; the shipped file
# names it in a .gnu_debuglink section, so that a debugger finds it
# (gdb -iex "set debug-file-directory <out>.debug" <out>/Install.app/Contents/MacOS/Install).
# Signing comes after stripping: the signatures cover the bytes shipped.
#
# The member files and the executable are signed with a metadata key pair kept in --key-dir (made
# there when missing; default "<out>.keys", beside the output folder and never inside it). The
# bundle is code-signed with the build's code-signing key, the one the build's kivo_codesign trusts.
# Run the build first (cmake --build build): it makes kivo_metasign, kivo_codesign and that key.
#
# Usage: see usage() below, or run it with --help. --pim-library places the desktop manager's
# installer library at resources/<platform>/ZubroPIM.dylib, code-signed as a single file.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
EXECUTABLE="" FIXTURE="" OUT="" KEY_DIR="" PIM_LIBRARY="" DEBUG_DIR=""
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PLATFORM="osx10"
LIST_VERSION="1.0"
AUTHORITY="Developer ID Application: Zubro Systems Incorporated"

usage() {
  cat <<'EOF'
usage: scripts/make-bundle.sh --executable <file> --fixture <folder> --out <folder>
                              [--build-dir <folder>] [--key-dir <folder>] [--platform osx10|macarm64]
                              [--pim-library <file>] [--version <text>] [--debug-dir <folder>]
Assembles a signed installer bundle in <out> from the executable and the member files of the
fixture folder; run the build first (--build-dir, default build). --pim-library places the desktop
manager's installer library at resources/<platform>/ZubroPIM.dylib. The metadata key pair is kept
in --key-dir (default <out>.keys), the debug information in --debug-dir (default <out>.debug).
EOF
}
# Wrong usage: the problem, then the usage, on standard error; status 2.
usage_error() {
  [ -z "${1:-}" ] || echo "make-bundle: $1" >&2
  usage >&2
  exit 2
}
fail() {
  echo "make-bundle: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --executable) EXECUTABLE="${2:-}"; shift 2 ;;
    --fixture) FIXTURE="${2:-}"; shift 2 ;;
    --out) OUT="${2:-}"; shift 2 ;;
    --build-dir) BUILD_DIR="${2:-}"; shift 2 ;;
    --key-dir) KEY_DIR="${2:-}"; shift 2 ;;
    --platform) PLATFORM="${2:-}"; shift 2 ;;
    --pim-library) PIM_LIBRARY="${2:-}"; shift 2 ;;
    --version) LIST_VERSION="${2:-}"; shift 2 ;;
    --debug-dir) DEBUG_DIR="${2:-}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage_error "unknown argument $1" ;;
  esac
done
[ -n "$EXECUTABLE" ] && [ -n "$FIXTURE" ] && [ -n "$OUT" ] || usage_error "--executable, --fixture and --out are required"
case "$PLATFORM" in osx10|macarm64) ;; *) fail "platform must be osx10 or macarm64" ;; esac

OUT="${OUT%/}"
[ -n "$KEY_DIR" ] || KEY_DIR="$OUT.keys"
[ -n "$DEBUG_DIR" ] || DEBUG_DIR="$OUT.debug"
DEBUG_DIR="${DEBUG_DIR%/}"
case "$DEBUG_DIR/" in "$OUT"/*) fail "the debug folder must not lie inside $OUT" ;; esac
METASIGN="$BUILD_DIR/tools/kivo_metasign/kivo_metasign"
CODESIGN="$BUILD_DIR/tools/kivo_codesign/kivo_codesign"
CODESIGN_KEY="$BUILD_DIR/codesign/signing_private_key.b64"

[ -x "$METASIGN" ] || fail "$METASIGN is missing: build the project first"
[ -x "$CODESIGN" ] || fail "$CODESIGN is missing: build the project first"
[ -f "$CODESIGN_KEY" ] || fail "$CODESIGN_KEY is missing: build the project first"
[ -f "$EXECUTABLE" ] && [ -x "$EXECUTABLE" ] || fail "$EXECUTABLE is not an executable file"
[ -d "$FIXTURE/products" ] || fail "$FIXTURE has no products folder"
[ -f "$FIXTURE/products/Driver.xml" ] || [ -f "$FIXTURE/products/SuiteInfo.xml" ] ||
  fail "$FIXTURE/products holds neither Driver.xml nor SuiteInfo.xml"
# Member files are plain files and folders: a link could stand for anything outside the bundle.
if [ -n "$(find "$FIXTURE" -type l -print -quit)" ]; then fail "$FIXTURE holds symbolic links"; fi
if [ -e "$OUT" ] && [ -n "$(ls -A "$OUT")" ]; then fail "$OUT exists and is not empty"; fi
if [ -n "$PIM_LIBRARY" ] && [ ! -f "$PIM_LIBRARY" ]; then fail "$PIM_LIBRARY is not a file"; fi
for tool in objcopy strip readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (binutils)"
done
if [ -L "$DEBUG_DIR" ]; then fail "$DEBUG_DIR is a symbolic link"; fi

# Copies an executable or a library into the bundle. An ELF file is shipped without its debug
# information, which goes to the debug folder (see above); any other file is copied as it is.
is_elf() {
  [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = "7f454c46" ]
}
ship() {
  local source="$1" target="$2" kind="$3"
  install -m 0755 "$source" "$target"
  is_elf "$target" || return 0
  mkdir -p "$DEBUG_DIR"
  local debug
  debug="$DEBUG_DIR/$(basename "$target").debug"
  rm -f "$debug"
  objcopy --only-keep-debug "$target" "$debug"
  chmod 0644 "$debug"
  if [ "$kind" = library ]; then
    strip --strip-unneeded "$target"
  else
    strip --strip-debug "$target"
  fi
  objcopy --add-gnu-debuglink="$debug" "$target"
  local id
  id="$(LC_ALL=C readelf -n "$target" | sed -n 's/^ *Build ID: *\([0-9a-f]\{3,\}\)$/\1/p' | head -n 1)"
  if [ -n "$id" ]; then
    mkdir -p "$DEBUG_DIR/.build-id/${id:0:2}"
    rm -f "$DEBUG_DIR/.build-id/${id:0:2}/${id:2}.debug"
    ln "$debug" "$DEBUG_DIR/.build-id/${id:0:2}/${id:2}.debug"
  fi
}

# The bundle and the member files.
APP="$OUT/Install.app"
mkdir -p "$APP/Contents/MacOS" "$APP/Contents/Resources"
ship "$EXECUTABLE" "$APP/Contents/MacOS/Install" executable
if [ -d "$ROOT/resources" ]; then
  if [ -n "$(find "$ROOT/resources" -type l -print -quit)" ]; then fail "$ROOT/resources holds symbolic links"; fi
  cp -R "$ROOT/resources/." "$APP/Contents/Resources/"
fi
for folder in products resources common; do
  if [ -d "$FIXTURE/$folder" ]; then cp -R "$FIXTURE/$folder" "$OUT/"; fi
done
mkdir -p "$OUT/resources"
rm -f "$OUT/resources/AppInfo.json"
if [ -n "$PIM_LIBRARY" ]; then
  mkdir -p "$OUT/resources/$PLATFORM"
  ship "$PIM_LIBRARY" "$OUT/resources/$PLATFORM/ZubroPIM.dylib" library
  "$CODESIGN" --sign --key="$CODESIGN_KEY" --identifier=com.zubro.ZubroPIM --authority="$AUTHORITY" \
    "$OUT/resources/$PLATFORM/ZubroPIM.dylib" >/dev/null
fi

# The metadata key pair (kept outside the bundle; the private half only readable by its owner).
mkdir -p "$KEY_DIR"
chmod 0700 "$KEY_DIR"
PRIVATE_KEY="$KEY_DIR/metadata_private_key.b64"
PUBLIC_KEY="$KEY_DIR/metadata_public_key.b64"
"$METASIGN" --generate-key --if-missing "$PRIVATE_KEY" "$PUBLIC_KEY"
PUBLIC_TEXT="$(tr -d '\n' < "$PUBLIC_KEY")"
case "$PUBLIC_TEXT" in *[!A-Za-z0-9+/=]*|"") fail "$PUBLIC_KEY is not Base64 text" ;; esac
# The sign-in library's deployment values: the library's client at the identity service and its
# secret (never built into the program), the sign-in redirect origin, the installer's intercept URL
# (that origin + "/"), the origin of the sign-in pages and the log-collection service's name.
VEK_CLIENT_ID="${VEK_DEFAULT_CLIENT_ID:-VekLibrary1}"
VEK_CLIENT_SECRET="${VEK_DEFAULT_CLIENT_SECRET:-3a6c91d0-e25b-4f88-b07c-1d4e6f2a95b8}"
VEK_ORIGIN="${VEK_REDIRECT_ORIGIN:-https://oobe.zubro.com}"
VEK_PAGES_ORIGIN="${VEK_SIGNIN_INTERCEPT_ORIGIN:-https://signin.zubro.com}"
VEK_LOG_SERVICE="${VEK_LOG_COLLECTION_SERVICE_NAME:-vlogs}"
for value in "$VEK_CLIENT_ID" "$VEK_CLIENT_SECRET" "$VEK_ORIGIN" "$VEK_PAGES_ORIGIN" "$VEK_LOG_SERVICE"; do
  case "$value" in *[!A-Za-z0-9:/._-]*|"") fail "a sign-in deployment value holds characters a JSON text would need escaped" ;; esac
done
case "$VEK_ORIGIN" in https://*/*|https://) fail "VEK_REDIRECT_ORIGIN must be an https origin without a path" ;; https://*) ;; *) fail "VEK_REDIRECT_ORIGIN must be an https origin" ;; esac
printf '{\n  "metadataPublicKey": "%s",\n  "vekDefaultClientId": "%s",\n  "vekDefaultClientSecret": "%s",\n  "vekRedirectOrigin": "%s",\n  "installerInterceptUrl": "%s/",\n  "signinInterceptOrigin": "%s",\n  "vekLogCollectionServiceName": "%s"\n}\n' \
  "$PUBLIC_TEXT" "$VEK_CLIENT_ID" "$VEK_CLIENT_SECRET" "$VEK_ORIGIN" "$VEK_ORIGIN" "$VEK_PAGES_ORIGIN" "$VEK_LOG_SERVICE" \
  > "$APP/Contents/Resources/deployment.json"

# The signature list: the executable, then every member file in byte order of its path.
MEMBERS=("Install.app/Contents/MacOS/Install")
while IFS= read -r -d '' member; do
  MEMBERS+=("${member#./}")
done < <(cd "$OUT" && find ./products ./resources ./common -type f ! -path ./resources/AppInfo.json -print0 2>/dev/null |
         LC_ALL=C sort -z)
"$METASIGN" --appinfo --key="$PRIVATE_KEY" --root="$OUT" --out="$OUT/resources/AppInfo.json" \
  --version="$LIST_VERSION" "${MEMBERS[@]}"

# The code signature of the bundle (after deployment.json, which it seals), and a check of it.
"$CODESIGN" --sign --key="$CODESIGN_KEY" --identifier=com.zubro.Install --authority="$AUTHORITY" "$APP" >/dev/null
"$CODESIGN" --verify -R="anchor trusted" "$APP" >/dev/null || fail "the bundle's code signature does not verify"

echo "Bundle: $APP"
echo "Signed members: ${#MEMBERS[@]} (list: $OUT/resources/AppInfo.json)"
echo "Metadata keys: $KEY_DIR"
if [ -d "$DEBUG_DIR" ]; then echo "Debug information: $DEBUG_DIR"; fi
