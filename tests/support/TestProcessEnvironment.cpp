// What ctest gives every test process, given as well to a test program started by hand (the whole
// binary, or with a filter): the build folder and the code-signing tool that the build made. A
// value already in the environment is kept.
#include <stdlib.h>

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("KIVO_BINARY_DIR", KIVO_TEST_BINARY_DIR, 0);
  ::setenv("KIVO_CODESIGN_TOOL", KIVO_TEST_CODESIGN_TOOL_PATH, 0);
  return true;
}();

}  // namespace
