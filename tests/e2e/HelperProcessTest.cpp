// The helper copy of the installer as a real process, driven by kivo_helperctl over the pipe, with the
// stand-in install engine in the sandbox's shared desktop component folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "InstallerBundle.h"
#include "KivoUtils/StringUtils.h"
#include "support/Sandbox.h"

namespace {

using e2e::CountOf;

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = sandbox_.base() + "/dist";
    bundle_ = e2e::AssembleFixtureBundle(dist_, "product");
    box_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
    e2e::MakeDirs(box_);
    e2e::CopyFile(KIVO_FWIM_LIBRARY, box_ + "/FWIM.dylib", 0755);
    record_ = sandbox_.base() + "/record.jsonl";
    installData_ = sandbox_.base() + "/install.xml";
    e2e::WriteFile(installData_, "<messageData><driverXMLData>" +
                                     Escape(e2e::ReadFile(dist_ + "/products/Driver.xml")) +
                                     "</driverXMLData><installLocation/><installLanguage>en_US"
                                     "</installLanguage><dazMode/></messageData>");
  }

  e2e::ProcessResult helperctl(const std::string& script, const std::vector<std::string>& steps) {
    std::vector<std::string> args{"--helper", bundle_ + "/Contents/MacOS/Install", "--timeout", "60"};
    args.insert(args.end(), steps.begin(), steps.end());
    return e2e::Run(KIVO_HELPERCTL_PATH, args,
                    {{"KIVO_SYSTEM_ROOT", sandbox_.root()},
                     {"KIVO_HOME", sandbox_.home()},
                     {"KIVO_CONSOLE_USER", ""},
                     {"KIVO_FWIM_SCRIPT", script},
                     {"KIVO_FWIM_RECORD", record_}},
                    std::chrono::seconds(90));
  }
  std::string databaseQuery(const std::string& sql) {
    return e2e::Run("/usr/bin/sqlite3",
                    {sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db", sql}, {})
        .output;
  }

  kivo::test::Sandbox sandbox_;
  std::string dist_, bundle_, box_, record_, installData_;
};

TEST_F(HelperProcessTest, InstallThroughThePipeReportsProgressAndInstallsTheProduct) {
  const auto run = helperctl("{\"progress\": [20, 60, 100]}", {"send", "installFWProduct", "@" + installData_});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "fwInstallProgress <?xml version=\"1.0\" encoding=\"UTF-8\"?><messageData><progressPercentage>"
            "20.000000</progressPercentage></messageData>\n"
            "fwInstallProgress <?xml version=\"1.0\" encoding=\"UTF-8\"?><messageData><progressPercentage>"
            "60.000000</progressPercentage></messageData>\n"
            "fwInstallProgress <?xml version=\"1.0\" encoding=\"UTF-8\"?><messageData><progressPercentage>"
            "100.000000</progressPercentage></messageData>\n"
            "fwInstallComplete \n");
  const std::string record = e2e::ReadFile(record_);
  EXPECT_NE(record.find("{\"call\":\"nbim_startWorkflowWithMode\",\"mode\":1}"), std::string::npos) << record;
  EXPECT_NE(record.find("\"action\":\"install\""), std::string::npos);
  EXPECT_NE(record.find("<SAPCode>KSKT</SAPCode>"), std::string::npos);  // unescaped driver XML
  EXPECT_TRUE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch/Application.json"));
  EXPECT_EQ(databaseQuery("SELECT SAPCode FROM product_installation_info"), "KSKT\n");
}

// An installed product's options screen offers its recorded folder as the install location. Installing
// again into it puts the product back into that folder, not into a folder of its name inside it; a
// folder the person chose is still the parent of the product's folder (there, another version of
// the product: a version is recorded in one folder only).
TEST_F(HelperProcessTest, InstallIntoTheRecordedFolderOfTheInstalledProductReplacesItInPlace) {
  ASSERT_EQ(helperctl("{}", {"send", "installFWProduct", "@" + installData_}).status, 0);
  const std::string folder = sandbox_.root() + "/Applications/Kivo Sketch";
  ASSERT_EQ(databaseQuery("SELECT Value FROM product_installation_meta_info WHERE Key = 'InstallDir'"), folder + "\n");

  struct Case {
    std::string location;
    std::string expected;  // the product's folder
    std::string version;   // the driver's
  };
  const std::string chosen = sandbox_.base() + "/Chosen/Kivo Sketch";  // named like the product, never recorded
  e2e::MakeDirs(chosen);
  for (const Case& c : {Case{folder, folder, "3.1.0"}, Case{chosen, chosen + "/Kivo Sketch", "3.1.1"}}) {
    SCOPED_TRACE(c.location);
    std::string data = e2e::ReadFile(installData_);
    const size_t at = data.find("<installLocation/>");
    ASSERT_NE(at, std::string::npos);
    data.replace(at, 18, "<installLocation>" + Escape(c.location) + "</installLocation>");
    const std::string installed = Escape("<CodexVersion>3.1.0</CodexVersion>");
    const size_t version = data.find(installed);
    ASSERT_NE(version, std::string::npos);
    data.replace(version, installed.size(), Escape("<CodexVersion>" + c.version + "</CodexVersion>"));
    const std::string file = sandbox_.base() + "/install-again.xml";
    ::unlink(file.c_str());
    e2e::WriteFile(file, data);
    const auto run = helperctl("{}", {"send", "installFWProduct", "@" + file});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("fwInstallComplete"), std::string::npos) << run.output;
    EXPECT_TRUE(e2e::Exists(c.expected + "/Application.json"));
    EXPECT_FALSE(e2e::Exists(c.expected + "/Kivo Sketch"));
  }
  EXPECT_FALSE(e2e::Exists(folder + "/Kivo Sketch")) << "no second copy inside the installed product";
}

