#!/usr/bin/env bash
# Builds the whole test suite (every test program, the tools and the installer they start) with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own, and runs it.
# An invalid read or write, a use after free, a double free or undefined behaviour ends the program
# that met it with its own exit code, so the test that ran it fails; the report is in the test's
# output, or, for a program whose output the test does not keep, in LOG_DIR.
#
#   scripts/asan.sh                 build and run the whole suite
#   scripts/asan.sh -R 'Download'   extra arguments go to ctest (here: only matching tests)
#
# Settings: BUILD_DIR (default build-asan), JOBS (default 4: the machine is shared), LOG_DIR
# (default build-asan/sanitizer-logs: one file per program that reported something).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-asan}"
JOBS="${JOBS:-4}"
LOG_DIR="${LOG_DIR:-$(realpath -m "$BUILD_DIR")/sanitizer-logs}"

FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$BUILD_DIR" -j "$JOBS"

# Only the reports of an earlier run are removed: LOG_DIR may be a folder that holds other files.
mkdir -p "$LOG_DIR"
rm -f "$LOG_DIR"/asan.* "$LOG_DIR"/ubsan.*
# Every report also goes to a file of its own: a tool that a test starts and ends without reading
# its output still leaves its report there. Leak checks are off: the tools are short-lived, and the
# libraries they load keep allocations of their own until the process ends.
export ASAN_OPTIONS="detect_leaks=0:exitcode=67:log_path=$LOG_DIR/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:exitcode=68:log_path=$LOG_DIR/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Left out: tests that measure the process rather than its memory: the count of page faults (the
# sanitizer's shadow memory faults pages in of its own), the libraries the download tool loads at
# start (linked with the sanitizer, the tool names libxml2 among them), and a signing tool run under
# a 512 MiB address-space limit (the sanitizer reserves terabytes of address space for its shadow
# memory, so the tool cannot start under that limit).
EXCLUDE='_NOT_BUILT|^DownloadEngineTest\.WithoutSegmentChecksPieceBuffersAreReusedAndNeverFaultedInAgain$|^KivoDownloadToolTest\.StartsWithoutTheXmlLibraries$|^CryptUtilsChainTest\.OversizedSignatureFileIsRefusedUnread$'
status=0
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --timeout 3600 --output-on-failure -E "$EXCLUDE" "$@" || status=$?
reports=$(find "$LOG_DIR" -maxdepth 1 -type f \( -name 'asan.*' -o -name 'ubsan.*' \))
if [ -n "$reports" ]; then
  echo "sanitizer reports:" >&2
  echo "$reports" >&2
  status=1
fi
exit "$status"
