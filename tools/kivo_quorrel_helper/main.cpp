// kivo_quorrel_helper: a stand-in for the sign-in library's helper executable.
//
//   quorrel_helper --caller=NAME --MODE --filepath=PATH
//
// MODE is one of proxycredentials, getitemfromstorage, savetostorage, deleteitemfromstorage,
// updateidentity, signout; PATH names the XML job (usually an inherited "/dev/fd/N"). Storage jobs are
// answered on standard output as "<status>@KeyChainSeparator@<data>" from the helper's own store.
//
// Files beside the executable:
//   quorrel_helper.log     one line per job: caller, mode, the job file's path, and the job's element
//                          names each with the SHA-256 of its text (never the text itself)
//   quorrel_helper.store   the helper's item store (JSON)
//   quorrel_helper.script  optional scripted behaviour (JSON): {"waitFor": FILE} waits until FILE exists
//                          (at most 60 s) before working; {"answer": TEXT} prints TEXT instead of the
//                          answer; {"hugeAnswer": true} prints 100 KiB; {"status": N} answers status N;
//                          {"exitCode": N} exits with N
//
// Exit status: 0 (or the scripted one, or --help); 2 wrong usage (an unknown option or mode, a missing
// value: named on standard error with the usage, under the name the program runs as); 3 the job
// cannot be read.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ToolArguments.h"

namespace {

const char* kSeparator = "@KeyChainSeparator@";
constexpr size_t kMaxJob = 1024 * 1024;

std::string Folder() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

std::string Sha256(const std::string& text) {
  std::string out;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false)));
  return out;
}

bool ReadFile(const std::string& path, std::string& out, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && out.size() < limit) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n >= 0;
}

Json::Value ReadJson(const std::string& path) {
  std::string text;
  Json::Value root;
  if (!ReadFile(path, text, kMaxJob)) return root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {  // the reader throws on text nested past its stack limit
    reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
  } catch (const std::exception&) {
    root = Json::Value();
  }
  return root;
}

// Writes a file of the helper's own, 0600, replacing it.
void WritePrivate(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (ok) ::rename(temp.c_str(), path.c_str());
}

void AppendLog(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

void Describe(const tinyxml2::XMLElement* element, const std::string& prefix, std::string& out) {
  for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    const std::string name = prefix + child->Name();
    if (child->FirstChildElement()) {
      Describe(child, name + "/", out);
      continue;
    }
    const char* text = child->GetText();
    out += (out.empty() ? "" : ";") + name + ":" + Sha256(text ? text : "");
  }
}

std::string Text(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* element = root->FirstChildElement(name);
  return element && element->GetText() ? element->GetText() : "";
}

}  // namespace

