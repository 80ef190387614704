/*
 * Fills a property bag with folder paths and rewrites relative EsdDirectory values in a driver's
 * XML as paths beside the driver file. Folder tokens are looked up one at a time, and a failure is
 * recorded in the bag as a marker value that token expansion recognises. For the driver, each
 * folder value first passes the checks in ResolvedFolder, and only then is its element replaced. A
 * prefix test and a configuration read complete the helpers.
 */
#include "bootstrap/FWUtils.h"

#include <utility>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/Path.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWProperty.h"

using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace FW {

// Works on the text alone, counting how deep the path is after each component. "a/../b" runs 1, 0,
// 1 and passes; "a/../../b" reaches -1 and fails. An empty path passes.
bool staysInsideFolder(const std::string& relative) {
  if (!relative.empty() && relative[0] == '/') return true;  // absolute: not joined beside anything
  int depth = 0;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    const std::string part = relative.substr(i, j - i);
    if (part == "..") {
      // Fails at the first step above the start, because later components could bring the depth
      // back up and hide it.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

namespace {


// The new absolute folder for a written EsdDirectory value, or false when it must stay.
bool ResolvedFolder(const std::string& driverFilePath, const std::string& value, bool force,
                    std::string& resolved) {
  // An empty value is never resolved. Force skips only the test for an existing path; the check
  // against climbing out of the folder applies either way.
  if (value.empty()) return false;
  if (!force && FileUtils::PathExists(value)) return false;
  if (!staysInsideFolder(value)) return false;
  resolved = value;
  resolvePathBesideFile(driverFilePath, resolved);
  return true;
}

}  // namespace

bool resolveFolderToken(FWProperty& bag, const std::string& token) {
  std::string existing;
  // An entry already in the bag wins, so a value set beforehand survives and a folder that failed
  // once is not looked up again.
  if (bag.get(token, existing)) return true;
  Path folder;
  // The leading :: selects the global lookup function rather than this one of the same name.
  if (::resolveFolderToken(token, folder)) {
    bag.set(token, folder.str());
    return true;
  }
  // The marker makes expandTokens stop and return false at this token instead of inserting a bogus
  // path.
  bag.set(token, FWProperty::kErrorMarker);
  return false;
}

bool addStandardFolderTokens(FWProperty& bag) {
  static const char* const kTokens[] = {
      "Common",          "ProgramFiles",   "SharedApplicationData", "SharedDocuments",
      "Utilities",       "StartMenu",      "StartMenuSubFolder",    "FontsFolder",
      "System32Folder",  "UserRoamingAppData", "UserHome",          "UserDocuments",
      "UserLocalAppData", "UserFavorites", "UserPictures",          "UserTemplates",
      "UserDesktop",     "SharedDesktop",  "Library",               "LibraryPreferences",
      "ScriptingAdditions", "UserPreferences", "UserCommon",
  };
  // Individual failures are not reported through the return value; they show up only as marker
  // entries in the bag.
  for (const char* token : kTokens) resolveFolderToken(bag, token);
  return true;
}

bool initializeFolderTokens(FWProperty& bag, bool /*unused*/) {
  if (bag.getRef("installLanguage").empty()) bag.set("installLanguage", "en_US");
  addStandardFolderTokens(bag);
  for (const char* token : {"ZubroCommon", "ZubroProgramFiles", "_KivoHome"}) {
    resolveFolderToken(bag, token);
  }
  return true;
}

// The path argument is both input and output. The file name has to be cut from the base before the
// path is appended, or the result would lie below the file itself.
void resolvePathBesideFile(const std::string& baseFilePath, std::string& path) {
  std::string base;
  FileUtils::getAbsoluteFilePath(baseFilePath, base);  // a copy of the text when it fails
  FileUtils::GetParentDirectory(base);
  FileUtils::AppendPath(base, path);
  FileUtils::ConvertPathToOSPath(base);
  path = base;
}

// driverText is replaced only after the document parsed and was written out again; if either step
// fails, the caller keeps the original text.
void resolveEsdDirectories(const std::string& driverFilePath, std::string& driverText, bool force) {
  XMLParser1 parser;
  if (!parser.initWithXMLString(driverText)) return;

  XMLParser1::ZBNode productInfo = parser.getNodeForXQuery("/DriverInfo/ProductInfo");
  std::string value;
  if (productInfo != nullptr && parser.stringValueForXQuery("/DriverInfo/ProductInfo/EsdDirectory", value)) {
    std::string resolved;
    if (ResolvedFolder(driverFilePath, value, force, resolved)) {
      // The old element goes first, while the query can still match only what the driver
      // contained; afterwards the new one would match too.
      parser.deleteNode(parser.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDirectory"));
      parser.addChildToNode("EsdDirectory", resolved, productInfo);
    }
  }

  int32_t count = 0;
  XMLParser1::ZBNodeList dependencies =
      parser.getNodeListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency", &count);
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode dependency = parser.getNodeAtIndexFromNodeList(dependencies, i);
    int32_t childCount = 0;
    XMLParser1::ZBNodeList children = parser.getChildrenNodeList(dependency, &childCount);
    // The EsdDirectory children with their text values, collected before any is moved.
    std::vector<std::pair<XMLParser1::ZBNode, std::string>> folders;
    for (int32_t c = 0; c < childCount; ++c) {
      XMLParser1::ZBNode child = parser.getNodeAtIndexFromNodeList(children, c);
      std::string tag, text;
      if (parser.getNodeTag(child, tag) && tag == "EsdDirectory" &&
          parser.getNodeValueAtIndexFromNodeList(children, c, text)) {
        folders.emplace_back(child, text);
      }
    }
    for (const auto& [folder, text] : folders) {
      std::string resolved;
      if (!ResolvedFolder(driverFilePath, text, force, resolved)) continue;
      XMLParser1::ZBNode replacement = nullptr;
      // The replacement is created before the old node is deleted, so a failed creation leaves the
      // dependency with its original folder.
      if (!parser.createNodeWithNameAndValue("EsdDirectory", resolved, replacement)) continue;
      parser.deleteNode(folder);
      parser.addChildToNode(replacement, dependency);
    }
  }

  std::string written;
  if (parser.getXMLString(written)) driverText = written;
}

// An empty prefix matches every text, while an empty list matches none. This is a plain,
// case-sensitive character comparison, not one by path component: "/opt/a" also matches
// "/opt/abc".
bool startsWithAnyPrefix(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) return true;
    if (prefix.size() > text.size()) continue;
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void getMetadataPublicKey(std::string& key) {
  key = DeploymentConfig::Get(DeploymentConfig::kMetadataPublicKey);
}

}  // namespace FW
