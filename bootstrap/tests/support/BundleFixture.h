#pragma once
// A fake installer laid out in a sandbox: <root>/<folder>/Install.app/Contents/MacOS/Install, with the
// platform's executable path pointed at it, plus helpers that write the bundle's files (driver,
// suite, config.xml, Application.json) beside it.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "platform/StandardFolders.h"
#include "support/Sandbox.h"

namespace kivo::test {

class BundleFixture {
 public:
  // `folder` is where the bundle lies, relative to the sandbox root ("Volumes/Installer", "dist").
  explicit BundleFixture(const Sandbox& sandbox, const std::string& folder = "dist")
      : bundleFolder_(sandbox.root() + "/" + folder) {
    app_ = bundleFolder_ + "/Install.app";
    Write(app_ + "/Contents/MacOS/Install", "#!/bin/sh\n");
    kivo::platform::SetExecutablePathOverride(app_ + "/Contents/MacOS/Install");
  }
  ~BundleFixture() { kivo::platform::SetExecutablePathOverride(""); }
  BundleFixture(const BundleFixture&) = delete;
  BundleFixture& operator=(const BundleFixture&) = delete;

  const std::string& app() const { return app_; }                  // the installer location
  const std::string& bundleFolder() const { return bundleFolder_; }  // the folder that holds it
  std::string products() const { return bundleFolder_ + "/products"; }

  // Writes a file below the bundle's folder (missing folders are created) and returns its path.
  std::string writeBeside(const std::string& relative, const std::string& content) const {
    const std::string path = bundleFolder_ + "/" + relative;
    Write(path, content);
    return path;
  }

  static void Write(const std::string& path, const std::string& content) {
    std::string folder = path;
    KivoUtils::FileUtils::GetParentDirectory(folder);
    KivoUtils::FileUtils::CreateDirectoryAtPathEx(folder);
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  std::string bundleFolder_;
  std::string app_;
};

}  // namespace kivo::test
