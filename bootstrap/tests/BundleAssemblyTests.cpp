// Bundles assembled by scripts/make-bundle.sh from the fixtures in tests/fixtures/bundles pass the
// installer's own checks, and changing any signed file afterwards makes them fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BootstrapSeams.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/StandardFolders.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class BundleAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");  // the bundle's own deployment.json is the one read
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
  }
  void TearDown() override {
    kivo::platform::SetExecutablePathOverride("");
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
  }

  // Runs a program found on PATH with its output appended to `log`. The exit status, or -1.
  static int run(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the script; its output goes to a log file shown on failure. The exit status, or -1.
  int makeBundle(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"bash", std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh",
                                     "--build-dir", KIVO_BINARY_DIR};
    args.insert(args.end(), arguments.begin(), arguments.end());
    scriptLog_ = sandbox_.base() + "/make-bundle.log";
    return run(args, scriptLog_);
  }

  // The section headers of an ELF file as readelf lists them (empty when it cannot).
  std::string sections(const std::string& path) {
    const std::string listing = sandbox_.base() + "/sections.txt";
    ::unlink(listing.c_str());
    if (run({"readelf", "-S", "-W", path}, listing) != 0) return "";
    return ReadFile(listing);
  }

  // Assembles the fixture into a folder with a blank in its name, and runs as its executable.
  void assemble(const std::string& fixture) {
    out_ = sandbox_.root() + "/Volumes/Kivo Installer";
    const std::string library = sandbox_.base() + "/ZubroPIM.dylib";
    WriteFile(library, "desktop manager installer library");
    ASSERT_EQ(0, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture",
                             std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/" + fixture, "--out", out_,
                             "--pim-library", library}))
        << ReadFile(scriptLog_);
    kivo::platform::SetExecutablePathOverride(out_ + "/Install.app/Contents/MacOS/Install");
    DeploymentConfig::Reset();
  }

  bool verify(int32_t mode) {
    ApplicationContext context;
    context.mode = mode;
    return context.verifyAppInfoJson();
  }

  // Each signed file, changed in one byte, fails the check with its own path; restored, it passes.
  void expectEveryTamperingFails(int32_t mode, const std::vector<std::string>& members) {
    for (const std::string& member : members) {
      SCOPED_TRACE(member);
      const std::string path = out_ + "/" + member;
      const std::string original = ReadFile(path);
      ASSERT_FALSE(original.empty());
      std::string changed = original;
      // Large files are checked on samples that always include the first bytes.
      const size_t at = changed.size() < 1048576 ? changed.size() / 2 : 0;
      changed[at] = static_cast<char>(changed[at] ^ 0x20);
      WriteFile(path, changed);
      kivo::test::SinkRecorder sink;
      EXPECT_FALSE(verify(mode));
      EXPECT_TRUE(sink.containsLine(kivo::LOG_FATAL, "ApplicationContext", "Verification failed for file " + path))
          << sink.all();
      WriteFile(path, original);
      EXPECT_TRUE(verify(mode));
    }
  }

  // ApplicationInfo.xml is checked when the run starts, not with the start-up files.
  void expectApplicationInfoChecked(int32_t mode) {
    ApplicationContext context;
    context.mode = mode;
    ASSERT_TRUE(context.verifyAppInfoJson());
    EXPECT_NO_THROW(context.verifyApplicationInfo());

    const std::string path = out_ + "/common/osx10/packages/ApplicationInfo.xml";
    const std::string original = ReadFile(path);
    WriteFile(path, original + " ");
    try {
      context.verifyApplicationInfo();
      ADD_FAILURE() << "a changed ApplicationInfo.xml must be refused";
    } catch (const FWBSException& e) {
      EXPECT_EQ(162, e.code);
    }
    WriteFile(path, original);

    // The desktop manager's installer library carries a real code signature.
    const std::string library = out_ + "/resources/osx10/ZubroPIM.dylib";
    const std::string signedLibrary = ReadFile(library);
    WriteFile(library, signedLibrary + "x");
    EXPECT_THROW(context.verifyApplicationInfo(), std::runtime_error);
    WriteFile(library, signedLibrary);
    EXPECT_NO_THROW(context.verifyApplicationInfo());
  }

  // The bundle's own code signature, which also seals its deployment settings.
  void expectCodeSignature() {
    const std::string app = out_ + "/Install.app";
    EXPECT_TRUE(FWBSUtils::isSignedByZubro(app));
    const std::string settings = app + "/Contents/Resources/deployment.json";
    const std::string original = ReadFile(settings);
    WriteFile(settings, original + "\n");
    EXPECT_FALSE(FWBSUtils::isSignedByZubro(app));
    WriteFile(settings, original);
    EXPECT_TRUE(FWBSUtils::isSignedByZubro(app));
  }

  kivo::test::Sandbox sandbox_;
  std::string out_, scriptLog_;
};

