#!/usr/bin/env bash
# Builds the unit tests of the workflow, the UI, analytics, the download engine, the package manager
# and the sign-in subsystems with ThreadSanitizer, in a build folder of their own, and runs them.
# Only those test programs and what they need are built (the helper programs they start are
# instrumented too). A race, a lock-order inversion or a thread leak that the sanitizer reports ends
# the test program that met it, so the test fails; the report is in the test's output.
#
#   scripts/tsan.sh                 build and run every listed test program
#   scripts/tsan.sh -R 'Spinner'    extra arguments go to ctest (here: only matching tests)
#
# Settings: BUILD_DIR (default build-tsan), JOBS (default 4: the machine is shared).
# Only third-party noise is suppressed, in scripts/tsan.supp, each entry with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-tsan}"
JOBS="${JOBS:-4}"
TARGETS=(
  workflow_tests
  ui_tests ui_webview_tests
  download_engine_tests package_manager_tests
  analytics_tests
  signin_foundation_tests signin_services_tests signin_controller_tests signin_browser_tests
  signin_json_tests signin_userprofile_tests
)

FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

# halt_on_error: the first report ends the program with exit code 66, which fails its test.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The sanitizer slows every program down several times: generous time-outs (the two hostile-input
# tests of the workflow, which pass megabytes through every handler, take about 20 minutes each). Test programs that were
# not built here (the other subsystems') register only a "_NOT_BUILT" placeholder, left out.
# Left out as well: tests that require the browser's sandbox to start. Its probe forks and enters
# a user namespace in the child; under the sanitizer the forked child runs the sanitizer's own
# background thread, and the kernel refuses a user namespace to a process with more than one thread.
# The web view probe's own tests run a tool that is none of the listed test programs: left out.
# Left out too: two download engine tests that measure the process, not its threads: the count of
# page faults (the sanitizer's shadow memory faults pages in of its own) and the libraries the
# download tool loads at start (linked with the sanitizer, the tool names libxml2 among them).
EXCLUDE='_NOT_BUILT|^kivo_webview_probe\.|^DownloadEngineTest\.WithoutSegmentChecksPieceBuffersAreReusedAndNeverFaultedInAgain$|^KivoDownloadToolTest\.StartsWithoutTheXmlLibraries$|^Browser\.StartsWithPrivateFolderAndLeavesNothingBehind$|^BrowserUserTest\.RootRunsTheBrowserAsTheConsoleUserWithItsSandbox$'
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --timeout 3600 --output-on-failure -E "$EXCLUDE" "$@"
