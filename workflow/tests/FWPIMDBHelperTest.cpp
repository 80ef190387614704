// The bootstrapper's query helper over the real database interface of the workflow engine.
#include "bootstrap/FWPIMDBHelper.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "bootstrap/ApplicationContext.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "support/LogCapture.h"
#include "support/PIMTestSupport.h"
#include "support/Sandbox.h"

namespace {

using pimtest::Exists;
using pimtest::RawDb;

// The helper logs through the installer's log sink: capture what reaches the context's log file
// as "<level> <component> <message>".
class FWPIMDBHelperTest : public ::testing::Test {
 protected:
  // The log folder has to exist before the target is pointed at it, and the target is registered
  // before the logger is made. The context becomes current last, once both of its pointers are
  // filled, so a helper built in a test body finds them ready.
  FWPIMDBHelperTest() {
    folder_ = sandbox_.base() + "/logs";
    ::mkdir(folder_.c_str(), 0700);
    // Target and logger share this one string; the process id keeps it different between test
    // processes running at the same time.
    identifier_ = "Bootstrapper_Logs-pim-" + std::to_string(getpid());
    target_ = std::make_unique<kivo::LogTargetDefault>(identifier_.c_str());
    target_->setLogFile("FWInstaller.log", folder_.c_str());
    target_->setLogLevel(kivo::LOG_TRACE);
    kivo::LoggingCore::getInstance()->registerTarget(target_.get());
    logger_ = std::make_unique<kivo::Logger>(identifier_.c_str());
    context_.logTarget = target_.get();
    context_.logger = logger_.get();
    ApplicationContext::setCurrent(&context_);
  }
  // The current context and the registration are raw pointers to members of this fixture, so both
  // are withdrawn here, before the members are destroyed.
  ~FWPIMDBHelperTest() override {
    ApplicationContext::setCurrent(nullptr);
    kivo::LoggingCore::getInstance()->unregisterTarget(target_.get());
  }
  // Reads the log file back on each call, so the result covers what the fixture's target has
  // written up to that moment.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& line : kivo::test::ReadLines(target_->getFilePath())) {
      const auto fields = kivo::test::SplitLine(line);
      // Field 10 is read below, so a line that splits into fewer than 11 fields is skipped instead
      // of being indexed past its end.
      if (fields.size() < 11) continue;
      std::string level = fields[1];  // "[FATAL]"
      // For "[FATAL]", 7 characters long, this takes 5 characters from position 1 and leaves
      // "FATAL".
      if (level.size() > 2) level = level.substr(1, level.size() - 2);
      out.push_back(level + " " + fields[5] + " " + fields[10]);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the sandbox exists before path_ is
  // computed, and the logger and its target go before the sandbox does.
  kivo::test::Sandbox sandbox_;
  pimtest::FastBusyWaits fast_;
  std::string path_ = pimtest::DatabasePath();
  std::string folder_;
  std::string identifier_;
  std::unique_ptr<kivo::LogTargetDefault> target_;
  std::unique_ptr<kivo::Logger> logger_;
  ApplicationContext context_;
};

// Family 0 covers osx10, OSX and win32, and family 2 covers winarm64 in either spelling. The other
// names tried, macarm64 and the empty one among them, give 1.
TEST(FWPIMDBHelperPlatform, PlatformNamesMapToProcessorFamilies) {
  const std::pair<const char*, int> cases[] = {
      {"osx10", 0}, {"OSX", 0},     {"win32", 0},    {"WinArm64", 2}, {"winarm64", 2},
      {"macarm64", 1}, {"osx10-64", 1}, {"win64", 1}, {"", 1},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(FWPIMDBHelper::getPlatformId(name), family) << name;
}

// The second constructor argument decides what a missing file means in read-only mode: false
// throws and creates nothing, true works on a database that exists just as long as the helper.
TEST_F(FWPIMDBHelperTest, MissingDatabaseWithAndWithoutFallBack) {
  try {
    FWPIMDBHelper helper(kDBOpenModeReadOnly, false);
    FAIL() << "no exception";
  } catch (const FW::CException& e) {
    EXPECT_EQ(e.code, 105);
    // The exception's message is the status in decimal, the same 22 that ends the log line; its
    // code is 105.
    EXPECT_EQ(e.message, "22");
  }
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "FATAL FWPIMDBHelper Failed to open PIM database with error 22.");
  EXPECT_FALSE(Exists(path_));

  {
    FWPIMDBHelper helper(kDBOpenModeReadOnly, true);
    EXPECT_EQ(helper.lastStatus(), 0);
    EXPECT_TRUE(Exists(path_));
    // No transaction in the mode asked for (read-only): nothing is kept afterwards.
    EXPECT_EQ(helper.getProductInstallStatus("AAA", "1.0", "osx10-64", true), 3);
    // An absent product is answered with 3, while the status of the query itself stays readable as
    // 10.
    EXPECT_EQ(helper.lastStatus(), 10);
  }
  // Checked outside the block because the file goes when the helper is destroyed.
  EXPECT_FALSE(Exists(path_));
}

TEST_F(FWPIMDBHelperTest, ReadWriteModeSpansOneTransactionAndKeepsTheDatabase) {
  {
    // The file is missing here too, yet false does not lead to an exception: read-write mode
    // creates the database, and it outlives the helper.
    FWPIMDBHelper helper(kDBOpenModeReadWrite, false);
    EXPECT_EQ(helper.lastStatus(), 0);
  }
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(RawDb(path_).value("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"), "2");
}

TEST_F(FWPIMDBHelperTest, AnswersForInstalledAndMissingProducts) {
  const std::string folder = sandbox_.base() + "/Product A";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  pimtest::CreateCurrentSchema(path_);
  // AAA points to the folder made above, BBB has an empty InstallDir, and ARM has no folder
  // recorded at all.
  RawDb(path_).exec(
      "INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1), "
      "('BBB', '1.0', '64Bit', 1), ('ARM', '1.0', 'Arm64Bit', 2);"
      "INSERT INTO product_installation_meta_info VALUES "
      "('AAA', '1.0', '64Bit', 'LatestInstalledVersion', '1.0.4'), "
      "('AAA', '1.0', '64Bit', 'InstallDir', '" + folder + "'), "
      "('AAA', '1.0', '64Bit', 'isNonNBProduct', 'false'), "
      "('BBB', '1.0', '64Bit', 'InstallDir', '')");
  FWPIMDBHelper helper(kDBOpenModeReadOnly, false);

  EXPECT_EQ(helper.getProductInstallStatus("AAA", "1.0", "osx10-64", false), 1);
  EXPECT_EQ(helper.getProductInstallStatus("BBB", "1.0", "osx10-64", true), 1);
  // BBB's recorded status of 1 is enough when the last argument is true. With false the folder
  // counts as well, and an empty one turns the answer into 3.
  EXPECT_EQ(helper.getProductInstallStatus("BBB", "1.0", "osx10-64", false), 3);
  EXPECT_EQ(helper.lastStatus(), 10);
  EXPECT_EQ(helper.getProductInstallStatus("ARM", "1.0", "WINARM64", true), 2);
  EXPECT_EQ(helper.getProductInstallStatus("ZZZ", "1.0", "osx10-64", true), 3);

  std::string value = "old";
  // For this helper macarm64 is family 1, like osx10-64, so the 64Bit row is found; number 2
  // selects LatestInstalledVersion.
  EXPECT_TRUE(helper.getProductMetaInfo("AAA", "1.0", "macarm64", 2, value, true));
  EXPECT_EQ(value, "1.0.4");
  EXPECT_TRUE(helper.getProductMetaInfoByName("AAA", "1.0", "osx10-64", "isNonNBProduct", value, false));
  EXPECT_EQ(value, "false");
  // With the last argument false, a missing value returns false and empties the output, which
  // still held "false" from the call before. With true, as below, the same status 10 is thrown as
  // the message.
  EXPECT_FALSE(helper.getProductMetaInfo("ZZZ", "1.0", "osx10-64", 7, value, false));
  EXPECT_EQ(value, "");
  EXPECT_EQ(helper.lastStatus(), 10);
  try {
    helper.getProductMetaInfoByName("ZZZ", "1.0", "osx10-64", "Name", value, true);
    FAIL() << "no exception";
  } catch (const FW::CException& e) {
    EXPECT_EQ(e.code, 105);
    EXPECT_EQ(e.message, "10");
  }

  std::string dir = "old";
  EXPECT_TRUE(helper.getProductInstallDir("AAA", "1.0", "osx10-64", dir));
  EXPECT_EQ(dir, folder);
  EXPECT_TRUE(helper.getProductInstallDir("BBB", "1.0", "osx10-64", dir)) << "empty text still counts";
  EXPECT_EQ(dir, "");
  // The status reads 10 although the call returned true, so the return value and lastStatus have
  // to be judged separately.
  EXPECT_EQ(helper.lastStatus(), 10);
  // The line ends in a space because the empty folder text is appended after "is ".
  EXPECT_EQ(Lines().back(), "INFO FWPIMDBHelper Install Directory received from the DB(DBHelper) is ");
}

}  // namespace
