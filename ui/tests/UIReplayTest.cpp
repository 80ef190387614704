// kivo_ui_replay on bundles assembled by scripts/make-bundle.sh: the golden scripts of
// tests/data/ui/ give exactly their recorded output and exit status.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/InstallerBundle.h"
#include "support/Sandbox.h"

namespace {

// Holds the goldens as pairs: name.script is the input, and its comment lines choose the bundle
// and the options; name.out is the exact output expected, from which the exit status is read too.
const std::string kGoldenFolder = std::string(KIVO_SOURCE_DIR) + "/tests/data/ui";

std::vector<std::string> GoldenScripts() {
  std::vector<std::string> names;
  DIR* dir = opendir(kGoldenFolder.c_str());
  // A folder that cannot be opened gives an empty list, which the test's minimum count turns into
  // a failure.
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // ".script" has 7 characters, so "quit.script" gives "quit"; the size check keeps the
    // subtraction from wrapping on shorter names and drops a bare ".script".
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".script") == 0) names.push_back(name.substr(0, name.size() - 7));
  }
  closedir(dir);
  // readdir promises no order; sorting keeps the runs in the same order on every machine.
  std::sort(names.begin(), names.end());
  return names;
}

// The words after "#<key> " in the script's header comments.
std::vector<std::string> HeaderWords(const std::string& script, const std::string& key) {
  std::istringstream in(script);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#" + key + " ", 0) != 0) continue;
    // Skips the "#", the key and the space: for "args" that is 6 characters. Lines that repeat a
    // key add their words to the same list.
    std::istringstream rest(line.substr(key.size() + 2));
    for (std::string w; rest >> w;) words.push_back(w);
  }
  return words;
}

class UIReplayTest : public ::testing::Test {
 protected:
  std::string bundle(const std::string& fixture) {
    const std::string out = sandbox_.base() + "/" + fixture;
    // Assembled once per fixture within a test, as the sandbox lasts as long as the test object;
    // later scripts share the folder.
    if (!e2e::Exists(out)) e2e::AssembleFixtureBundle(out, fixture);
    return out;
  }
  e2e::ProcessResult replay(const std::vector<std::string>& args) {
    return e2e::Run(KIVO_UI_REPLAY_PATH, args,
                    {{"KIVO_SYSTEM_ROOT", sandbox_.root()}, {"KIVO_HOME", sandbox_.home()}},
                    std::chrono::seconds(60));
  }
  kivo::test::Sandbox sandbox_;
};

TEST_F(UIReplayTest, GoldenScriptsGiveTheirRecordedOutputAndStatus) {
  const std::vector<std::string> names = GoldenScripts();
  ASSERT_GE(names.size(), 7u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string script = kGoldenFolder + "/" + name + ".script";
    const std::string expected = e2e::ReadFile(kGoldenFolder + "/" + name + ".out");
    const std::string text = e2e::ReadFile(script);
    const std::vector<std::string> fixture = HeaderWords(text, "bundle");
    // Only the first word of "#bundle" counts, and a script without one runs on "product".
    std::vector<std::string> args{"--bundle=" + bundle(fixture.empty() ? "product" : fixture[0])};
    for (const std::string& word : HeaderWords(text, "args")) args.push_back(word);
    args.push_back(script);
    const e2e::ProcessResult result = replay(args);
    EXPECT_EQ(result.output, expected);
    const size_t at = expected.rfind("Exit Code: ");
    ASSERT_NE(at, std::string::npos);
    // The number starts after the 11 characters of "Exit Code: ", and stoi stops at any padding
    // behind it. A process status keeps only the low 8 bits, so -60006 would be expected as 154.
    EXPECT_EQ(result.status, std::stoi(expected.substr(at + 11)) & 0xff);
    // Since the output already equals the golden, this and the next check also catch a badly
    // recorded .out file.
    EXPECT_EQ(e2e::CountOf(result.output, "Exit Code:"), 1u);
    EXPECT_EQ(result.output.find("not-shown"), std::string::npos);
  }
}

TEST_F(UIReplayTest, ScriptWithoutQuitEndsAndBadArgumentsAreRefused) {
  const std::string script = sandbox_.base() + "/no-quit.script";
  e2e::WriteFile(script, "showInstallOptionScreen\n");
  const e2e::ProcessResult ended = replay({"--bundle=" + bundle("product"), "--mode=0", script});
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output, "\n-> UILoaded\n-> installOptionsContinueClicked\n\r" + e2e::ExitCodeLine(0));

  // Each row spoils one thing: no bundle, no mode, mode 3, a missing script, a missing bundle
  // folder, and a --set word without "=".
  const std::vector<std::vector<std::string>> refused = {
      {"--mode=0", script},
      {"--bundle=" + bundle("product"), script},
      {"--bundle=" + bundle("product"), "--mode=3", script},
      {"--bundle=" + bundle("product"), "--mode=0", sandbox_.base() + "/missing.script"},
      {"--bundle=" + sandbox_.base() + "/nothing", "--mode=0", script},
      {"--bundle=" + bundle("product"), "--mode=0", "--set", "novalue", script},
  };
  for (const auto& args : refused) {
    const e2e::ProcessResult result = replay(args);
    EXPECT_EQ(result.status, 2) << args.back();
    EXPECT_EQ(result.output, "");
  }
}

}  // namespace
