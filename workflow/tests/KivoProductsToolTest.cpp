// kivo_products run as a program on a sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/AppBundles.h"
#include "support/FwpimTestSupport.h"
#include "support/Sandbox.h"
#include "workflow/PDBInterface.h"

namespace {

class KivoProductsToolTest : public ::testing::Test {
 protected:
  // Runs the tool; its standard output (and its standard error into `errors` when given).
  std::string Run(const std::vector<std::string>& args, int* exitStatus = nullptr, std::string* errors = nullptr) {
    std::vector<std::string> argv = {KIVO_PRODUCTS_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"KIVO_SYSTEM_ROOT=" + sandbox_.root(), "KIVO_HOME=" + sandbox_.home(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string out = sandbox_.base() + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string err = errors != nullptr ? sandbox_.base() + "/stderr" : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (errors != nullptr) *errors = Contents(err);
    return Contents(out);
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string PdbFile() const { return sandbox_.root() + "/Library/Application Support/Zubro/caps/pdb.db"; }

  kivo::test::Sandbox sandbox_;
};

TEST_F(KivoProductsToolTest, PayloadStates) {
  EXPECT_EQ(Run({"pdb-state", "PAYLOAD-X"}), "8 0\n");
  PdbSession* session = nullptr;
  ASSERT_EQ(pdbOpenSession(&session, 6), 0);
  ASSERT_EQ(pdbCloseSession(session), 0);
  pimtest::RawDb(PdbFile()).exec("INSERT INTO payloads (PayloadID, installState) VALUES ('PAYLOAD-X', 1)");
  EXPECT_EQ(Run({"pdb-state", "PAYLOAD-X"}), "0 1\n");
  EXPECT_EQ(Run({"pdb-state", "PAYLOAD-Y"}), "8 0\n");
}

TEST_F(KivoProductsToolTest, NativeBundles) {
  const std::string apps = sandbox_.root() + "/Applications";
  kivo::test::MakeAppBundle(apps + "/.Trash", "App", {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.10"}});
  EXPECT_EQ(Run({"native", "com.vendor.app", "22.1"}), "0 0\n");
  ASSERT_EQ(::rename((apps + "/.Trash/App.app").c_str(), (apps + "/App.app").c_str()), 0);
  EXPECT_EQ(Run({"native", "com.vendor.app", "22.1"}), "0 1\n" + apps + "/App.app\n" + apps + "\n");
}

TEST_F(KivoProductsToolTest, StatusTopLevelAndUninstallCheck) {
  const std::string installed = sandbox_.base() + "/installed";
  ::mkdir(installed.c_str(), 0755);
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, installed);
  fwpimtest::RecordProduct("KSKS", "2.0", "64Bit", 1, installed, {{"isSelfReference", "true"}});
  pimtest::RawDb(pimtest::DatabasePath())
      .exec("INSERT INTO product_reference_info VALUES ('KSKS', '2.0', '64Bit', 'KSKT', '1.0', '64Bit', 'dep')");

  {
    // No library installed: no answer, not "false".
    int status = -1;
    std::string errors;
    EXPECT_EQ(Run({"status", "KSKT", "1.0", "osx10-64"}, &status, &errors), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "kivo_products: cannot load FWPIM.dylib from the shared FWBox folder\n");
  }
  fwpimtest::FolderWithLibrary(KIVO_FWPIM_LIBRARY,
                               sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox");
  EXPECT_EQ(Run({"status", "KSKT", "1.0", "osx10-64"}), "true\n");
  EXPECT_EQ(Run({"status", "KSKT", "1.0", "macarm64"}), "false\n");

  EXPECT_EQ(Run({"toplevel"}), "KSKT 1.0 1 1\n");
  EXPECT_EQ(Run({"can-uninstall"}), "false\n");

  // One ordinary catalogue product recorded in pdb.db decides it as well.
  pimtest::RawDb(pimtest::DatabasePath()).exec("DELETE FROM product_installation_info WHERE SAPCode = 'KSKT'");
  EXPECT_EQ(Run({"can-uninstall"}), "true\n");
  kivo::test::MakeFolders(sandbox_.root() + "/Users/Shared/Zubro/Kivo");
  std::ofstream(sandbox_.root() + "/Users/Shared/Zubro/Kivo/rez")
      << "<channels><channel name=\"main\"><products><product id=\"p\"><platforms><platform id=\"osx10-64\">"
         "<package productCode=\"PAYLOAD-X\"/></platform></platforms></product></products></channel></channels>";
  PdbSession* session = nullptr;
  ASSERT_EQ(pdbOpenSession(&session, 6), 0);
  ASSERT_EQ(pdbCloseSession(session), 0);
  EXPECT_EQ(Run({"can-uninstall"}), "true\n");
  pimtest::RawDb(PdbFile()).exec("INSERT INTO payloads (PayloadID, installState) VALUES ('PAYLOAD-X', 1)");
  EXPECT_EQ(Run({"can-uninstall"}), "false\n");

  int status = 0;
  Run({"nonsense"}, &status);
  EXPECT_EQ(status, 2);
  Run({"pdb-state"}, &status);
  EXPECT_EQ(status, 2);
}

// On a new system root there is no products database yet: no product is installed, an empty list
// with status 0. The question makes neither the database nor a folder for it. A database that is
// there but cannot be read is still no answer.
TEST_F(KivoProductsToolTest, TopLevelOnANewRootIsAnEmptyListAndMakesNothing) {
  auto entries = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox_.root())) found.push_back(e.path());
    return found;
  };
  const std::vector<std::string> before = entries();
  int status = -1;
  std::string errors;
  EXPECT_EQ(Run({"toplevel"}, &status, &errors), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(entries(), before) << "the question left the system root as it was";

  { std::ofstream(pimtest::DatabasePath(), std::ios::binary) << std::string(4096, 'x'); }
  EXPECT_EQ(Run({"toplevel"}, &status, &errors), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors.rfind("kivo_products: cannot open the products database (", 0), 0u) << errors;
}

// A record's text comes from a server (an update feed's version) and a bundle's path from a folder
// name: a line break or another control character in either is printed as an escape, so each
// product keeps one line and no line can be forged after it, nor a terminal be driven.
TEST_F(KivoProductsToolTest, ControlCharactersInRecordsAndFolderNamesArePrintedAsEscapes) {
  const std::string installed = sandbox_.base() + "/installed";
  ::mkdir(installed.c_str(), 0755);
  struct Case {
    const char* what;
    std::string version;
    std::string printed;
  };
  const Case cases[] = {
      {"a line break", "3.2.0\n12/15/26 20:00:00:000 | [ERROR] forged", "3.2.0\\n12/15/26 20:00:00:000 | [ERROR] forged"},
      {"a carriage return", "3.2.0\rKSKT 9.9.9 1 1", "3.2.0\\rKSKT 9.9.9 1 1"},
      {"a tab and an escape", "3.2.0\t\x1b[2K\x7f", "3.2.0\\t\\x1b[2K\\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::remove(pimtest::DatabasePath().c_str());
    fwpimtest::RecordProduct("KSKT", c.version, "64Bit", 1, installed);
    EXPECT_EQ(Run({"toplevel"}), "KSKT " + c.printed + " 1 1\n");
  }

  const std::string folder = sandbox_.root() + "/Applications/Line\nBreak";
  kivo::test::MakeAppBundle(folder, "App\rKSKT", {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.10"}});
  const std::string printed = sandbox_.root() + "/Applications/Line\\nBreak";
  EXPECT_EQ(Run({"native", "com.vendor.app", "22.1"}), "0 1\n" + printed + "/App\\rKSKT.app\n" + printed + "\n");
}

// The uninstall check answers only when fwpim.db is missing or readable; a database that is there but
// cannot be read ends the tool with status 1 and a message, as for the other commands. The locked
// case waits out the database's bounded busy wait.
TEST_F(KivoProductsToolTest, UninstallCheckOnUnreadableDatabase) {
  const std::string installed = sandbox_.base() + "/installed";
  ::mkdir(installed.c_str(), 0755);
  using Lock = std::unique_ptr<pimtest::RawDb>;
  struct Case {
    const char* name;
    Lock (*setUp)(const std::string& installed);
    const char* out;
    int status;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) { return Lock(); }, "true\n", 0},
      {"a product installed",
       [](const std::string& folder) {
         fwpimtest::RecordProduct("KSKT", "3.1.0", "64Bit", 1, folder);
         return Lock();
       },
       "false\n", 0},
      {"no products",
       [](const std::string&) {
         pimtest::CreateCurrentSchema(pimtest::DatabasePath());
         return Lock();
       },
       "true\n", 0},
      {"locked by another connection",
       [](const std::string& folder) {
         fwpimtest::RecordProduct("KSKT", "3.1.0", "64Bit", 1, folder);
         auto lock = std::make_unique<pimtest::RawDb>(pimtest::DatabasePath());
         lock->exec("BEGIN EXCLUSIVE");
         return lock;
       },
       "", 1},
      {"random bytes",
       [](const std::string&) {
         std::mt19937 bytes(7);
         std::ofstream file(pimtest::DatabasePath(), std::ios::binary);
         for (int i = 0; i < 5000; ++i) file.put(static_cast<char>(bytes()));
         return Lock();
       },
       "", 1},
  };
  for (const Case& c : cases) {
    ::remove(pimtest::DatabasePath().c_str());
    const Lock lock = c.setUp(installed);
    int status = -1;
    std::string errors;
    EXPECT_EQ(Run({"can-uninstall"}, &status, &errors), c.out) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(errors, c.status == 0 ? "" : "kivo_products: cannot read the products databases (undecided)\n")
        << c.name;
  }
}

}  // namespace
