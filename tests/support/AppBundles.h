#pragma once
// Application bundles for tests of the application registry: "<folder>/<name>.app" with an XML
// Info.plist holding the given string entries and document extensions.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kivo::test {

inline void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// Writes the bundle and returns its path.
inline std::string MakeAppBundle(const std::string& folder, const std::string& name,
                                 const std::map<std::string, std::string>& strings,
                                 const std::vector<std::string>& extensions = {}) {
  const std::string bundle = folder + "/" + name + ".app";
  MakeFolders(bundle + "/Contents");
  std::ofstream out(bundle + "/Contents/Info.plist");
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : strings) {
    out << "  <key>" << key << "</key>\n  <string>" << value << "</string>\n";
  }
  if (!extensions.empty()) {
    out << "  <key>CFBundleDocumentTypes</key>\n  <array>\n    <dict>\n"
        << "      <key>CFBundleTypeExtensions</key>\n      <array>\n";
    for (const std::string& ext : extensions) out << "        <string>" << ext << "</string>\n";
    out << "      </array>\n    </dict>\n  </array>\n";
  }
  out << "  <key>LSMinimumSystemVersion</key>\n  <integer>10</integer>\n</dict>\n</plist>\n";
  return bundle;
}

}  // namespace kivo::test
