#pragma once
// A throw-away system root and home folder for one test. The platform settings point into it for the
// test's lifetime; the folder is removed at the end. Never touches the real system folders.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace kivo::test {

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/kivo-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    root_ = base_ + "/root";
    home_ = base_ + "/home";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    kivo::platform::SetSettings({root_, home_});
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    kivo::platform::SetPlatformProfile(kivo::platform::PlatformProfile{});
  }
  ~Sandbox() {
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    kivo::platform::SetSettings({"/", ""});
    kivo::platform::ResetSettingsFromEnvironment();
    kivo::platform::ResetPlatformProfileFromEnvironment();
    Remove();
  }
  // Removes the folder and all it holds. Whatever cannot be removed is skipped, not the rest of the
  // walk; a second walk takes what a late writer added during the first. Also for a death test's
  // child, which ends without running destructors.
  void Remove() const {
    for (int pass = 0; pass < 2 && ::access(base_.c_str(), F_OK) == 0; ++pass)
      nftw(base_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) {
            ::remove(p);
            return 0;
          },
          16, FTW_DEPTH | FTW_PHYS);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& base() const { return base_; }  // scratch space beside root and home
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }

 private:
  std::string base_, root_, home_;
};

}  // namespace kivo::test
