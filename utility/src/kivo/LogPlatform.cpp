#include "LogPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KivoUtils/FileUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/Profile.h"

namespace kivo::logplatform {

std::string ConsoleUserHome() {
  std::string home;
  if (!KivoUtils::FileUtils::GetDirectoryPath(9, home)) return std::string();
  return home;
}

std::string ConsoleUserHomeByName() {
  std::string home;
  KivoUtils::FileUtils::GetDirectoryPath(10, home);
  return home;
}

bool ConsoleOwnerForRoot(unsigned& uid, unsigned& gid) {
  if (geteuid() != 0) return false;
  auto console = kivo::platform::GetConsoleUser();
  if (!console || console->uid == 0) return false;
  uid = console->uid;
  gid = console->gid;
  return true;
}

void GiveToConsoleUser(int fd) {
  unsigned uid = 0, gid = 0;
  if (fd >= 0 && ConsoleOwnerForRoot(uid, gid)) {
    if (fchown(fd, uid, gid) != 0) {
      // The file stays root's; the user's own processes then cannot append, which costs lines only.
    }
  }
}

bool MakeUserFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    GiveToConsoleUser(fd);
    close(fd);
  }
  return true;
}

void CurrentOSVersion(long& major, long& minor, long& patch) {
  major = minor = patch = 0;
  const std::string text = kivo::platform::GetPlatformProfile().osVersion;
  long* parts[3] = {&major, &minor, &patch};
  size_t index = 0, pos = 0;
  while (index < 3 && pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string::npos) dot = text.size();
    if (dot > pos) *parts[index++] = std::atol(text.substr(pos, dot - pos).c_str());
    pos = dot + 1;
  }
}

std::string OSLocale() {
  static const char* const kCodes[] = {
      "cs_CZ", "da_DK", "de_DE", "el_GR", "en_US", "en_GB", "es_ES", "es_LA", "es_NA", "es_MX",
      "fi_FI", "fr_FR", "fr_CA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL",
      "pt_BR", "ro_RO", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};
  static const char* const kBare[] = {"cs", "da", "de", "el", "en", "es", "fi", "fr", "hu", "it", "ja",
                                      "ko", "nb", "nl", "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"};
  std::string tag;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      tag = value;
      break;
    }
  }
  tag = tag.substr(0, tag.find_first_of(":.@"));
  for (const char* code : kCodes) {
    if (tag == code) return code;
  }
  std::string bare = tag.substr(0, 2);
  for (const char* code : kCodes) {
    for (const char* b : kBare) {
      if (bare == b && std::strncmp(code, b, 2) == 0) return code;
    }
  }
  return "en_US";
}

int OSBitness() {
  struct utsname name {};
  if (uname(&name) == 0 && std::strcmp(name.machine, "i386") == 0) return 32;
  return 64;
}

bool DesktopManagerVersion(std::string& version) {
  std::string utilities;
  KivoUtils::FileUtils::GetDirectoryPath(37, utilities);  // ends in '/'
  const std::string plist = utilities + "ZNB/Nimbrel.app/Contents/Info.plist";
  FILE* file = std::fopen(plist.c_str(), "re");
  if (file == nullptr) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while (text.size() < (1u << 20) && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  const std::string key = "<key>CFBundleShortVersionString</key>";
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  size_t open = text.find("<string>", at + key.size());
  if (open == std::string::npos) return false;
  // Only blanks may stand between the key and its value.
  for (size_t i = at + key.size(); i < open; ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
  }
  open += 8;
  size_t close = text.find("</string>", open);
  if (close == std::string::npos) return false;
  version = text.substr(open, close - open);
  return true;
}

}  // namespace kivo::logplatform