int main(int argc, char** argv) {
  // The name the program runs as: the build's kivo_quorrel_helper, or quorrel_helper where it is
  // installed in its place.
  std::string self = argc > 0 && argv[0][0] != '\0' ? argv[0] : "kivo_quorrel_helper";
  self = self.substr(self.rfind('/') + 1);
  const std::string usageText =
      "usage: " + self + " --caller=NAME --MODE --filepath=PATH\n"
      "  MODE: proxycredentials, getitemfromstorage, savetostorage, deleteitemfromstorage, updateidentity or signout\n"
      "  -h, --help   this text\n";
  const char* usage = usageText.c_str();
  auto wrong = [&](const std::string& problem) { return kivo_tools::UsageError(self, problem, usage); };
  static const char* modes[] = {"proxycredentials", "getitemfromstorage", "savetostorage",
                                "deleteitemfromstorage", "updateidentity", "signout"};
  std::string caller, mode, filepath;
  bool haveCaller = false;
  for (int i = 1; i < argc; ++i) {
    if (kivo_tools::IsHelp(argv[i])) return kivo_tools::Help(usage);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool known = false;
    for (const char* m : modes) known = known || a == std::string("--") + m;
    if (a == "--caller" || a == "--filepath" || a == "--filepath=") {
      return wrong(kivo_tools::NeedsValue(a.substr(0, a.find('='))) + " (" + a.substr(0, a.find('=')) + "=...)");
    } else if (a.rfind("--caller=", 0) == 0) {
      caller = a.substr(9);
      haveCaller = true;
    } else if (a.rfind("--filepath=", 0) == 0) {
      filepath = a.substr(11);
    } else if (known && mode.empty()) {
      mode = a.substr(2);
    } else if (known) {
      return wrong("more than one mode: --" + mode + " and " + a);
    } else if (a.rfind("-", 0) == 0) {
      return wrong(kivo_tools::UnknownOption(a));
    } else {
      return wrong("unexpected argument " + a);
    }
  }
  if (!haveCaller) return wrong(kivo_tools::IsRequired("--caller"));
  if (mode.empty()) return wrong("a mode is needed (--MODE)");
  if (filepath.empty()) return wrong(kivo_tools::IsRequired("--filepath"));
  const std::string folder = Folder();
  const Json::Value script = ReadJson(folder + "/quorrel_helper.script");
  if (script.isObject() && script["waitFor"].isString()) {
    const std::string release = script["waitFor"].asString();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (::stat(release.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string job;
  tinyxml2::XMLDocument document;
  if (!ReadFile(filepath, job, kMaxJob) || document.Parse(job.data(), job.size()) != tinyxml2::XML_SUCCESS ||
      document.RootElement() == nullptr || std::strcmp(document.RootElement()->Name(), "VekUInfo") != 0) {
    AppendLog(folder + "/quorrel_helper.log", "caller=" + caller + " mode=" + mode + " filepath=" + filepath +
                                                  " error=unreadable-job");
    return 3;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  std::string elements;
  Describe(root, "", elements);
  // A job given as a file on disk: its own mode and its folder's.
  std::string fileModes;
  struct stat st {};
  if (filepath.rfind("/dev/fd/", 0) != 0 && ::lstat(filepath.c_str(), &st) == 0) {
    char text[64];
    struct stat dir {};
    ::lstat(filepath.substr(0, filepath.find_last_of('/')).c_str(), &dir);
    std::snprintf(text, sizeof text, " filemode=%o dirmode=%o", st.st_mode & 07777u, dir.st_mode & 07777u);
    fileModes = text;
  }
  AppendLog(folder + "/quorrel_helper.log",
            "caller=" + caller + " mode=" + mode + " filepath=" + filepath + fileModes + " elements=" + elements);

  int status = 0;
  std::string data;
  if (mode == "getitemfromstorage" || mode == "savetostorage" || mode == "deleteitemfromstorage") {
    const std::string storePath = folder + "/quorrel_helper.store";
    Json::Value store = ReadJson(storePath);
    if (!store.isObject()) store = Json::Value(Json::objectValue);
    const std::string item = Text(root, "resourcename") + "\n" + Text(root, "key");
    if (mode == "getitemfromstorage") {
      if (store.isMember(item)) {
        data = store[item].asString();
      } else {
        status = 8;
      }
    } else if (mode == "savetostorage") {
      store[item] = Text(root, "data");
      WritePrivate(storePath, Json::writeString(Json::StreamWriterBuilder(), store));
    } else {
      if (!store.isMember(item)) status = 8;
      store.removeMember(item);
      WritePrivate(storePath, Json::writeString(Json::StreamWriterBuilder(), store));
    }
    if (script.isObject() && script["status"].isInt()) status = script["status"].asInt();
    if (script.isObject() && script["answer"].isString()) {
      std::fputs(script["answer"].asString().c_str(), stdout);
    } else if (script.isObject() && script["hugeAnswer"].asBool()) {
      std::string huge = std::to_string(status) + kSeparator + std::string(100 * 1024, 'x');
      std::fwrite(huge.data(), 1, huge.size(), stdout);
    } else {
      std::printf("%d%s%s", status, kSeparator, data.c_str());
    }
  }
  std::fflush(stdout);
  if (script.isObject() && script["exitCode"].isInt()) return script["exitCode"].asInt();
  return 0;
}
