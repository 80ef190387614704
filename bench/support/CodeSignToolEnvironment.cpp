// The benchmarks start the installer and the tools, which verify code signatures with the
// code-signing tool the environment names; unless the caller named one, it is the build's.
#include <cstdlib>

namespace {
const bool kNamed = [] { return ::setenv("KIVO_CODESIGN_TOOL", KIVO_BENCH_CODESIGN_TOOL, 0) == 0; }();
}  // namespace
