#include "platform/ApplicationRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Settings.h"

namespace kivo::platform {
namespace {

// What one bundle's Info.plist says.
struct BundleInfo {
  std::map<std::string, std::string> strings;
  std::vector<std::string> extensions;  // of every document type
};

bool IsElement(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string Text(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

xmlNode* NextElement(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

// Calls visit(key, valueElement) for each key of a <dict>.
template <typename Visit>
void ForEachEntry(xmlNode* dict, Visit visit) {
  for (xmlNode* key = NextElement(dict->children); key != nullptr;) {
    xmlNode* value = NextElement(key->next);
    if (IsElement(key, "key") && value != nullptr) visit(Text(key), value);
    key = value ? NextElement(value->next) : nullptr;
  }
}

void ReadDocumentTypes(xmlNode* array, std::vector<std::string>& extensions) {
  for (xmlNode* type = NextElement(array->children); type; type = NextElement(type->next)) {
    if (!IsElement(type, "dict")) continue;
    ForEachEntry(type, [&](const std::string& key, xmlNode* value) {
      if (key != "CFBundleTypeExtensions" || !IsElement(value, "array")) return;
      for (xmlNode* ext = NextElement(value->children); ext; ext = NextElement(ext->next)) {
        if (IsElement(ext, "string")) extensions.push_back(Text(ext));
      }
    });
  }
}

// Reads the file without following a link, up to the size limit.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= ApplicationRegistry::kMaxInfoPlistBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return ok;
}

bool ReadBundle(const std::string& bundlePath, BundleInfo& info) {
  std::string bytes;
  if (!ReadSmallFile(bundlePath + "/Contents/Info.plist", bytes) || bytes.empty()) return false;
  // No network, no external DTD, no entity expansion.
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> owner(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsElement(root, "plist")) return false;
  xmlNode* dict = NextElement(root->children);
  if (!IsElement(dict, "dict")) return false;
  ForEachEntry(dict, [&](const std::string& key, xmlNode* value) {
    if (IsElement(value, "string")) {
      info.strings.emplace(key, Text(value));
    } else if (key == "CFBundleDocumentTypes" && IsElement(value, "array")) {
      ReadDocumentTypes(value, info.extensions);
    }
  });
  return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Walks the roots and hands each bundle path to `visit`; visit returns false to stop.
template <typename Visit>
void ScanBundles(Visit visit) {
  size_t budget = ApplicationRegistry::kMaxScanEntries;
  bool stop = false;
  auto walk = [&](auto& self, const std::string& folder, int depth) -> void {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      if (budget == 0) break;
      --budget;
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (stop) return;
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (EndsWith(name, ".app")) {
        if (!visit(path)) stop = true;
      } else if (depth < ApplicationRegistry::kMaxScanDepth) {
        self(self, path, depth + 1);
      }
    }
  };
  for (const std::string& root : ApplicationRoots()) {
    if (stop) break;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    walk(walk, root, 0);
  }
}

class ScanningRegistry : public ApplicationRegistry {
 public:
  std::string pathForBundleIdentifier(const std::string& bundleIdentifier) override {
    std::string found;
    ScanBundles([&](const std::string& path) {
      BundleInfo info;
      if (!ReadBundle(path, info)) return true;
      auto id = info.strings.find("CFBundleIdentifier");
      if (id == info.strings.end() || id->second != bundleIdentifier) return true;
      found = path;
      return false;
    });
    return found;
  }

  std::vector<std::string> applicationsForFile(const std::string& filePath) override {
    std::vector<std::string> found;
    const size_t slash = filePath.rfind('/');
    const std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return found;
    const std::string extension = name.substr(dot + 1);
    ScanBundles([&](const std::string& path) {
      BundleInfo info;
      if (!ReadBundle(path, info)) return true;
      for (const std::string& candidate : info.extensions) {
        if (SameIgnoringCase(candidate, extension)) {
          found.push_back(path);
          break;
        }
      }
      return true;
    });
    return found;
  }

  bool infoDictionary(const std::string& bundlePath,
                      std::map<std::string, std::string>& entries) override {
    BundleInfo info;
    if (!ReadBundle(bundlePath, info)) return false;
    entries = std::move(info.strings);
    return true;
  }
};

std::atomic<ApplicationRegistry*> gTestRegistry{nullptr};

}  // namespace

std::vector<std::string> ApplicationRoots() {
  std::vector<std::string> roots;
  if (const char* list = std::getenv("KIVO_APPLICATION_ROOTS"); list != nullptr && *list != '\0') {
    std::string all = list;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) roots.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return roots;
  }
  roots.push_back(UnderSystemRoot("/Applications"));
  return roots;
}

ApplicationRegistry& GetApplicationRegistry() {
  static ScanningRegistry scanning;
  ApplicationRegistry* test = gTestRegistry.load();
  return test != nullptr ? *test : scanning;
}

void SetApplicationRegistryForTesting(ApplicationRegistry* registry) { gTestRegistry.store(registry); }

}  // namespace kivo::platform
