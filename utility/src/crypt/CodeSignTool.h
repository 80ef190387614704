#pragma once
// Where CryptUtils finds the code-signing tool, and which key it trusts.
//
// The tool is installed at kInstalledCodeSignTool, a folder of root's. The environment variable
// kCodeSignToolVariable may name another copy (the tests and the demo name the one the build made).
// Either way the tool runs only when it is a trusted file (platform/TrustedFile.h): for a process
// running as root, a file that, with every folder above it, only root can change, so no other user
// can choose what root runs to check a signature. An elevation command does not hand the variable
// from a user to root, and the helper tool never passes it to the installer it starts for a user.
#include <chrono>
#include <optional>
#include <string>

namespace KivoUtils::crypt {

constexpr const char* kInstalledCodeSignTool = "/usr/libexec/kivo/kivo_codesign";
constexpr const char* kCodeSignToolVariable = "KIVO_CODESIGN_TOOL";
// How long one run of the tool may take before it is stopped and the signature counts as not
// verified. The tool reads every sealed byte: a bundle may hold up to 8 GiB, which a slow disk
// delivers in a minute or two; the installer's own bundle takes well under a second.
constexpr std::chrono::milliseconds kCodeSignToolDeadline = std::chrono::minutes(5);

struct CodeSignTool {
  std::string toolPath;         // the signing tool
  std::string trustedKeyFile;   // empty: the key the tool was built to trust
  std::chrono::milliseconds deadline = kCodeSignToolDeadline;  // for one run of the tool
};

// The tool set for this process: the override when one is set, else the tool the environment
// names, else the installed one.
CodeSignTool GetCodeSignTool();
// For tests: another trusted key (or tool); nullopt goes back to the default.
void SetCodeSignToolOverride(const std::optional<CodeSignTool>& tool);

}  // namespace KivoUtils::crypt