TEST_F(BundleAssemblyTest, ProductBundle) {
  assemble("product");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(verify(ApplicationContext::kModeProduct)) << ReadFile(scriptLog_);
  EXPECT_FALSE(verify(ApplicationContext::kModeSuite));  // no suite file in a product bundle
  expectCodeSignature();
  // The bundle brings the sign-in library's deployment values, the client secret among them.
  ASSERT_TRUE(DeploymentConfig::Load(out_ + "/Install.app/Contents/Resources/deployment.json"));
  EXPECT_FALSE(DeploymentConfig::Get(DeploymentConfig::kVekDefaultClientSecret).empty());
  EXPECT_EQ(DeploymentConfig::Get(DeploymentConfig::kVekRedirectOrigin) + "/",
            DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl));
  EXPECT_FALSE(DeploymentConfig::Get(DeploymentConfig::kSigninInterceptOrigin).empty());
  DeploymentConfig::Reset();
  expectApplicationInfoChecked(ApplicationContext::kModeProduct);
  expectEveryTamperingFails(ApplicationContext::kModeProduct,
                            {"products/Driver.xml", "products/KSKT/Application.json", "products/KCOR/Application.json",
                             "resources/Config.xml", "Install.app/Contents/MacOS/Install"});

  // The assembled bundle reads as the installer reads its configuration.
  ConfigXml config;
  ESDMetaData meta(&config);
  ApplicationContext context;
  context.configXml = &config;
  context.esdMetaData = &meta;
  context.mode = ApplicationContext::kModeProduct;
  EXPECT_NO_THROW(context.readConfiguration());
  EXPECT_EQ("Kivo Sketch", meta.name);
  EXPECT_EQ("product", config.getCarouselType());
  context.configXml = nullptr;
  context.esdMetaData = nullptr;
}

TEST_F(BundleAssemblyTest, SuiteBundle) {
  assemble("suite");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(verify(ApplicationContext::kModeSuite)) << ReadFile(scriptLog_);
  EXPECT_FALSE(verify(ApplicationContext::kModeProduct));  // no driver in a suite bundle
  expectCodeSignature();
  expectApplicationInfoChecked(ApplicationContext::kModeSuite);
  expectEveryTamperingFails(ApplicationContext::kModeSuite,
                            {"products/SuiteInfo.xml", "products/KSKT/Application.json",
                             "products/KPNT/Application.json", "products/KCOR/Application.json",
                             "resources/Config.xml", "Install.app/Contents/MacOS/Install"});
}

