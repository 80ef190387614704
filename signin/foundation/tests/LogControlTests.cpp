// Log control: the control file decides alone, marker files can only lower the level.
#include <gtest/gtest.h>
#include <json/value.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "signin/foundation/logging/LogControl.h"
#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/platform/OSUtils.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// Checks how a log target finds its level and rotation period from a JSON control file and from
// empty marker files in the log folder. Setting the level on a target triggers the lookup, so each
// case prepares the folder first and then creates a new target. A usable control file decides by
// itself; otherwise the markers can lower the default passed in. The remaining tests cover the
// record that holds the settings, saving and reading it back, and which kinds of file are
// accepted.
struct LogControlTest : public ::testing::Test {
  SigninSandbox sandbox;
  std::string folder;
  void SetUp() override { ASSERT_EQ(0, OSUtils::GetLogFolderPath(folder)); }
  // The content stays empty because a marker works by its name alone.
  void Marker(const std::string& name) { SigninSandbox::Write(folder + "/" + name, ""); }
};

// Opens 100000 nested arrays without closing them. The text is static because the case table keeps
// a pointer into it, which must stay valid throughout the loop.
const std::string& Deep() {
  static const std::string text = "{\"level\": " + std::string(100000, '[');
  return text;
}

TEST_F(LogControlTest, ControlFileDecidesLevelAndPeriod) {
  struct Case {
    const char* content;
    int level;
    int64_t period;
  };
  // The interval is in milliseconds and the period in whole seconds: 60000 gives 60 and 999 is cut
  // to 0. A file without an interval and an unusable file both give 1800. Reading stops at the
  // 0xff byte, so the text after it does no harm.
  const Case cases[] = {
      {R"({"level":"debug"})", 20, 1800},
      {R"({"level":"verbose"})", 30, 1800},
      {R"({"level":"NONE","uploadInterval":60000})", 70, 60},
      {R"({"level":"trace","uploadInterval":999})", 10, 0},
      {"{\"level\":\"error\"}\xff garbage after the mark", 50, 1800},
      // Wrong kinds and unparsable files fall back to the markers (zav.trace below): level 10.
      {R"({"level":"error","uploadInterval":"60000"})", 10, 1800},
      {R"({"level":"error","minFileUploadSize":-1})", 10, 1800},
      {R"({"level":"error","uploadOnError":"yes"})", 10, 1800},
      {"not json", 10, 1800},
      {Deep().c_str(), 10, 1800},  // too deep for the reader: no crash, markers decide
  };
  // Present in every case, so level 10 reveals a fallback to the markers. A usable file overrides
  // it even upwards, as with NONE, which gives 70.
  Marker("zav.trace");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    SigninSandbox::Write(folder + "/VekClient_App.veklogcontrolconfig", c.content);
    LogTargetDefault target("T");
    target.setLogLevel(30, "App");
    EXPECT_EQ(c.level, target.getLogLevel());
    EXPECT_EQ(c.period, target.getRotationPeriod());
  }
}

TEST_F(LogControlTest, MarkerFilesOnlyLowerTheLevel) {
  struct Case {
    std::vector<std::string> markers;
    int defaultLevel;
    int level;
  };
  // A trace marker stands for 10 and a debug marker for 20, and the lower of marker and default
  // wins: zav.debug turns 30 into 20 but leaves 10 alone. The VekClientDefault names are checked
  // before the zav names.
  const Case cases[] = {
      {{}, 30, 30},
      {{"VekClientDefault.trace", "zav.debug"}, 30, 10},
      {{"VekClientDefault.debug", "zav.trace"}, 20, 20},  // debug marker found: zav.trace not consulted
      {{"VekClientDefault.debug"}, 30, 20},
      {{"zav.debug"}, 30, 20},
      {{"zav.debug"}, 10, 10},
      {{"zav.trace"}, 0, 0},  // never raised
  };
  for (const Case& c : cases) {
    SigninSandbox::Write(folder + "/x", "");
    // The cases share one folder, so markers of the previous case are removed first. Names that do
    // not exist make unlink fail harmlessly.
    for (const char* name : {"VekClientDefault.trace", "VekClientDefault.debug", "zav.trace", "zav.debug"}) {
      ::unlink((folder + "/" + name).c_str());
    }
    for (const auto& m : c.markers) Marker(m);
    LogTargetDefault target("T");
    target.setLogLevel(c.defaultLevel, "");
    EXPECT_EQ(c.level, target.getLogLevel()) << c.defaultLevel << " " << c.markers.size();
  }
}

