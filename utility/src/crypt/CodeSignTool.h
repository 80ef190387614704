#pragma once
// Where CryptUtils finds the code-signing tool, and which key it trusts.
#include <optional>
#include <string>

namespace KivoUtils::crypt {

struct CodeSignTool {
  std::string toolPath;         // the signing tool
  std::string trustedKeyFile;   // empty: the key the tool was built to trust
};

// The tool set for this process: the override when one is set, else the built-in tool.
CodeSignTool GetCodeSignTool();
// For tests: another trusted key (or tool); nullopt goes back to the built-in one.
void SetCodeSignToolOverride(const std::optional<CodeSignTool>& tool);

}  // namespace KivoUtils::crypt