TEST_F(BundleAssemblyTest, ShippedExecutableAndLibraryCarryNoDebugInformation) {
  // Both inputs are built with debug information; the bundle ships them without it, keeps it in
  // separate files beside the output folder, and signs the bytes it ships.
  ASSERT_NE(sections(KIVO_BUNDLE_EXECUTABLE).find(" .debug_info "), std::string::npos) << "built without debug information";
  ASSERT_NE(sections(KIVO_BUNDLE_LIBRARY).find(" .debug_info "), std::string::npos);
  out_ = sandbox_.base() + "/dist";
  ASSERT_EQ(0, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture",
                           std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", "--out", out_,
                           "--pim-library", KIVO_BUNDLE_LIBRARY}))
      << ReadFile(scriptLog_);

  int elfFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out_)) {
    if (!entry.is_regular_file() || ReadFile(entry.path()).substr(0, 4) != "\x7f" "ELF") continue;
    SCOPED_TRACE(entry.path().string());
    ++elfFiles;
    const std::string list = sections(entry.path());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.find(".debug_"), std::string::npos) << list;
    EXPECT_NE(list.find(" .gnu_debuglink "), std::string::npos) << "the shipped file names its debug file";
  }
  EXPECT_EQ(elfFiles, 2) << "the executable and the library";
  for (const char* debug : {"Install.debug", "ZubroPIM.dylib.debug"}) {
    SCOPED_TRACE(debug);
    EXPECT_NE(sections(out_ + ".debug/" + debug).find(" .debug_info "), std::string::npos);
  }

  // The signatures cover the stripped bytes.
  kivo::platform::SetExecutablePathOverride(out_ + "/Install.app/Contents/MacOS/Install");
  DeploymentConfig::Reset();
  EXPECT_TRUE(verify(ApplicationContext::kModeProduct)) << ReadFile(scriptLog_);
  EXPECT_TRUE(FWBSUtils::isSignedByZubro(out_ + "/Install.app"));
  ApplicationContext context;
  context.mode = ApplicationContext::kModeProduct;
  ASSERT_TRUE(context.verifyAppInfoJson());
  EXPECT_NO_THROW(context.verifyApplicationInfo()) << "the library's code signature";

  // The shipped executable still runs.
  const std::string output = sandbox_.base() + "/facts.txt";
  EXPECT_EQ(0, run({out_ + "/Install.app/Contents/MacOS/Install"}, output));
  EXPECT_EQ(ReadFile(output).rfind("System root:", 0), 0u) << ReadFile(output);
}

TEST_F(BundleAssemblyTest, ScriptRefusesUnsafeOrIncompleteInput) {
  const std::string fixtures = std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/";
  const std::string occupied = sandbox_.base() + "/occupied";
  WriteFile(sandbox_.base() + "/placeholder", "x");
  ::mkdir(occupied.c_str(), 0755);
  WriteFile(occupied + "/keep.txt", "not ours");
  const std::string linked = sandbox_.base() + "/linked";
  ::mkdir(linked.c_str(), 0755);
  ::mkdir((linked + "/products").c_str(), 0755);
  WriteFile(linked + "/products/Driver.xml", "<DriverInfo/>");
  ASSERT_EQ(0, ::symlink("/etc/hostname", (linked + "/products/extra").c_str()));
  const std::string empty = sandbox_.base() + "/empty-fixture";
  ::mkdir(empty.c_str(), 0755);
  ::mkdir((empty + "/products").c_str(), 0755);

  EXPECT_EQ(2, makeBundle({"--fixture", fixtures + "product"}));
  EXPECT_EQ(1, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture", fixtures + "product", "--out", occupied}));
  EXPECT_EQ("not ours", ReadFile(occupied + "/keep.txt"));
  EXPECT_EQ(1, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture", linked, "--out",
                           sandbox_.base() + "/out1"}));
  EXPECT_EQ(1, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture", empty, "--out",
                           sandbox_.base() + "/out2"}));
  EXPECT_EQ(1, makeBundle({"--executable", sandbox_.base() + "/placeholder", "--fixture", fixtures + "product",
                           "--out", sandbox_.base() + "/out3"}));  // not executable
  EXPECT_EQ(1, makeBundle({"--executable", KIVO_BUNDLE_EXECUTABLE, "--fixture", fixtures + "product", "--out",
                           sandbox_.base() + "/out4", "--debug-dir", sandbox_.base() + "/out4/debug"}));
}

}  // namespace