TEST_F(LogControlTest, MarkerFoldersDoNotCountAndAnEmptyNameReadsNoControlFile) {
  // If a folder counted as a marker, the level would drop to 10 instead of staying at 30.
  ASSERT_EQ(0, ::mkdir((folder + "/zav.trace").c_str(), 0700));
  SigninSandbox::Write(folder + "/VekClient_.veklogcontrolconfig", R"({"level":"ALL"})");
  LogTargetDefault target("T");
  target.setLogLevel(30, "");
  EXPECT_EQ(30, target.getLogLevel());
}

TEST_F(LogControlTest, FromJsonRaisesOnWrongKindsAndKeepsDefaults) {
  LogControl record;
  Json::Value value(Json::objectValue);
  value["level"] = "Warn";
  value["maxFileUploadSize"] = 7;
  record.FromJson(value);
  // Level names are matched without regard to case, while the text is kept as it was given.
  EXPECT_EQ(40, record.GetLevel());
  EXPECT_EQ("Warn", record.GetLevelText());
  // Fields absent from the JSON keep their defaults; the upload interval is one day, 24 * 3600 *
  // 1000 ms.
  EXPECT_EQ(500u, record.GetMinFileUploadSize());
  EXPECT_EQ(7u, record.GetMaxFileUploadSize());
  EXPECT_EQ(86400000u, record.GetUploadInterval());
  EXPECT_TRUE(record.GetUploadOnSessionStart());

  // The interval must be a non-negative number: text that looks like a number, a negative value
  // and an object each raise an exception.
  for (Json::Value bad : {Json::Value("5"), Json::Value(-3), Json::Value(Json::objectValue)}) {
    Json::Value v(Json::objectValue);
    v["uploadInterval"] = bad;
    LogControl r;
    EXPECT_ANY_THROW(r.FromJson(v));
  }
}

TEST_F(LogControlTest, SavedControlFileReadsBack) {
  Json::Value value(Json::objectValue);
  value["level"] = "debug";
  value["uploadInterval"] = 120000;
  value["uploadOnSessionStart"] = false;
  LogControl record;
  record.FromJson(value);
  ASSERT_TRUE(SaveLogControl("App", record));
  const std::string text = SigninSandbox::Read(folder + "/VekClient_App.veklogcontrolconfig");
  // Pins the written layout as well as the value: one tab of indentation and spaces around the
  // colon.
  EXPECT_NE(std::string::npos, text.find("\t\"level\" : \"debug\""));
  LogControl back;
  ASSERT_TRUE(ReadLogControlFile(folder + "/VekClient_App.veklogcontrolconfig", back));
  EXPECT_EQ(20, back.GetLevel());
  EXPECT_EQ(120000u, back.GetUploadInterval());
  EXPECT_FALSE(back.GetUploadOnSessionStart());
  // An empty name is refused for saving, in line with the reading side, which uses no control file
  // for it.
  EXPECT_FALSE(SaveLogControl("", record));
}

// The control file is read only as a regular file: a FIFO planted in its place does not hold the
// reader (an elevated run reads it in the user's folder), and a link is not followed.
TEST_F(LogControlTest, ControlFileIsReadOnlyAsARegularFile) {
  const std::string path = folder + "/VekClient_App.veklogcontrolconfig";
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  LogControl record;
  // The read runs on another thread so that a blocked open shows up as a timeout and not as a
  // hanging test.
  auto read = std::async(std::launch::async, [&] { return ReadLogControlFile(path, record); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the control file waits on the FIFO";
    // Opening the write end releases a reader blocked on the FIFO, and closing it gives that
    // reader end of file. Without a waiting reader the non-blocking open fails, hence the check
    // before closing.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the read end
    if (writer >= 0) ::close(writer);
    read.wait();
  } else {
    EXPECT_FALSE(read.get());
  }
  ASSERT_EQ(0, ::unlink(path.c_str()));

  const std::string real = folder + "/elsewhere.json";
  // The content is valid, so the refusal below can only come from the link. Renaming the same file
  // into place afterwards makes the read succeed with level 20.
  SigninSandbox::Write(real, "{\"level\" : \"debug\"}");
  ASSERT_EQ(0, ::symlink(real.c_str(), path.c_str()));
  EXPECT_FALSE(ReadLogControlFile(path, record));
  ASSERT_EQ(0, ::unlink(path.c_str()));
  ASSERT_EQ(0, ::rename(real.c_str(), path.c_str()));
  ASSERT_TRUE(ReadLogControlFile(path, record));
  EXPECT_EQ(20, record.GetLevel());
}

}  // namespace
