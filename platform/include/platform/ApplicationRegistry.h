#pragma once
// The application registry: which application bundles the machine has, found by bundle identifier
// or by a document they can open, and the text entries of a bundle's information dictionary.
//
// The stand-in scans application roots for "<name>.app/Contents/Info.plist" (XML property lists)
// on every question; nothing is cached. Roots, in order:
//   KIVO_APPLICATION_ROOTS   colon-separated folders, read at every scan
//   default                  "/Applications" under the system root
// Below a root, folders are walked up to kMaxScanDepth levels deep in name order, hidden folders
// included; links are never followed and a bundle is not looked into beyond its Info.plist.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kivo::platform {

class ApplicationRegistry {
 public:
  // Folder levels below a root that are searched for bundles ("<root>/a/b/c/d/X.app" at most).
  static constexpr int kMaxScanDepth = 4;
  // Folder entries looked at in one scan; the rest are not searched.
  static constexpr size_t kMaxScanEntries = 200000;
  // Largest Info.plist read; a larger one counts as no dictionary.
  static constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;

  virtual ~ApplicationRegistry() = default;

  // The first bundle (in scan order) whose CFBundleIdentifier is exactly `bundleIdentifier`, or "".
  virtual std::string pathForBundleIdentifier(const std::string& bundleIdentifier) = 0;
  // Every bundle whose CFBundleDocumentTypes list the file's extension among their
  // CFBundleTypeExtensions (letter case ignored), in scan order. None for a name without extension.
  virtual std::vector<std::string> applicationsForFile(const std::string& filePath) = 0;
  // The bundle's information entries whose values are texts. False when it has no readable
  // dictionary.
  virtual bool infoDictionary(const std::string& bundlePath,
                              std::map<std::string, std::string>& entries) = 0;
};

// The roots scanned now.
std::vector<std::string> ApplicationRoots();

// The process-wide registry: the scanning one unless a test set another (null restores it).
ApplicationRegistry& GetApplicationRegistry();
void SetApplicationRegistryForTesting(ApplicationRegistry* registry);

}  // namespace kivo::platform
