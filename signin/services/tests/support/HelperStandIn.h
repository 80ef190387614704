#pragma once
// The helper-executable stand-in (kivo_quorrel_helper) installed where the sign-in library looks for
// its helper under a sandbox root, with its log, store and scripted behaviour beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/storage/HashGenerator.h"

namespace kivo::test {

class HelperStandIn {
 public:
  static std::string ProgramPath() { return std::string(KIVO_BINARY_DIR) + "/bin/kivo_quorrel_helper"; }

  // Installs the stand-in at ".../Zubro Desktop Common/Tarn/quorrel_helper.app/Contents/MacOS/".
  HelperStandIn() {
    zubro::vek::internal::OSUtils::GetCommonAppSupportFolderPath(common_);
    path_ = common_ + "Zubro Desktop Common/Tarn/" + zubro::vek::internal::FileLocations::kVekURelativePath;
    folder_ = path_.substr(0, path_.find_last_of('/'));
    zubro::vek::internal::FileSystemUtils::CreateDirectoryWithIntermediates(folder_);
    std::ifstream in(ProgramPath(), std::ios::binary);
    std::ofstream(path_, std::ios::binary) << in.rdbuf();
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  const std::string& common() const { return common_; }

  void script(const std::string& json) const { std::ofstream(folder_ + "/quorrel_helper.script") << json; }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ + "/quorrel_helper.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string store() const {
    std::ifstream in(folder_ + "/quorrel_helper.store");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string common_, path_, folder_;
};

// SHA-256 in lower-case hex, as the stand-in logs job values.
inline std::string Sha256Hex(const std::string& text) {
  if (text.empty()) return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string out;
  zubro::vek::internal::HashGenerator().GenerateHash(zubro::vek::internal::kHashSha256, text, out);
  return out;
}

}  // namespace kivo::test
