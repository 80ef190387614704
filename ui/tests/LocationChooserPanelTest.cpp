// The location chooser end to end on this machine: a panel program named by KIVO_FOLDER_PANEL,
// the real file-system probe, and the page messages that come of the choice.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

// Runs the folder choice against a shell script standing in for the panel program. For each
// choice, browse() rewrites that script, builds a fresh ViewMediatorUI, sends it one
// "loadFileBrowser" and returns the name and JSON data of what the page is sent, in order. The
// tests check the number of messages first, then read single JSON fields with Field(). The
// environment variable is set for the fixture's lifetime, so the script's path stays fixed while
// its content changes.
class LocationChooserPanelTest : public ::testing::Test {
 protected:
  LocationChooserPanelTest() : metaData_(&config_) {
    metaData_.addProduct()->productName = "Kivo Sketch";
    script_ = sandbox_.base() + "/panel";
    ::setenv("KIVO_FOLDER_PANEL", script_.c_str(), 1);
  }
  ~LocationChooserPanelTest() override { ::unsetenv("KIVO_FOLDER_PANEL"); }

  // The panel answers `folder` (empty: cancel); the page messages of one "loadFileBrowser".
  std::vector<std::pair<std::string, std::string>> browse(const std::string& folder, const std::string& defaultPath) {
    ::unlink(script_.c_str());
    // The folder goes unescaped between the shell's single quotes, so it must hold no single
    // quote; line breaks and escape bytes pass through as they are.
    uitest::WriteFile(script_, folder.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nprintf '%s\\n' '" + folder + "'\n",
                      0700);
    // Declared before the mediator, so it outlives the observer that refers to it.
    std::vector<std::pair<std::string, std::string>> page;
    ViewMediatorUI m(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
    m.setViewMessageObserver([&](const std::string& n, const std::string& d) { page.emplace_back(n, d); });
    m.onUILoaded();
    // Nothing waits here, so the whole exchange has to be over when this call returns. defaultPath
    // is pasted into the JSON as it is and must need no escaping.
    m.handleViewMessage("loadFileBrowser", "{\"defaultPath\":\"" + defaultPath + "\"}");
    return page;
  }
  static std::string Field(const std::string& json, const char* key) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    r->parse(json.data(), json.data() + json.size(), &v, &errors);
    // A missing key reads as null, which jsoncpp turns into "", so the comparison fails instead of
    // throwing.
    return v[key].asString();
  }

  kivo::test::Sandbox sandbox_;
  // metaData_ holds a pointer to this from construction on, so it has to stay declared first.
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::string script_;
};

TEST_F(LocationChooserPanelTest, RootIsRefusedAFolderBelowPassesACancelKeepsTheDefault) {
  const std::string below = sandbox_.base() + "/apps";
  ::mkdir(below.c_str(), 0755);
  const std::string defaultPath = sandbox_.base();

  auto root = browse("/", defaultPath);
  // A refusal is two messages: the warning, then the selection carrying the default. The assertion
  // also guards the indexing below.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].first, "showWarningAlert");
  EXPECT_EQ(Field(root[0].second, "errorType"), "InstallLocationRootPathErr");
  EXPECT_EQ(Field(root[1].second, "selectedPath"), defaultPath);

  auto ok = browse(below, defaultPath);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].first, "pathSelectedInFileBrowser");
  EXPECT_EQ(Field(ok[0].second, "selectedPath"), below);

  auto cancel = browse("", defaultPath);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].first, "pathSelectedInFileBrowser");
  EXPECT_EQ(Field(cancel[0].second, "selectedPath"), defaultPath);
}

// A panel that ends well but answers with no plain folder path: the default stays, and the page is
// told so with the install-location warning of its own.
TEST_F(LocationChooserPanelTest, AnAnswerThatNamesNoFolderKeepsTheDefaultAndIsTold) {
  // Both folders exist, so the two-line answer is refused for its form and not for a missing
  // folder.
  const std::string below = sandbox_.base() + "/apps";
  ::mkdir(below.c_str(), 0755);
  ::mkdir((below + "/more").c_str(), 0755);
  const std::string defaultPath = sandbox_.base();
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"a relative path", "apps/more"},
      {"a second line", below + "\n" + below + "/more"},
      {"an escape", below + "\033[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = browse(c.answer, defaultPath);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].first, "showWarningAlert");
    EXPECT_EQ(Field(page[0].second, "errorType"), "InstallLocationPanelAnswerErr");
    EXPECT_EQ(page[1].first, "pathSelectedInFileBrowser");
    EXPECT_EQ(Field(page[1].second, "selectedPath"), defaultPath);
  }
}

// Read-only bind mounts, outside and inside the home folder, in a private mount namespace of a
// child process (root only).
TEST_F(LocationChooserPanelTest, ReadOnlyBindMountIsFlashOutsideHomeAndLockedInside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount";
  const std::string source = sandbox_.base() + "/source";
  const std::string outside = sandbox_.base() + "/outside";
  const std::string inside = sandbox_.home() + "/inside";
  for (const std::string& d : {source, outside, inside}) ::mkdir(d.c_str(), 0755);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without the recursive private setting, a shared root would pass the child's mounts back to
    // the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    for (const std::string& target : {outside, inside}) {
      // Linux ignores the read-only flag on the first bind, so a second remount call applies it.
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        _exit(11);
      }
    }
    auto out = browse(outside, sandbox_.base());
    // The child reports through its exit status, as its gtest failures would not reach the parent;
    // _exit also skips the destructors of its fixture copy.
    if (out.size() != 2 || Field(out[0].second, "errorType") != "InstallLocationFlashPathErr") _exit(20);
    auto in = browse(inside, sandbox_.base());
    if (in.size() != 2 || Field(in[0].second, "errorType") != "InstallLocationLockedPathErr") _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read. Statuses 10 and 11 mean the namespace
  // or the mounts could not be set up.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: outside, 21: inside the home folder";
}

}  // namespace
