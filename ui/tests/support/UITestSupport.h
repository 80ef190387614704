#pragma once
// Helpers of the user-interface tests: a gateway whose dispatcher records what the mediators post
// (target, name, data, the posting thread, and whether a reentrant handler ran inside the post),
// standard output captured into a string, and small file helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/MessageGateway.h"
#include "webview/Browser.h"

namespace uitest {

struct Posted {
  int32_t target;
  std::string name;
  std::string data;
  std::thread::id thread;
};

// One per test at a time: the gateway's dispatcher is a plain function.
class RecordingGateway {
 public:
  RecordingGateway() {
    current() = this;
    gateway.setPipeNameAndCallback("", &RecordingGateway::Dispatch);
  }
  ~RecordingGateway() { current() = nullptr; }
  RecordingGateway(const RecordingGateway&) = delete;
  RecordingGateway& operator=(const RecordingGateway&) = delete;

  std::vector<Posted> posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  // "T<target> <name>" of every post.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Posted& p : posted()) out.push_back("T" + std::to_string(p.target) + " " + p.name);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.clear();
  }
  // Runs inside every post, on the posting thread, with no lock of the recorder held (as the
  // workflow's handleMessage runs inside the silent mediator's answers).
  std::function<void(const Posted&)> onPost;

  MessageGateway gateway;

 private:
  static RecordingGateway*& current() {
    static RecordingGateway* instance = nullptr;
    return instance;
  }
  static void Dispatch(int32_t target, const std::string& envelope) {
    RecordingGateway* self = current();
    if (self == nullptr) return;
    KivoUtils::XMLParser1 parser;
    Posted p{target, "", "", std::this_thread::get_id()};
    if (parser.initWithXMLString(envelope)) {
      parser.stringValueForXQuery("/BootStrapMsg/MsgName", p.name);
      parser.stringValueForXQuery("/BootStrapMsg/MsgData", p.data);
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->posted_.push_back(p);
    }
    if (self->onPost) self->onPost(p);
  }

  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
};

// Everything written to standard output (descriptor 1) between construction and text().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/kivo-ui-stdout-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

inline void MakeDirs(const std::string& path, mode_t mode = 0755) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), mode);
  }
}

// A folder of its own for the running test's screenshots, under `base` (made when missing): tests in
// parallel never write the same picture.
inline std::string ShotFolderOfThisTest(const std::string& base) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  const std::string folder = base + "/" + name;
  MakeDirs(folder);
  return folder;
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a tree without following links.
inline void RemoveTree(const std::string& path) {
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// A private folder for a browser wrapper script and its files. As root the browser runs as its own
// account, which must be able to run what lies here, so the folder belongs to that account.
class BrowserWrapperFolder {
 public:
  BrowserWrapperFolder() {
    char folder[] = "/tmp/kivo-browser-wrapper-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    path_ = folder;
    if (::geteuid() == 0) {
      const auto account = kivo::webview::BrowserAccountForRoot();
      if (!account.has_value() || ::chown(folder, account->uid, account->gid) != 0) path_.clear();
    }
  }
  ~BrowserWrapperFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  BrowserWrapperFolder(const BrowserWrapperFolder&) = delete;
  BrowserWrapperFolder& operator=(const BrowserWrapperFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace uitest
