#pragma once
// Signs a file with the build's code-signing key (the key the signature check trusts), naming the
// maker as its authority; or with the maker named by a key the check does not trust.
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace kivo::test {

inline int SignWithBuildKey(const std::string& path) {
  return RunProgram({KIVO_CODESIGN_TOOL_PATH, "--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
                     "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path});
}

// A key pair of the test's own, which the signature check does not trust.
inline int SignWithOtherKey(const std::string& folder, const std::string& path) {
  const std::string key = folder + "/other.key", pub = folder + "/other.pub";
  if (RunProgram({KIVO_CODESIGN_TOOL_PATH, "--generate-key", key, pub}) != 0) return -1;
  return RunProgram({KIVO_CODESIGN_TOOL_PATH, "--sign", "--key=" + key,
                     "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path});
}

}  // namespace kivo::test
