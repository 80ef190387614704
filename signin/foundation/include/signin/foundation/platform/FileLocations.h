#pragma once
// Where files outside the sign-in library live: its helper executable, the keychain routing marker,
// the single-sign-on notification files and the maker's support files. Functions named "failed"
// return true for failure.
#include <string>
#include <vector>

namespace zubro::vek::internal {

class FileLocations {
 public:
  static constexpr const char* kVekURelativePath = "quorrel_helper.app/Contents/MacOS/quorrel_helper";
  static constexpr const char* kRoutingMarker = "KeychainRouteToVekU.CONFIG";
  // Folder below the common support folder that holds the maker's deployment files.
  static constexpr const char* kConfigurationFolder = "Vek Config";

  static bool WriteTextToFile(const std::string& text, const std::string& path);  // failed
  static bool GetVekUExecutablePath(std::string& path);                           // failed
  static void BuildSharedComponentPath(const std::string& relative, std::string& base);
  static void BuildKivoComponentPath(const std::string& relative, std::string& base);
  static int GetConfigurationFolderPath(std::string& path);
  // True when the routing marker is a regular file and both it and its folder belong to root or the
  // console user and are not writable by group or others.
  static bool IsKeychainRoutedToVekU();
  static bool GetSSOCheckFilePaths(std::vector<std::string>& paths);  // failed
  static bool ReadFirstLineOfSupportFile(const std::string& name, std::string& line);
};

}  // namespace zubro::vek::internal