TEST_F(HelperProcessTest, CancelDuringASlowInstallAndASecondInstallMeanwhile) {
  const std::string slow = "{\"progressCount\": 40, \"delayMs\": 25}";
  auto run = helperctl(slow, {"send", "installFWProduct", "@" + installData_, "during", "cancelFWProduct", ""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CountOf(run.output, "fwCancelComplete"), 1u) << run.output;
  EXPECT_EQ(CountOf(run.output, "fwInstallComplete"), 0u) << run.output;
  EXPECT_FALSE(e2e::Exists(sandbox_.root() + "/Applications/Kivo Sketch"));

  run = helperctl(slow, {"send", "installFWProduct", "@" + installData_, "during", "installFWProduct",
                         "@" + installData_});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CountOf(run.output, "fwInstallError"), 1u) << run.output;
  EXPECT_NE(run.output.find("<errorCode>501</errorCode>"), std::string::npos);
  EXPECT_EQ(CountOf(run.output, "fwInstallProgress"), 40u);
  EXPECT_EQ(run.output.substr(run.output.size() - 19), "fwInstallComplete \n");
  EXPECT_EQ(databaseQuery("SELECT SAPCode FROM product_installation_info"), "KSKT\n");
}

// A helper that ends before it links (here one that exits at once) ends the wait for it: the driver
// fails then, not at the end of its time-out.
TEST_F(HelperProcessTest, AHelperThatEndsBeforeItLinksEndsTheWaitForIt) {
  const std::string early = sandbox_.base() + "/ends-at-once";
  e2e::WriteFile(early, "#!/bin/sh\nexit 3\n", 0755);
  const e2e::ProcessResult run =
      e2e::Run(KIVO_HELPERCTL_PATH, {"--helper", early, "--timeout", "600", "send", "installFWProduct", "@" + installData_},
               {{"KIVO_SYSTEM_ROOT", sandbox_.root()}, {"KIVO_HOME", sandbox_.home()}}, std::chrono::seconds(90));
  EXPECT_EQ(run.status, 1) << "the driver waited for a helper that had ended: " << run.output;
}

TEST_F(HelperProcessTest, AnEngineInAFolderOthersMayChangeIsRefused) {
  ::chmod(box_.c_str(), 0775);
  const auto run = helperctl("{}", {"send", "installFWProduct", "@" + installData_});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CountOf(run.output, "fwInstallError"), 1u) << run.output;
  EXPECT_NE(run.output.find("<errorCode>501</errorCode>"), std::string::npos);
  EXPECT_FALSE(e2e::Exists(record_));  // the engine never ran
}

TEST_F(HelperProcessTest, APipeEndThatIsAnotherUsersFifoIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's FIFO";
  std::string pipeName;
  ASSERT_TRUE(KivoUtils::StringUtils::GUIDString(pipeName));
  const std::string planted = "/tmp/" + pipeName + "_OUT";  // the helper reads it
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const auto run = e2e::Run(bundle_ + "/Contents/MacOS/Install", {"--pipename=" + pipeName},
                            {{"KIVO_SYSTEM_ROOT", sandbox_.root()}, {"KIVO_HOME", sandbox_.home()}},
                            std::chrono::seconds(60));
  // The helper gives up instead of reading commands from a FIFO that another user controls.
  EXPECT_NE(run.status, -1);
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ::unlink(planted.c_str());
  ::unlink(("/tmp/" + pipeName + "_IN").c_str());
  const std::string log =
      e2e::ReadFile(sandbox_.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log");
  EXPECT_NE(log.find("Error initializing IPC"), std::string::npos) << log;
}

}  // namespace
