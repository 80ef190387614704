// Other vendors' installers in the helper workflow, run as real programs: the install judged by its
// exit code against the success list, tokens of its arguments, argument vectors without a shell,
// the launcher's error codes, only installers the suite's maker signed as root, run from a private
// copy of their media (what it holds, the programs its maker signed, sizes checked before reads,
// its bounds, nothing asked of a filesystem a user's process serves), and the launch as the console
// user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/ConsoleUser.h"
#include "support/AppearsAfterLook.h"
#include "support/EarlierSignatureList.h"
#include "support/FastWaitClock.h"
#include "support/PrivateMountNamespace.h"
#include "support/RecordingDispatcher.h"
#include "support/RootsAloneFolder.h"
#include "support/RunProgram.h"
#include "support/Sandbox.h"
#include "support/ScriptedGateway.h"
#include "support/SignedPayload.h"
#include "support/SilentFuseServer.h"
#include "support/SinkLines.h"
#include "workflow/WorkFlowHelper.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string Data(const std::map<std::string, std::string>& entries) {
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, entries);
  return data;
}

// Shell lines that print, for the folder in $folder and every folder above it up to "/", one line
// "<owner's id>:<mode, octal>:<path>".
constexpr const char* kPrintFoldersUp =
    "d=$folder; while :; do stat -c '%u:%a:%n' \"$d\"; [ \"$d\" = / ] && break; d=$(dirname \"$d\"); done\n";

// The lines of such a listing (`lines`) whose folder is not root's alone: another owner's, or one
// that group or others may write (a sticky folder such as /tmp among them).
std::vector<std::string> FoldersNotRootsAlone(const std::vector<std::string>& lines) {
  std::vector<std::string> others;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    const unsigned long mode = std::stoul(line.substr(colon + 1, line.find(':', colon + 1) - colon - 1), nullptr, 8);
    if (line.substr(0, colon) != "0" || (mode & 022) != 0) others.push_back(line);
  }
  return others;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Answer {
  std::string name;
  std::string code;  // the error code, empty for a completion
  std::string resumable;
  std::string detail;  // the error's parameters, when it has any
  std::string data;
};

class ThirdPartyInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs run as another user must reach the scripts, and write their records into "shared".
    // The programs' own folders are writable by their owner alone: root runs only such programs.
    ::chmod(sandbox_.base().c_str(), 0755);
    shared_ = sandbox_.base() + "/shared";
    std::filesystem::create_directories(shared_);
    ::chmod(shared_.c_str(), 0777);
    record_ = shared_ + "/record";
    // The installers lie in the products folder of media that the suite's maker signed (root runs
    // no other), checked with the key the deployment settings name.
    // As root the media lie where every folder above them is root's alone, as an attached disk image
    // does, and root's private copies go to a folder of this test's own beside them.
    media_ = MediaBase() + "/media";
    copies_ = MediaBase() + "/copies";
    vendor_ = media_ + "/products/VNDR";
    DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, kivo::test::MetadataTestPublicKeyText());
    // Records its arguments, one per line, and exits with the code in the file "code" beside it.
    installer_ = vendor_ + "/setup";
    WriteFile(installer_,
              "#!/bin/sh\n: > '" + record_ + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record_ +
                  "'; done\ncode=$(cat '" + shared_ + "/code' 2>/dev/null)\n"
                  "if [ \"$code\" = kill ]; then kill -9 $$; fi\nexit ${code:-0}\n",
              0755);
    signMedia();
  }
  void TearDown() override { DeploymentConfig::Reset(); }

  // The folder the media and root's copies lie in: as root a new folder in /var/cache (root's, like
  // every folder above it), else the sandbox.
  std::string MediaBase() {
    if (::geteuid() != 0) return sandbox_.base();
    if (!rootsAlone_) rootsAlone_.emplace();
    if (rootsAlone_->path().empty()) {
      ADD_FAILURE() << "no test folder in /var/cache";
      return sandbox_.base();
    }
    return rootsAlone_->path();
  }

  // Signs every file of the media's products folder as the suite's maker does.
  void signMedia() { kivo::test::SignPayloads(media_); }

  // Whether `folder` lies in a private copy in this test's folder of root's copies.
  bool InPrivateCopy(const std::string& folder) const { return folder.rfind(copies_ + "/", 0) == 0; }

  // Sends one command to a helper and returns its one answer (the helper is gone by then).
  Answer send(const std::string& command, const std::string& data) {
    wftest::ScriptedGateway gateway;
    wftest::RecordingDispatcher dispatcher(gateway);
    {
      WorkFlowHelper helper(nullptr, 3, &gateway);
      helper.setOtherVendorCopyFolder(copies_);
      helper.handleMessage(command, data);
    }  // joins the worker
    std::vector<wftest::PostedMessage> answers;
    for (const auto& m : dispatcher.messages()) {
      if (m.target == 2) answers.push_back(m);
    }
    EXPECT_EQ(answers.size(), 1u) << "exactly one answer per command";
    if (answers.empty()) return {};
    Answer answer{answers[0].name, "", "", "", answers[0].data};
    KivoUtils::XMLParser1 parser;
    if (parser.initWithXMLString(answer.data)) {
      parser.stringValueForXQuery("/messageData/errorData/errorCode", answer.code);
      parser.stringValueForXQuery("/messageData/errorData/isResumable", answer.resumable);
      parser.stringValueForXQuery("/messageData/errorData/errorDetail", answer.detail);
    }
    return answer;
  }

  Answer install(const std::string& codes, const std::string& arguments = "", const std::string& location = "/Loc",
                 const std::string& defaultDir = "", const std::string& path = "") {
    return send("installThirdPartyProduct",
                Data({{"path", path.empty() ? installer_ : path},
                      {"arguments", arguments},
                      {"successExitCodes", codes},
                      {"installLocation", location},
                      {"installLanguage", "de_DE"},
                      {"platform", "osx10-64"},
                      {"defaultInstallDir", defaultDir}}));
  }

  void exitWith(const std::string& code) { WriteFile(shared_ + "/code", code); }
  std::vector<std::string> recordedArguments() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  std::string shared_, record_, media_, vendor_, installer_;
  std::optional<kivo::test::RootsAloneFolder> rootsAlone_;  // made for the media as root
  std::string copies_;  // root's folder of private copies, the test's own
};

// The exit code against the success list. A signal's end is never a success, even when its code
// (128 + the signal) is listed. A process can report only the low eight bits of its exit code, so
// the script's "exit 3010" ends with 194, which a listed 3010 accepts.
TEST_F(ThirdPartyInstallerTest, ExitCodeIsJudgedAgainstTheSuccessList) {
  struct Case {
    const char* exit;
    const char* codes;
    const char* answer;
    const char* code;
  } cases[] = {
      {"3010", "0#@#3010", "thirdPartyInstallComplete", ""},
      {"0", "0#@#3010", "thirdPartyInstallComplete", ""},
      {"1", "0#@#3010", "thirdPartyInstallError", "1"},
      {"0", "3010", "thirdPartyInstallError", "0"},
      {"7", "", "thirdPartyInstallComplete", ""},  // an empty list accepts every exit code
      {"kill", "137", "thirdPartyInstallError", "137"},
      {"194", "3010", "thirdPartyInstallComplete", ""},  // exit(3010) is reported as 3010 % 256
      {"kill", "", "thirdPartyInstallError", "137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exit) + " with " + c.codes);
    exitWith(c.exit);
    const Answer answer = install(c.codes);
    EXPECT_EQ(answer.name, c.answer);
    EXPECT_EQ(answer.code, c.code);
    if (*c.code != '\0') {
      EXPECT_EQ(answer.resumable, "false");
    } else {
      EXPECT_EQ(answer.data, "");
    }
  }
  EXPECT_NE(sink_.all().find("Third party installer " + installer_ + " failed with exit code 1"), std::string::npos)
      << sink_.all();
}

TEST_F(ThirdPartyInstallerTest, LauncherFailuresAnswerOneTwoOrThree) {
  const std::string folder = vendor_;
  struct Case {
    std::string what, command, data, answer, code;
  } cases[] = {
      {"not XML", "installThirdPartyProduct", "not xml", "thirdPartyInstallError", "1"},
      {"empty path", "installThirdPartyProduct", Data({{"path", ""}}), "thirdPartyInstallError", "1"},
      {"no such file", "installThirdPartyProduct", Data({{"path", folder + "/missing"}}), "thirdPartyInstallError",
       "2"},
      {"a folder", "installThirdPartyProduct", Data({{"path", folder}}), "thirdPartyInstallError", "3"},
      {"launch not XML", "launchThirdPartyProduct", "", "thirdPartyLaunchError", "1"},
      {"launch of no such file", "launchThirdPartyProduct", Data({{"path", folder + "/missing"}}),
       "thirdPartyLaunchError", "2"},
  };
  kivo::platform::SetConsoleUserOverride(kivo::platform::LookupUser(::getuid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = send(c.command, c.data);
    EXPECT_EQ(answer.name, c.answer);
    EXPECT_EQ(answer.code, c.code);
  }
  EXPECT_NE(sink_.all().find("Failed to execute third party installer " + folder + "/missing with return code 2"),
            std::string::npos);
  // Nobody at the console: the launcher says nothing, so the code is 0.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>{});
  WriteFile(record_, "");
  const Answer nobody = send("launchThirdPartyProduct", Data({{"path", installer_}, {"arguments", "x"}}));
  EXPECT_EQ(nobody.name, "thirdPartyLaunchError");
  EXPECT_EQ(nobody.code, "0");
  EXPECT_EQ(ReadFile(record_), "") << "nothing ran";
}

// As root the installer runs only when the suite's maker signed it: an entry of the signature list
// of the media it lies in, whose content signature holds for its bytes. It runs from a private copy
// of root's, which is gone after the run, whoever owns the media. Anything else (root's own shell,
// a file of the console user's, a signed file changed after signing, a file of the media that the
// list does not name, a link to a signed file) is answered as a program that did not start, and
// nothing runs.
TEST_F(ThirdPartyInstallerTest, AsRootOnlyAnInstallerItsMakerSignedRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::platform::SetConsoleUserOverride(nobody);
  int index = 0;
  // An installer that leaves its mark when it runs: the folder it runs from, its user, and the
  // owner and mode of every folder from its own up to "/".
  auto program = [&](const std::string& path) {
    const std::string mark = shared_ + "/ran" + std::to_string(index++);
    WriteFile(path,
              "#!/bin/sh\nfolder=$(dirname \"$0\")\n{ printf '%s\\n' \"$folder\" \"$(id -u)\"; " +
                  std::string(kPrintFoldersUp) + "} > '" + mark + "'\nexit 0\n",
              0755);
    return mark;
  };
  // The signed installers of the media, and the media itself, belong to the console user: its
  // download.
  const std::string signedInstaller = vendor_ + "/signed";
  const std::string signedMark = program(signedInstaller);
  const std::string changed = vendor_ + "/changed";
  const std::string changedMark = program(changed);
  signMedia();
  for (const auto& item : std::filesystem::recursive_directory_iterator(media_)) {
    ASSERT_EQ(::lchown(item.path().c_str(), nobody->uid, nobody->gid), 0);
  }
  ASSERT_EQ(::chown(media_.c_str(), nobody->uid, nobody->gid), 0);
  ::chmod(signedInstaller.c_str(), 0755);
  ::chmod(changed.c_str(), 0755);
  // After signing: one signed file changed, one file the list does not name, a link to a signed file.
  WriteFile(changed, ReadFile(changed) + "# changed\n", 0755);
  const std::string unnamedMark = program(vendor_ + "/unnamed");
  ASSERT_EQ(::symlink(signedInstaller.c_str(), (vendor_ + "/link").c_str()), 0);
  // A file the console user owns outside the media.
  const std::string usersMark = program(sandbox_.base() + "/vendor/users");
  ASSERT_EQ(::chown((sandbox_.base() + "/vendor/users").c_str(), nobody->uid, nobody->gid), 0);
  const std::string shellMark = shared_ + "/shell";

  struct Case {
    std::string what, path, arguments, mark;
    bool runs;
    std::string reason;  // of the refusal, as the log gives it
  };
  const std::string shell = "-c#@#: > '" + shellMark + "'";
  const std::vector<Case> cases = {
      {"signed by the maker, in the user's media", signedInstaller, "", signedMark, true, ""},
      {"root's own shell", "/bin/sh", shell, shellMark, false, "it is not a regular file"},
      {"root's own shell, not through a link", std::filesystem::canonical("/bin/sh").string(), shell, shellMark,
       false, "it lies in no media of the suite's maker"},
      {"a file of the console user's", sandbox_.base() + "/vendor/users", "", usersMark, false,
       "it lies in no media of the suite's maker"},
      {"a signed file changed after signing", changed, "", changedMark, false, "its size is not its signed size"},
      {"a file of the media that the list does not name", vendor_ + "/unnamed", "", unnamedMark, false,
       "the signature list " + media_ + "/resources/AppInfo.json does not name it"},
      {"a link to a signed file", vendor_ + "/link", "", signedMark, false, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(c.mark);
    const Answer answer = install("0", c.arguments, "/Loc", "", c.path);
    EXPECT_EQ(answer.name, c.runs ? "thirdPartyInstallComplete" : "thirdPartyInstallError");
    EXPECT_EQ(answer.code, c.runs ? "" : "3");
    ASSERT_EQ(std::filesystem::exists(c.mark), c.runs) << (c.runs ? "did not run" : "ran as root");
    if (c.runs) {
      std::vector<std::string> ran = Lines(ReadFile(c.mark));
      ASSERT_GE(ran.size(), 3u);
      const std::string folder = ran[0];
      EXPECT_EQ(ran[1], "0") << "its user";
      const std::vector<std::string> folders(ran.begin() + 2, ran.end());
      // Its copy keeps its place in the media, in a private folder of root's.
      EXPECT_TRUE(InPrivateCopy(folder)) << folder << ": not the media's file itself";
      EXPECT_EQ(folder.substr(folder.size() - std::string("/products/VNDR").size()), "/products/VNDR") << folder;
      EXPECT_EQ(FoldersNotRootsAlone(folders), std::vector<std::string>{}) << "folders above the copy";
      const std::string privateFolder = folder.substr(0, folder.size() - std::string("/products/VNDR").size());
      EXPECT_NE(std::find(folders.begin(), folders.end(), "0:700:" + privateFolder), folders.end()) << ReadFile(c.mark);
      EXPECT_FALSE(std::filesystem::exists(privateFolder)) << privateFolder << " is left after the run";
    } else {
      EXPECT_NE(sink_.all().find("Third party installer " + c.path + " is refused: " + c.reason), std::string::npos)
          << sink_.all();
    }
  }
  EXPECT_NE(sink_.all().find("Failed to execute third party installer /bin/sh with return code"), std::string::npos)
      << sink_.all();
}

// The largest file of the name `name` that root's private copies of installers' media (in the
// folder of copies `folder`) hold while it watches them, looked at about every millisecond until
// stop(). Files of other names are left out.
class PeakCopySize {
 public:
  PeakCopySize(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~PeakCopySize() { stop(); }
  uint64_t stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void scan() {
    // Copies come and go while they are walked: a walk ends at its first error.
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder_, error), end;
    for (; !error && it != end; it.increment(error)) {
      if (it->path().filename() != name_) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        peak_ = std::max<uint64_t>(peak_, static_cast<uint64_t>(st.st_size));
      }
    }
  }

  std::string folder_, name_;
  std::atomic<bool> stopping_{false};
  uint64_t peak_ = 0;  // the watching thread's until stop()
  std::thread thread_;
};

// The bytes this process has handed to write calls so far (all its threads), from /proc/self/io;
// `field` "rchar: " gives those it read.
uint64_t BytesWritten(const std::string& field = "wchar: ") {
  std::istringstream io(ReadFile("/proc/self/io"));
  for (std::string line; std::getline(io, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
  }
  ADD_FAILURE() << "/proc/self/io has no " << field;
  return 0;
}
uint64_t BytesRead() { return BytesWritten("rchar: "); }

// As root a file of the media whose size is not the one its list signs (grown by a run of zeros,
// cut short) is refused, when it is the installer, or left out of the copy, when it is a file beside
// it, before any byte of it is read; root's private copy never holds more than the signed size. A
// size changed in the list to match is nobody's word: the list no longer verifies. A list of the
// earlier format gives no size: a file beside the installer is then checked against its signature
// before anything of it is written, and an installer before it is copied. None of them takes the
// disk's room: the zeros are a hole in the file.
TEST_F(ThirdPartyInstallerTest, AsRootAFileOfAnotherSizeThanItsSignedSizeIsNeitherReadNorCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string program = vendor_ + "/resized";
  const std::string mark = shared_ + "/resized-ran";
  const std::string payload = vendor_ + "/payload/big.bin";
  WriteFile(program, "#!/bin/sh\n: > '" + mark + "'\nexit 0\n", 0755);
  const std::string script = ReadFile(program);
  constexpr uint64_t kPayloadSize = uint64_t{1} << 20;
  constexpr uint64_t kGrowth = uint64_t{64} << 20;
  constexpr uint64_t kLittle = uint64_t{1} << 20;  // what root may read or write of other files
  const auto signedSize = static_cast<uint64_t>(script.size());
  const std::string listPath = media_ + "/resources/AppInfo.json";
  enum class List { Current, SizeEdited, Earlier };
  struct Case {
    const char* what;
    List list;
    std::string file;  // the file that changes size
    uint64_t size;     // after signing
    bool runs;
    std::string outcome;  // the refusal's reason, or the entry of what is left out of a copy that runs
    bool readAllowed;     // whether root may read the file (to check it against its signature)
  } cases[] = {
      {"an installer grown", List::Current, program, signedSize + kGrowth, false, "its size is not its signed size",
       false},
      {"an installer cut short", List::Current, program, signedSize - 1, false, "its size is not its signed size",
       false},
      {"an installer larger than any installer may be", List::Current, program,
       WorkFlowHelper::kMaxOtherVendorInstallerBytes + 1, false, "it is larger than an installer may be", false},
      {"a file beside it grown", List::Current, payload, kPayloadSize + kGrowth, true,
       "products/VNDR/payload/big.bin (not its signed size)", false},
      {"a file beside it grown, and its size in the list", List::SizeEdited, payload, kPayloadSize + kGrowth, false,
       "the signature list " + listPath + " is not the list its maker signed", false},
      {"an installer grown, in a list of the earlier format", List::Earlier, program, signedSize + kGrowth, false,
       "it does not match its signature", true},
      {"a file beside it grown, in a list of the earlier format", List::Earlier, payload, kPayloadSize + kGrowth,
       true, "products/VNDR/payload/big.bin (does not match its signature)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(program, script, 0755);
    WriteFile(payload, "");
    ASSERT_EQ(::truncate(payload.c_str(), static_cast<off_t>(kPayloadSize)), 0);
    signMedia();
    if (c.list == List::Earlier) kivo::test::RewriteInEarlierFormat(listPath);
    if (c.list == List::SizeEdited) {
      Json::Value list;
      {
        std::ifstream in(listPath);
        ASSERT_TRUE(in >> list);
      }
      for (Json::Value& member : list["MemberGUIDS"]) {
        if (member["MemberPath"].asString() == "products/VNDR/payload/big.bin") {
          member["MemberSize"] = Json::Value(static_cast<Json::UInt64>(c.size));
        }
      }
      std::ofstream(listPath, std::ios::trunc) << list;
    }
    ASSERT_EQ(::truncate(c.file.c_str(), static_cast<off_t>(c.size)), 0);
    std::filesystem::remove(mark);
    const bool runs = c.runs;
    PeakCopySize copies(copies_, c.file.substr(c.file.rfind('/') + 1));
    const size_t logged = sink_.all().size();
    const uint64_t readBefore = BytesRead(), writtenBefore = BytesWritten();
    const Answer answer = install("0", "", "/Loc", "", program);
    const uint64_t read = BytesRead() - readBefore, written = BytesWritten() - writtenBefore;
    const uint64_t largestCopy = copies.stop();
    const std::string log = sink_.all().substr(logged);
    EXPECT_LE(largestCopy, runs ? kPayloadSize : signedSize) << "root copied more than its entry signs";
    EXPECT_LT(written, kLittle) << "root wrote more than the signed files";
    if (!c.readAllowed) {
      EXPECT_LT(read, kLittle) << "root read a file of another size than its signed size";
    }
    if (runs) {
      EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
      EXPECT_TRUE(std::filesystem::exists(mark)) << log;
      EXPECT_NE(log.find(c.outcome), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(answer.name, "thirdPartyInstallError");
    EXPECT_EQ(answer.code, "3");
    EXPECT_FALSE(std::filesystem::exists(mark)) << "ran as root";
    EXPECT_NE(log.find("Third party installer " + program + " is refused: " + c.outcome), std::string::npos) << log;
  }
}

// An installer that reads files of its media relative to itself (a launcher script: its payload
// beside it, "../common/env.sh" beside its folder) finds them as root in the private copy of its
// media, which keeps the media's layout and is gone after the run; that holds for media whose every
// entry is root's alone too. A link is never followed from the media: in the copy it is neither
// followed nor copied, wherever it leads.
TEST_F(ThirdPartyInstallerTest, AsRootAnInstallerFindsItsSignedFilesBesideItInACopyOfItsMedia) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const std::string launcher = vendor_ + "/launch";
  const std::string mark = shared_ + "/launched";
  // Leaves the folder it runs from, the payload it read beside itself, the settings beside its
  // folder and what a link beside it led to.
  WriteFile(launcher,
            "#!/bin/sh\nfolder=$(dirname \"$0\")\n"
            "payload=$(cat \"$folder/payload/data.txt\") || exit 9\n"
            "env=$(cat \"$folder/../common/env.sh\" 2>/dev/null || echo none)\n"
            "outside=$(cat \"$folder/payload/outside.txt\" 2>/dev/null || echo none)\n"
            "printf '%s\\n' \"$folder\" \"$payload\" \"$env\" \"$outside\" > '" + mark + "'\nexit 0\n",
            0755);
  WriteFile(vendor_ + "/payload/data.txt", "payload bytes");
  const std::string env = media_ + "/products/common/env.sh";
  WriteFile(env, "env bytes");
  signMedia();
  // Outside the media: a file of root's alone, and one that the console user may write.
  const std::string secret = sandbox_.base() + "/secret";
  WriteFile(secret, "root's bytes", 0600);
  const std::string users = shared_ + "/users";
  WriteFile(users, "user's bytes", 0666);
  ASSERT_EQ(::chown(users.c_str(), nobody->uid, nobody->gid), 0);
  const std::string outside = vendor_ + "/payload/outside.txt";
  const std::string alias = sandbox_.base() + "/alias";  // a link to the media
  struct Case {
    const char* what;
    std::function<void()> arrange, restore;
    std::string path;     // of the installer, as asked for
    const char* env;      // what it read beside its folder
    std::string leftOut;  // an entry the log names as left out ("": none)
  };
  const Case cases[] = {
      {"root's alone, through no link", [] {}, [] {}, launcher, "env bytes", ""},
      {"a link beside it to a file others may write",
       [&] { ASSERT_EQ(::symlink(users.c_str(), outside.c_str()), 0); }, [&] { std::filesystem::remove(outside); },
       launcher, "env bytes", "products/VNDR/payload/outside.txt (a link)"},
      {"a link beside it to a file of root's alone",
       [&] { ASSERT_EQ(::symlink(secret.c_str(), outside.c_str()), 0); }, [&] { std::filesystem::remove(outside); },
       launcher, "env bytes", "products/VNDR/payload/outside.txt (a link)"},
      {"a file beside its folder that another user owns and changed after signing",
       [&] {
         ASSERT_EQ(::chown(env.c_str(), nobody->uid, nobody->gid), 0);
         WriteFile(env, "user's bytes");
       },
       [&] {
         WriteFile(env, "env bytes");
         ASSERT_EQ(::chown(env.c_str(), 0, 0), 0);
       },
       launcher, "none", "products/common/env.sh (not its signed size)"},
      {"a path that leads to it through a link", [&] { ASSERT_EQ(::symlink(media_.c_str(), alias.c_str()), 0); },
       [&] { std::filesystem::remove(alias); }, alias + "/products/VNDR/launch", "env bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    std::filesystem::remove(mark);
    const size_t logged = sink_.all().size();
    const Answer answer = install("0", "", "/Loc", "", c.path);
    const std::string log = sink_.all().substr(logged);
    c.restore();
    EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
    const std::vector<std::string> ran = Lines(ReadFile(mark));
    ASSERT_EQ(ran.size(), 4u) << log;
    const std::string& folder = ran[0];
    EXPECT_EQ(ran[1], "payload bytes");
    EXPECT_EQ(ran[2], c.env);
    EXPECT_EQ(ran[3], "none") << "root read through a link of the media";
    EXPECT_TRUE(InPrivateCopy(folder)) << folder;
    const std::string copy = folder.substr(0, folder.size() - std::string("/products/VNDR").size());
    EXPECT_EQ(copy + "/products/VNDR", folder) << "the copy keeps the media's layout";
    EXPECT_FALSE(std::filesystem::exists(copy)) << copy << " is left after the run";
    EXPECT_NE(log.find("Third party installer " + c.path + " runs from a private copy of its media: " + folder +
                       "/launch"),
              std::string::npos)
        << log;
    if (!c.leftOut.empty()) {
      EXPECT_NE(log.find(c.leftOut), std::string::npos) << log;
    }
  }
}

// The first of `paths` that exists, else "".
std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Owners and modes are what a filesystem's maker wrote. A user makes an ext4 image from a folder of
// their own, has every inode of it say root's (debugfs), and it is attached read-only below a
// folder of root's, as a desktop attaches a user's image below /media/<user>/: the signed launcher
// on it runs from a copy of what its signature list names, so the unsigned settings beside its
// folder are never read by root.
TEST_F(ThirdPartyInstallerTest, AsRootAnInstallerOnAFilesystemAUserMadeNeverReadsWhatItsMakerDidNotSign) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const std::string mkfs = FirstExisting({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  const std::string debugfs = FirstExisting({"/usr/sbin/debugfs", "/sbin/debugfs"});
  const std::string mount = FirstExisting({"/usr/bin/mount", "/bin/mount"});
  const std::string umount = FirstExisting({"/usr/bin/umount", "/bin/umount"});
  if (mkfs.empty() || debugfs.empty() || mount.empty() || umount.empty()) {
    GTEST_SKIP() << "needs mkfs.ext4 and debugfs (e2fsprogs), mount and umount";
  }
  // The user's folder: a signed launcher that sources "../common/env.sh" when there is one, and
  // that file, added after signing.
  const std::string source = sandbox_.base() + "/image-source";
  const std::string launcher = source + "/products/VNDR/launch-image";
  const std::string mark = shared_ + "/launched-image";
  const std::string sourced = shared_ + "/env-sourced";
  WriteFile(launcher,
            "#!/bin/sh\nfolder=$(dirname \"$0\")\necho \"$folder\" > '" + mark +
                "'\nif [ -f \"$folder/../common/env.sh\" ]; then . \"$folder/../common/env.sh\"; fi\nexit 0\n",
            0755);
  kivo::test::SignPayloads(source);
  WriteFile(source + "/products/common/env.sh", "id -u > '" + sourced + "'\n");
  std::string inodes;  // debugfs commands: every inode says root's
  for (const auto& item : std::filesystem::recursive_directory_iterator(source)) {
    ASSERT_EQ(::lchown(item.path().c_str(), nobody->uid, nobody->gid), 0);
    const std::string inside = item.path().string().substr(source.size());
    inodes += "sif " + inside + " uid 0\nsif " + inside + " gid 0\n";
  }
  ASSERT_EQ(::chown(source.c_str(), nobody->uid, nobody->gid), 0);
  inodes += "sif / uid 0\nsif / gid 0\n";
  const std::string image = sandbox_.base() + "/user.img";
  const std::string commands = sandbox_.base() + "/inodes.debugfs";
  WriteFile(image, "");
  WriteFile(commands, inodes);
  ASSERT_EQ(kivo::test::RunProgram({mkfs, "-q", "-F", "-d", source, image, "4M"}), 0);
  ASSERT_EQ(kivo::test::RunProgram({debugfs, "-w", "-f", commands, image}), 0);
  // The image file is the user's: anything could be in it.
  ASSERT_EQ(::chown(image.c_str(), nobody->uid, nobody->gid), 0);
  const std::string volume = MediaBase() + "/volume";  // every folder above it is root's alone
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);

  bool mounted = false;
  Answer answer;
  std::string log;
  const bool entered = kivo::test::InPrivateMountNamespace([&] {
    mounted = kivo::test::RunProgram({mount, "-o", "loop,ro,nosuid,nodev", image, volume}) == 0;
    if (!mounted) return;
    struct stat st {};
    EXPECT_EQ(::stat((volume + "/products/common/env.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the image's inodes say root's";
    const size_t logged = sink_.all().size();
    answer = install("0", "", "/Loc", "", volume + "/products/VNDR/launch-image");
    log = sink_.all().substr(logged);
    EXPECT_EQ(kivo::test::RunProgram({umount, volume}), 0);
  });
  if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
  if (!mounted) GTEST_SKIP() << "this machine cannot attach a loop device";
  EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
  const std::vector<std::string> ran = Lines(ReadFile(mark));
  ASSERT_EQ(ran.size(), 1u) << log;
  EXPECT_TRUE(InPrivateCopy(ran[0])) << ran[0] << " is not a private copy";
  EXPECT_FALSE(std::filesystem::exists(sourced)) << "root sourced a file its maker did not sign";
  EXPECT_NE(log.find("products/common/env.sh (not in its signature list)"), std::string::npos) << log;
}

// A launcher runs the programs its maker signed in its media: the files that had an exec bit when
// the list was signed are programs in root's copy, and the product the launcher installs from them
// can be launched as the console user. A file signed as data stays data, also when it was made
// executable after signing. A list of the earlier format marks no program (its files keep the modes
// they had: 0644); a mark nobody signed (added to such a list, or changed in a list of the current
// format) makes nothing a program.
TEST_F(ThirdPartyInstallerTest, AsRootALauncherRunsTheProgramsItsMakerSignedAndNoOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::platform::SetConsoleUserOverride(nobody);
  const std::string launcher = vendor_ + "/launch-programs";
  const std::string toolRan = shared_ + "/tool-", dataRan = shared_ + "/data-ran";
  const std::string dataStatus = shared_ + "/data-status";
  // Runs the tool of its payload (and fails as it fails), tries the data file as a program, then
  // installs its payload into the folder it is given.
  WriteFile(launcher,
            "#!/bin/sh\nfolder=$(dirname \"$0\")\n\"$folder/payload/bin/tool\" install || exit $?\n"
            "\"$folder/payload/data.sh\" 2>/dev/null; echo $? > '" + dataStatus + "'\n"
            "mkdir -p \"$1\" && cp -R \"$folder/payload/.\" \"$1/\" || exit 9\nexit 0\n",
            0755);
  // Leaves the user it ran as in "tool-<its first argument>".
  WriteFile(vendor_ + "/payload/bin/tool", "#!/bin/sh\nid -u > '" + toolRan + "'\"$1\"\n", 0755);
  const std::string data = vendor_ + "/payload/data.sh";
  WriteFile(data, "#!/bin/sh\n: > '" + dataRan + "'\n", 0644);
  const std::string listPath = media_ + "/resources/AppInfo.json";
  // Sets "MemberProgram" of every entry of the list whose path ends with one of `names`.
  auto markPrograms = [&](std::initializer_list<const char*> names) {
    Json::Value list;
    {
      std::ifstream in(listPath);
      ASSERT_TRUE(in >> list);
    }
    for (Json::Value& member : list["MemberGUIDS"]) {
      const std::string path = member["MemberPath"].asString();
      for (const char* name : names) {
        if (path.size() >= std::strlen(name) && path.compare(path.size() - std::strlen(name), std::string::npos, name) == 0) {
          member["MemberProgram"] = true;
        }
      }
    }
    std::ofstream(listPath, std::ios::trunc) << list;
  };
  const std::string location = MediaBase() + "/Products";
  struct Case {
    const char* what;
    std::function<void()> afterSigning;
    const char* answer;
    const char* code;
  } cases[] = {
      {"a list of the current format", [] {}, "thirdPartyInstallComplete", ""},
      {"a list of the earlier format", [&] { kivo::test::RewriteInEarlierFormat(listPath); },
       "thirdPartyInstallError", "126"},
      {"a list of the earlier format with marks nobody signed",
       [&] {
         kivo::test::RewriteInEarlierFormat(listPath);
         markPrograms({"/bin/tool", "/data.sh"});
       },
       "thirdPartyInstallError", "126"},
      {"a list of the current format with a mark nobody signed", [&] { markPrograms({"/data.sh"}); },
       "thirdPartyInstallError", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(data.c_str(), 0644);
    signMedia();
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);  // made executable after signing
    c.afterSigning();
    for (const std::string& file : {toolRan + "install", toolRan + "launch", dataRan, dataStatus}) {
      std::filesystem::remove(file);
    }
    std::filesystem::remove_all(location);
    const size_t logged = sink_.all().size();
    const Answer installed = install("0", "[installDir]", location, "", launcher);
    const std::string log = sink_.all().substr(logged);
    EXPECT_EQ(installed.name, c.answer) << log;
    EXPECT_EQ(installed.code, c.code) << log;
    EXPECT_FALSE(std::filesystem::exists(dataRan)) << "a file signed as data ran";
    if (*c.code == '3') {
      EXPECT_NE(log.find("is not the list its maker signed"), std::string::npos) << log;
    }
    if (*c.code != '\0') continue;
    EXPECT_EQ(ReadFile(toolRan + "install"), "0\n");
    EXPECT_EQ(ReadFile(dataStatus), "126\n") << "the data file did not fail as one that is no program";
    struct stat st {};
    ASSERT_EQ(::stat((location + "/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((location + "/data.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The installed product starts as the console user.
    const Answer launched =
        send("launchThirdPartyProduct", Data({{"path", location + "/bin/tool"}, {"arguments", "launch"}}));
    EXPECT_EQ(launched.name, "thirdPartyLaunchComplete") << launched.data;
    EXPECT_EQ(ReadFile(toolRan + "launch"), std::to_string(nobody->uid) + "\n");
  }
}

// As root a list of the current format starts only a file it signs as a program: a file signed as
// data (mode 0644 when it was signed, though a script), named as the installer, is refused with code
// 3 as a file the list does not name is, and nothing of it runs, also when it was made executable
// after signing. A list of the earlier format marks no program, and its files start as before.
TEST_F(ThirdPartyInstallerTest, AsRootOnlyAFileSignedAsAProgramStartsAsTheInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string data = vendor_ + "/notes.sh", listPath = media_ + "/resources/AppInfo.json";
  const std::string mark = shared_ + "/notes-ran";
  WriteFile(data, "#!/bin/sh\nid -u > '" + mark + "'\nexit 0\n", 0644);
  enum class List { Current, Earlier };
  struct Case {
    const char* what;
    List list;
    std::string path;
    mode_t modeAfterSigning;
    bool runs;
  } cases[] = {
      {"signed as data", List::Current, data, 0644, false},
      {"signed as data, made executable after signing", List::Current, data, 0755, false},
      {"signed as a program", List::Current, installer_, 0755, true},
      {"a list of the earlier format", List::Earlier, data, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
    signMedia();
    if (c.list == List::Earlier) kivo::test::RewriteInEarlierFormat(listPath);
    ASSERT_EQ(::chmod(c.path.c_str(), c.modeAfterSigning), 0);
    std::filesystem::remove(mark);
    std::filesystem::remove(record_);
    const size_t logged = sink_.all().size();
    const Answer answer = install("0", "", "/Loc", "", c.path);
    const std::string log = sink_.all().substr(logged);
    EXPECT_EQ(answer.name, c.runs ? "thirdPartyInstallComplete" : "thirdPartyInstallError") << log;
    EXPECT_EQ(answer.code, c.runs ? "" : "3") << log;
    EXPECT_EQ(std::filesystem::exists(c.path == data ? mark : record_), c.runs) << (c.runs ? "did not run" : "ran as root");
    if (!c.runs) {
      EXPECT_NE(log.find("Third party installer " + c.path +
                         " is refused: its signature list signs it as a data file, not as a program"),
                std::string::npos)
          << log;
    }
  }
}

// Root asks nothing of a filesystem that a user's process serves (FUSE, mounted with allow_other,
// as a user's own server can be): a media on one, reached through a link or not, and a media that
// holds one below its folder, are refused with the reason, at once, and the server is asked nothing,
// so that one that never answers cannot hold the helper. The server here answers nothing at all.
TEST_F(ThirdPartyInstallerTest, AsRootNothingIsAskedOfAFilesystemAUsersProcessServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string served = MediaBase() + "/served";
  const std::string alias = MediaBase() + "/alias";
  const std::string payload = vendor_ + "/payload";
  std::filesystem::create_directories(served);
  std::filesystem::create_directories(payload);
  ASSERT_EQ(::symlink(served.c_str(), alias.c_str()), 0);
  struct Case {
    const char* what;
    std::string mountAt;
    std::string path;    // of the installer
    std::string reason;  // of the refusal
  } cases[] = {
      {"a media on it", served, served + "/products/VNDR/setup", served + " lies on a filesystem that a user's "
                                                                          "process serves (FUSE)"},
      {"a media on it, through a link", served, alias + "/products/VNDR/setup",
       served + " lies on a filesystem that a user's process serves (FUSE)"},
      {"a folder of the media on it", payload, installer_,
       payload + " lies on a filesystem that a user's process serves (FUSE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool mounted = false, askedFirst = false;
    std::vector<uint32_t> asked;
    Answer answer;
    std::string log;
    const bool entered = kivo::test::InPrivateMountNamespace([&] {
      kivo::test::SilentFuseServer server;
      mounted = server.mount(c.mountAt);
      if (!mounted) return;
      const size_t logged = sink_.all().size();
      std::thread run([&] {
        answer = install("0", "", "/Loc", "", c.path);
        server.finished();
      });
      // A request that reaches the server waits for ever: the server is stopped then, which fails
      // the request, and the run ends.
      askedFirst = server.waitUntilAskedOrFinished(std::chrono::minutes(5));
      asked = server.asked();
      server.stop();
      run.join();
      log = sink_.all().substr(logged);
    });
    if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
    if (!mounted) GTEST_SKIP() << "no FUSE filesystem can be mounted on this machine";
    EXPECT_FALSE(askedFirst) << "the helper asked the user's server before it answered";
    EXPECT_EQ(asked, std::vector<uint32_t>{}) << "opcodes of what the helper asked the user's server";
    EXPECT_EQ(answer.name, "thirdPartyInstallError") << log;
    EXPECT_EQ(answer.code, "3") << log;
    EXPECT_NE(log.find("Third party installer " + c.path + " is refused: " + c.reason), std::string::npos) << log;
  }
}

// The copy holds the files the signature list names and the folders on their paths, nothing else:
// no folder the user made in the media (empty, or named to look like a command), and modes of
// root's choosing, never the media's: 0755 for the program the run starts, the files signed as
// programs (the installer "setup" was 0755 when it was signed) and the folders, else 0644, also for
// a signed file made executable after signing.
TEST_F(ThirdPartyInstallerTest, AsRootTheCopyHoldsOnlyTheSignedFilesAndTheFoldersOnTheirPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string launcher = vendor_ + "/launch-tree";
  const std::string mark = shared_ + "/launched-tree";
  // Lists the mode and path of everything in its copy, from the copy's own folder down.
  WriteFile(launcher,
            "#!/bin/sh\ncd \"$(dirname \"$0\")/../..\" && find . -printf '%m %P\\n' > '" + mark + "'\nexit 0\n",
            0755);
  WriteFile(vendor_ + "/payload/data.txt", "payload bytes", 0644);
  WriteFile(media_ + "/products/common/env.sh", "env bytes", 0600);
  signMedia();
  // After signing: a signed file made a program, and folders that hold no signed file.
  ASSERT_EQ(::chmod((vendor_ + "/payload/data.txt").c_str(), 0755), 0);
  std::filesystem::create_directories(vendor_ + "/payload/$(touch PWNED)");
  std::filesystem::create_directories(vendor_ + "/emptydir/deeper");
  const Answer answer = install("0", "", "/Loc", "", launcher);
  EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << sink_.all();
  std::vector<std::string> listed = Lines(ReadFile(mark));
  std::sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"700 ", "755 products", "755 products/VNDR",
                                              "755 products/VNDR/launch-tree", "755 products/VNDR/payload",
                                              "644 products/VNDR/payload/data.txt", "755 products/VNDR/setup",
                                              "755 products/common", "644 products/common/env.sh"}));
  EXPECT_FALSE(std::filesystem::exists("PWNED")) << "a shell read a folder's name";
}

// The private copy keeps the media's layout from the folder of its signature list, in a folder of
// root's whose every folder up to "/" nobody else may write: what a launcher reads through ".." of
// its own folder ("../common/env.sh", as launchers do) is the copy's signed file, never one that
// another user put above the copy (as "/tmp/common/env.sh" was for a copy made directly in /tmp).
TEST_F(ThirdPartyInstallerTest, AsRootALauncherInItsCopyReachesThroughItsParentOnlyFoldersOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const std::string launcher = vendor_ + "/launch-env";
  const std::string mark = shared_ + "/launched-env";
  // Leaves the folder it runs from, the settings it read beside its folder, and the owner and mode
  // of every folder from its own up to "/".
  WriteFile(launcher,
            "#!/bin/sh\nfolder=$(dirname \"$0\")\n{ echo \"$folder\"; cat \"$folder/../common/env.sh\" || echo none; " +
                std::string(kPrintFoldersUp) + "} > '" + mark + "'\nexit 0\n",
            0755);
  WriteFile(media_ + "/products/common/env.sh", "env bytes\n");
  signMedia();
  // The media is the console user's download.
  for (const auto& item : std::filesystem::recursive_directory_iterator(media_)) {
    ASSERT_EQ(::lchown(item.path().c_str(), nobody->uid, nobody->gid), 0);
  }
  ASSERT_EQ(::chown(media_.c_str(), nobody->uid, nobody->gid), 0);
  // Another user's settings where "../common" of a copy made directly in /tmp leads (only when
  // nobody has that folder yet; it goes again at the end).
  struct Planted {
    bool made = ::mkdir("/tmp/common", 0755) == 0;
    ~Planted() {
      if (!made) return;
      ::unlink("/tmp/common/env.sh");
      ::rmdir("/tmp/common");
    }
  } planted;
  if (planted.made) {
    WriteFile("/tmp/common/env.sh", "planted bytes\n");
    ASSERT_EQ(::chown("/tmp/common/env.sh", nobody->uid, nobody->gid), 0);
    ASSERT_EQ(::chown("/tmp/common", nobody->uid, nobody->gid), 0);
  }
  const Answer answer = install("0", "", "/Loc", "", launcher);
  EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << sink_.all();
  const std::vector<std::string> ran = Lines(ReadFile(mark));
  ASSERT_GE(ran.size(), 3u) << sink_.all();
  EXPECT_TRUE(InPrivateCopy(ran[0])) << ran[0];
  EXPECT_EQ(ran[1], "env bytes") << "the launcher read settings that are not its media's";
  EXPECT_EQ(FoldersNotRootsAlone(std::vector<std::string>(ran.begin() + 2, ran.end())), std::vector<std::string>{})
      << "folders above the copy that others may change";
}

// What an installer reads beside it in its copy is what the maker signed, whoever may write it in
// the media: a file keeps its place only when the media's signature list names it and its bytes
// match; else it is left out, and an installer that needs it fails without reading it.
TEST_F(ThirdPartyInstallerTest, AsRootWhatAnInstallerReadsBesideItIsSigned) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string launcher = vendor_ + "/launch";
  const std::string mark = shared_ + "/launched";
  WriteFile(launcher,
            "#!/bin/sh\nfolder=$(dirname \"$0\")\n"
            "payload=$(cat \"$folder/payload/data.txt\") || exit 9\n"
            "extra=$(cat \"$folder/payload/extra.txt\" 2>/dev/null || echo none)\n"
            "printf '%s\\n' \"$folder\" \"$payload\" \"$extra\" > '" + mark + "'\nexit 0\n",
            0755);
  const std::string payload = vendor_ + "/payload/data.txt";
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t payloadMode;
    const char* payloadAfterSigning;  // nullptr: as signed
    bool extraAfterSigning;
    bool runs;
    const char* logged;
  } cases[] = {
      {"a payload others may write beside root's installer", 0755, 0666, nullptr, false, true,
       "runs from a private copy of its media: " },
      {"a payload changed after signing", 0777, 0644, "changed bytes", false, false,
       "products/VNDR/payload/data.txt (does not match its signature)"},
      {"a file added after signing", 0777, 0644, nullptr, true, true,
       "products/VNDR/payload/extra.txt (not in its signature list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(vendor_ + "/payload/extra.txt");
    WriteFile(payload, "payload bytes", c.payloadMode);
    signMedia();
    if (c.payloadAfterSigning != nullptr) WriteFile(payload, c.payloadAfterSigning, c.payloadMode);
    if (c.extraAfterSigning) WriteFile(vendor_ + "/payload/extra.txt", "planted bytes");
    ASSERT_EQ(::chmod(vendor_.c_str(), c.folderMode), 0);
    std::filesystem::remove(mark);
    const size_t logged = sink_.all().size();
    const Answer answer = install("0", "", "/Loc", "", launcher);
    const std::string log = sink_.all().substr(logged);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (!c.runs) {
      EXPECT_EQ(answer.name, "thirdPartyInstallError") << log;
      EXPECT_FALSE(std::filesystem::exists(mark)) << "the installer read a changed payload";
      continue;
    }
    EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
    std::istringstream ran(ReadFile(mark));
    std::string folder, read, extra;
    std::getline(ran, folder);
    std::getline(ran, read);
    std::getline(ran, extra);
    EXPECT_TRUE(InPrivateCopy(folder)) << folder;
    EXPECT_EQ(read, "payload bytes");
    EXPECT_EQ(extra, "none") << "a file the signature list does not name was copied";
  }
  ::chmod(vendor_.c_str(), 0755);
}

// What the copy leaves out is judged before anything of it is read: a large file that the signature
// list does not name costs no byte of root's disk (a hole of 256 MiB here, so that the test costs
// none either). Links, special files, files the list does not name and files that do not match
// their signature are left out, and the log says so once: one line with how many of each kind,
// naming the first of them.
TEST_F(ThirdPartyInstallerTest, AsRootWhatACopyLeavesOutIsNotCopiedAndLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string launcher = vendor_ + "/launch-lean";
  const std::string mark = shared_ + "/launched-lean";
  WriteFile(launcher, "#!/bin/sh\nls -A \"$(dirname \"$0\")/payload\" > '" + mark + "'\nexit 0\n", 0755);
  const std::string payload = vendor_ + "/payload";
  WriteFile(payload + "/data.txt", "payload bytes");
  WriteFile(payload + "/changed.txt", "signed bytes");
  signMedia();
  WriteFile(payload + "/changed.txt", "CHANGED byte");  // of its signed size
  WriteFile(payload + "/extra.txt", "unnamed bytes");
  WriteFile(payload + "/big.bin", "");
  constexpr uint64_t kBig = uint64_t{256} << 20;
  ASSERT_EQ(::truncate((payload + "/big.bin").c_str(), static_cast<off_t>(kBig)), 0);
  ASSERT_EQ(::symlink("data.txt", (payload + "/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((payload + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(vendor_.c_str(), 0777), 0);  // others may write it: it is copied

  const size_t logged = sink_.lines().size();
  const uint64_t writtenBefore = BytesWritten();
  PeakCopySize copies(copies_, "big.bin");
  const Answer answer = install("0", "", "/Loc", "", launcher);
  EXPECT_EQ(copies.stop(), 0u) << "a file the signature list does not name was copied";
  EXPECT_LT(BytesWritten() - writtenBefore, kBig / 16) << "root wrote the bytes of a file it left out";
  ::chmod(vendor_.c_str(), 0755);
  EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << sink_.all();
  EXPECT_EQ(ReadFile(mark), "data.txt\n") << "the copy's payload holds only its signed files";

  std::vector<std::string> summaries, others;
  const std::vector<wftest::SinkLine> lines = sink_.lines();
  for (size_t i = logged; i < lines.size(); ++i) {
    if (lines[i].message.find("left out of its copy") != std::string::npos) summaries.push_back(lines[i].message);
    else if (lines[i].message.find("payload/") != std::string::npos) others.push_back(lines[i].message);
  }
  ASSERT_EQ(summaries.size(), 1u) << sink_.all();
  EXPECT_EQ(others, std::vector<std::string>{}) << "a line for each entry left out";
  const std::string& summary = summaries[0];
  EXPECT_NE(summary.find("Third party installer " + launcher +
                         ": 5 entries of its media are left out of its copy (links, not followed: 1; special "
                         "files: 1; files its signature list does not name: 2; files that do not match their "
                         "signature: 1), among them "),
            std::string::npos)
      << summary;
  for (const char* named : {"products/VNDR/payload/link.txt (a link)", "products/VNDR/payload/fifo (a special file)",
                            "products/VNDR/payload/big.bin (not in its signature list)",
                            "products/VNDR/payload/extra.txt (not in its signature list)",
                            "products/VNDR/payload/changed.txt (does not match its signature)"}) {
    EXPECT_NE(summary.find(named), std::string::npos) << named << " in " << summary;
  }
}

// The entries below `folder`, each counted once: folders, files, links and special files; nothing is
// followed.
uint64_t EntriesBelow(const std::string& folder) {
  uint64_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it) {
    ++entries;
  }
  return entries;
}

// Media that root copies are walked before anything of them is copied. Every entry counts (links
// and special files as any other, the program and the signature list too): media of exactly as many
// entries as allowed run, one more is refused; so are more bytes of signed files than allowed and a
// folder one level deeper than allowed, while the deepest allowed runs. Nothing of the refused
// media is copied, and nothing runs. None of them takes the disk's room: the large file is a hole.
TEST_F(ThirdPartyInstallerTest, AsRootAFolderOverTheBoundsOfItsCopyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string launcher = vendor_ + "/launch-bounded";
  const std::string mark = shared_ + "/launched";
  WriteFile(launcher, "#!/bin/sh\n: > '" + mark + "'\nexit 0\n", 0755);
  signMedia();
  ASSERT_EQ(::chmod(vendor_.c_str(), 0777), 0);  // others may write it
  const std::string extra = vendor_ + "/extra";
  constexpr uint64_t kBound = WorkFlowHelper::kMaxOtherVendorFolderEntries;
  constexpr uint64_t kSpecial = 5;
  // Fills the media up to `total` entries: files, or links and a few special files.
  auto fill = [&](uint64_t total, bool links) {
    const uint64_t present = EntriesBelow(media_);
    ASSERT_LT(present + kSpecial, total);
    uint64_t i = 0;
    for (; links && i < kSpecial; ++i) ASSERT_EQ(::mkfifo((extra + "/p" + std::to_string(i)).c_str(), 0644), 0);
    for (; i < total - present; ++i) {
      if (links) {
        ASSERT_EQ(::symlink("nowhere", (extra + "/l" + std::to_string(i)).c_str()), 0);
      } else {
        std::ofstream(extra + "/f" + std::to_string(i));
      }
    }
    ASSERT_EQ(EntriesBelow(media_), total);
  };
  // Nests folders in `extra` down to `level` levels below the media's folder ("extra" is the third).
  auto nest = [&](int level) {
    std::string deep = extra;
    for (int i = 3; i < level; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
  };
  const std::string tooMany = "its media holds more than " + std::to_string(kBound) + " entries";
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::string reason;  // of the refusal; "" when it runs
  } cases[] = {
      {"exactly as many entries as allowed", [&] { fill(kBound, false); }, ""},
      {"one entry more", [&] { fill(kBound + 1, false); }, tooMany},
      {"one entry more, links and special files all but a few", [&] { fill(kBound + 1, true); }, tooMany},
      {"more bytes of signed files",
       [&] {
         // Named by a signature list that gives no sizes (of the earlier format), then grown past
         // the bound (a copy would not match it).
         WriteFile(extra + "/large", "signed bytes");
         signMedia();
         kivo::test::RewriteInEarlierFormat(media_ + "/resources/AppInfo.json");
         const auto bound = static_cast<off_t>(WorkFlowHelper::kMaxOtherVendorFolderBytes);
         ASSERT_EQ(::truncate((extra + "/large").c_str(), bound), 0);
       },
       "its media holds more than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderBytes) +
           " bytes of signed files"},
      {"a folder one level deeper than allowed", [&] { nest(WorkFlowHelper::kMaxOtherVendorFolderDepth + 1); },
       "its media is nested deeper than " + std::to_string(WorkFlowHelper::kMaxOtherVendorFolderDepth) + " levels"},
      {"the deepest folder allowed", [&] { nest(WorkFlowHelper::kMaxOtherVendorFolderDepth); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(extra);
    c.fill();
    std::filesystem::remove(mark);
    PeakCopySize copies(copies_, "launch-bounded");
    const size_t logged = sink_.all().size();
    const Answer answer = install("0", "", "/Loc", "", launcher);
    const uint64_t copied = copies.stop();
    const std::string log = sink_.all().substr(logged);
    std::filesystem::remove_all(extra);
    if (c.reason.empty()) {
      EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
      EXPECT_TRUE(std::filesystem::exists(mark)) << log;
      continue;
    }
    EXPECT_EQ(copied, 0u) << "copied before it was counted";
    EXPECT_EQ(answer.name, "thirdPartyInstallError");
    EXPECT_EQ(answer.code, "3");
    EXPECT_FALSE(std::filesystem::exists(mark)) << "ran as root";
    EXPECT_NE(log.find("Third party installer " + launcher + " is refused: " + c.reason), std::string::npos) << log;
  }
  ::chmod(vendor_.c_str(), 0755);
}

// Before anything is copied, the sizes of the files the copy takes (as their signature list names
// them, each in whole blocks of the volume, and a block for each folder of the copy) are compared
// with the free space of root's folder of copies: a copy that does not fit is refused at once,
// naming the shortfall in the log and in the answer's error parameters, and nothing is written
// there; that holds also for signed bytes that would fit the free bytes but not the free blocks. One
// that fits runs. The folder of copies is a small volume of its own here (a private mount, seen only
// by the helper's run); the large file is a hole in the media.
TEST_F(ThirdPartyInstallerTest, AsRootACopyThatDoesNotFitIsRefusedNamingTheShortfall) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string launcher = vendor_ + "/launch-fits";
  const std::string mark = shared_ + "/launched-fits";
  WriteFile(launcher, "#!/bin/sh\n: > '" + mark + "'\nexit 0\n", 0755);
  const std::string large = vendor_ + "/payload/large.bin";
  constexpr uint64_t kVolume = uint64_t{1} << 20;
  // Besides the large file, the copy takes the launcher and "setup" (small files: a block each) and
  // four folders: its own, "products", "products/VNDR" and "products/VNDR/payload".
  constexpr uint64_t kOtherBlocks = 6;
  struct Case {
    const char* what;
    std::function<uint64_t(uint64_t free, uint64_t block)> size;  // of the signed file
    // The least and the most the copy may be short by; 0 and 0: it runs.
    std::function<std::pair<uint64_t, uint64_t>(uint64_t size, uint64_t free, uint64_t block)> shortBy;
  } cases[] = {
      {"a signed file larger than the free space", [](uint64_t, uint64_t) { return uint64_t{8} << 20; },
       [](uint64_t size, uint64_t free, uint64_t) {
         return std::make_pair(size - free, size - free + (uint64_t{64} << 10));
       }},
      {"signed bytes that fit the free bytes but not the free blocks and a block per folder",
       [](uint64_t free, uint64_t block) { return free - kOtherBlocks * block + 1; },
       [](uint64_t, uint64_t, uint64_t block) { return std::make_pair(block, block); }},
      {"signed files that fit", [](uint64_t, uint64_t) { return uint64_t{64} << 10; },
       [](uint64_t, uint64_t, uint64_t) { return std::make_pair(uint64_t{0}, uint64_t{0}); }},
  };
  ASSERT_EQ(::mkdir(copies_.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(mark);
    bool mounted = false;
    Answer answer;
    std::string log;
    uint64_t free = 0, block = 0, size = 0, written = 0;
    const bool entered = kivo::test::InPrivateMountNamespace([&] {
      const std::string options = "size=" + std::to_string(kVolume) + ",mode=0700";
      mounted = ::mount("tmpfs", copies_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
      if (!mounted) return;
      struct statvfs volume {};
      ASSERT_EQ(::statvfs(copies_.c_str(), &volume), 0);
      block = volume.f_frsize;
      free = static_cast<uint64_t>(volume.f_bavail) * block;
      size = c.size(free, block);
      WriteFile(large, "");
      ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(size)), 0);
      signMedia();
      const size_t logged = sink_.all().size();
      const uint64_t before = BytesWritten();
      answer = install("0", "", "/Loc", "", launcher);
      written = BytesWritten() - before;
      log = sink_.all().substr(logged);
      EXPECT_EQ(EntriesBelow(copies_), 0u) << "a copy is left in the folder of copies";
      EXPECT_EQ(::umount(copies_.c_str()), 0);
    });
    if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
    if (!mounted) GTEST_SKIP() << "no tmpfs can be mounted on this machine";
    const auto [least, most] = c.shortBy(size, free, block);
    if (most == 0) {
      EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
      EXPECT_TRUE(std::filesystem::exists(mark)) << log;
      continue;
    }
    EXPECT_EQ(answer.name, "thirdPartyInstallError") << log;
    EXPECT_EQ(answer.code, "3");
    EXPECT_FALSE(std::filesystem::exists(mark)) << "ran as root";
    EXPECT_LT(written, kVolume / 4) << "root wrote a copy that could not fit";
    KivoUtils::XMLParser1 detail;
    std::string drive, shortText;
    ASSERT_TRUE(detail.initWithXMLString(answer.detail)) << answer.data;
    detail.stringValueForXQuery("/errorParam/driveName", drive);
    detail.stringValueForXQuery("/errorParam/bytesShort", shortText);
    EXPECT_EQ(drive, copies_);
    ASSERT_FALSE(shortText.empty()) << answer.data;
    const uint64_t shortfall = std::stoull(shortText);
    EXPECT_GE(shortfall, least);
    EXPECT_LE(shortfall, most);
    EXPECT_NE(log.find("Third party installer " + launcher + " is refused: its copy needs " +
                       std::to_string(shortfall + free) + " bytes in " + copies_ + ", which has " +
                       std::to_string(free) + " bytes free: " + shortText + " bytes more are needed"),
              std::string::npos)
        << log;
  }
}

// A copy that a killed helper left (a folder named after its process, which is gone) is removed by
// the next run that makes a copy in the same folder. Nothing else is: not the copy of a helper that
// still runs (another process than the one that makes the copy), not a folder of another name or
// owner, and not what a link there leads to.
TEST_F(ThirdPartyInstallerTest, AsRootACopyWhoseHelperIsGoneIsRemovedByTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Another helper that still runs: a child that lives until the test closes its pipe.
  struct LiveChild {
    int hold[2] = {-1, -1};
    pid_t pid = -1;
    LiveChild() {
      if (::pipe2(hold, O_CLOEXEC) != 0) return;
      pid = ::fork();
      if (pid == 0) {
        ::close(hold[1]);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
    }
    ~LiveChild() {
      for (int end : hold) {
        if (end >= 0) ::close(end);
      }
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } alive;
  ASSERT_GT(alive.pid, 0);
  const std::string dead = std::to_string(gone) + "-";
  const std::string live = std::to_string(alive.pid) + "-";
  ASSERT_EQ(::mkdir(copies_.c_str(), 0700), 0);
  const std::string outside = MediaBase() + "/outside";
  WriteFile(outside + "/kept.txt", "kept");
  auto copy = [&](const std::string& name) {
    WriteFile(copies_ + "/" + name + "/products/VNDR/setup", "left over");
    return copies_ + "/" + name;
  };
  const std::string leftOver = copy(dead + "5BAF5AA9-E25E-4164-A0C0-9E8BA336403D");
  const std::string running = copy(live + "C2F99706-2FF2-48EE-BDB1-DCEB025CD4D2");
  const std::string othersName = copy("DCEB025C-2FF2-48EE-BDB1-C2F99706D4D2");
  const std::string othersOwner = copy(dead + "owned-by-another");
  ASSERT_EQ(::chown(othersOwner.c_str(), nobody->uid, nobody->gid), 0);
  const std::string link = copies_ + "/" + dead + "link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

  exitWith("0");
  EXPECT_EQ(install("0").name, "thirdPartyInstallComplete") << sink_.all();
  EXPECT_FALSE(std::filesystem::exists(leftOver)) << "the killed helper's copy is left";
  for (const std::string& kept : {running, othersName, othersOwner}) {
    EXPECT_TRUE(std::filesystem::exists(kept + "/products/VNDR/setup")) << kept;
  }
  struct stat st {};
  EXPECT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(outside + "/kept.txt"), "kept") << "a link was followed";
}

// Nothing is copied into a folder of copies that anyone but root could change, or below one: every
// folder from "/" down to it must be root's and writable by neither its group nor others (a sticky
// folder as /tmp is not either), reached through no link, and the folder itself root's alone
// (0700). Else the installer is refused and nothing runs; below folders of root's alone it runs.
TEST_F(ThirdPartyInstallerTest, AsRootNoCopyIsMadeBelowAFolderAnyoneButRootMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const std::string above = MediaBase() + "/above";
  const std::string base = above + "/copies";
  const std::string elsewhere = MediaBase() + "/elsewhere";
  struct Case {
    const char* what;
    mode_t aboveMode;
    bool othersAbove;     // `above` belongs to another user
    bool aboveIsLink;     // `above` is a link to a folder of root's alone
    mode_t baseMode;      // of the folder of copies when it exists already (0: made by the run)
    std::string refused;  // the folder the refusal names; "" when it runs
  } cases[] = {
      {"every folder root's alone", 0755, false, false, 0, ""},
      {"a folder above it that its group may write", 0775, false, false, 0, above},
      {"a folder above it that others may write", 0757, false, false, 0, above},
      {"a sticky folder above it that everyone may write, as /tmp", 01777, false, false, 0, above},
      {"a folder above it of another user's", 0755, true, false, 0, above},
      {"a link above it", 0755, false, true, 0, above},
      {"the folder itself readable by its group", 0755, false, false, 0750, base},
      {"the folder itself writable by its group", 0755, false, false, 0770, base},
      {"the folder itself readable by others", 0755, false, false, 0705, base},
      {"the folder itself searchable by others", 0755, false, false, 0701, base},
  };
  exitWith("0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(above);
    std::filesystem::remove_all(elsewhere);
    if (c.aboveIsLink) {
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
      ASSERT_EQ(::symlink(elsewhere.c_str(), above.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(above.c_str(), c.aboveMode), 0);
      if (c.othersAbove) {
        ASSERT_EQ(::chown(above.c_str(), nobody->uid, nobody->gid), 0);
      }
    }
    if (c.baseMode != 0) {
      ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(base.c_str(), c.baseMode), 0);
    }
    std::filesystem::remove(record_);
    copies_ = base;  // the helper's folder of copies
    const size_t logged = sink_.all().size();
    const Answer answer = install("0");
    const std::string log = sink_.all().substr(logged);
    if (c.refused.empty()) {
      EXPECT_EQ(answer.name, "thirdPartyInstallComplete") << log;
      continue;
    }
    EXPECT_EQ(answer.name, "thirdPartyInstallError") << log;
    EXPECT_EQ(answer.code, "3");
    EXPECT_FALSE(std::filesystem::exists(record_)) << "ran as root";
    EXPECT_NE(log.find("Third party installer " + installer_ + " is refused: the folder " + c.refused +
                       " is not root's alone"),
              std::string::npos)
        << log;
    // Not even the folder of copies is made below a folder that others may change.
    EXPECT_EQ(EntriesBelow(c.aboveIsLink ? elsewhere : above), c.baseMode != 0 ? 1u : 0u) << "a copy was made";
  }
}

// As root only a regular file is ever opened as the installer: a device or a FIFO that the user
// names as the program is refused without being opened (no open of it is seen), so that no
// terminal becomes the helper's and no FIFO holds it.
TEST_F(ThirdPartyInstallerTest, AsRootADeviceOrAFifoNamedAsTheInstallerIsNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string node = vendor_ + "/node";
  struct Case {
    const char* what;
    mode_t type;
  } cases[] = {{"a character device", S_IFCHR}, {"a FIFO", S_IFIFO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(node);
    ASSERT_EQ(::mknod(node.c_str(), c.type | 0755, c.type == S_IFCHR ? ::makedev(1, 3) : 0), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN | IN_ACCESS), 0);
    const size_t logged = sink_.all().size();
    const Answer answer = install("0", "", "/Loc", "", node);
    const std::string log = sink_.all().substr(logged);
    alignas(inotify_event) char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LT(seen, 0) << "the helper opened it";
    EXPECT_EQ(answer.name, "thirdPartyInstallError");
    EXPECT_EQ(answer.code, "3");
    EXPECT_NE(log.find("Third party installer " + node + " is refused: it is not a regular file"), std::string::npos)
        << log;
  }
}

// As root a path where nothing is found is answered as "no such file" (2), and nothing starts: a
// program that the console user puts at the path just after the helper's look is never run.
TEST_F(ThirdPartyInstallerTest, AsRootNothingStartsFromAPathWhereNothingWasFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const std::string path = vendor_ + "/appears";
  const std::string mark = shared_ + "/appeared-ran";
  kivo::test::AppearsAfterLook appears(path, "#!/bin/sh\nid -u > '" + mark + "'\nexit 0\n", 0755);
  const Answer answer = install("0", "", "/Loc", "", path);
  ASSERT_TRUE(appears.appeared()) << "the helper never looked at the path";
  EXPECT_EQ(answer.name, "thirdPartyInstallError");
  EXPECT_EQ(answer.code, "2");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "ran as root: " << ReadFile(mark);
  EXPECT_NE(sink_.all().find("Failed to execute third party installer " + path + " with return code 2"),
            std::string::npos)
      << sink_.all();
}

// Tokens of the arguments: the bag's keys are case-insensitive; without an install location the
// standard folder tokens are set and the default folder (else "[ZubroProgramFiles]") becomes
// installDir; with one, the folder tokens stay unreplaced. Each argument reaches the program as it
// is, never through a shell; an empty argument list gives no argument at all.
TEST_F(ThirdPartyInstallerTest, ArgumentsCarryTokensAndReachTheProgramUnchanged) {
  const std::string marker = sandbox_.base() + "/shell-ran";
  const std::string arguments = "--dir=[installDir]#@#[INSTALLDIR]#@#--lang=[InstallLanguage]#@#"
                                "[ZubroProgramFiles]#@#a b; touch " + marker + " #@#$(touch " + marker + ")#@#";
  exitWith("0");
  ASSERT_EQ(install("", arguments, "/Given").name, "thirdPartyInstallComplete");
  EXPECT_EQ(recordedArguments(),
            (std::vector<std::string>{"--dir=/Given", "/Given", "--lang=de_DE", "[ZubroProgramFiles]",
                                      "a b; touch " + marker + " ", "$(touch " + marker + ")", ""}));
  EXPECT_FALSE(std::filesystem::exists(marker));

  ASSERT_EQ(install("", "--dir=[installDir]#@#[ZubroProgramFiles]", "", "").name, "thirdPartyInstallComplete");
  const auto defaulted = recordedArguments();
  ASSERT_EQ(defaulted.size(), 2u);
  const std::string programFiles = defaulted[1];
  EXPECT_EQ(programFiles.rfind(sandbox_.root() + "/", 0), 0u) << programFiles << " is a folder of the system root";
  EXPECT_EQ(defaulted[0], "--dir=" + programFiles);

  ASSERT_EQ(install("", "[installDir]", "", "[ZubroProgramFiles]/Vendor").name, "thirdPartyInstallComplete");
  EXPECT_EQ(recordedArguments(), (std::vector<std::string>{programFiles + "/Vendor"}));

  ASSERT_EQ(install("", "").name, "thirdPartyInstallComplete");
  EXPECT_TRUE(recordedArguments().empty()) << "an empty list gives no argument";
}

// The launched product runs with every id of the console user (a product that kept a saved root
// id could take root back), and its exit code is not examined.
TEST_F(ThirdPartyInstallerTest, LaunchRunsAsTheConsoleUserAndIgnoresTheExitCode) {
  auto user = kivo::platform::LookupUser(::getuid());
  if (::geteuid() == 0) {
    auto nobody = kivo::platform::LookupUser("nobody");
    if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    user = nobody;
  }
  ASSERT_TRUE(user);
  kivo::platform::SetConsoleUserOverride(user);
  const std::string ids = shared_ + "/ids";
  const std::string product = sandbox_.base() + "/vendor/product";
  WriteFile(product,
            "#!/bin/sh\n{ id -u; id -ru; id -g; id -rg; grep -E '^(Uid|Gid):' /proc/self/status; } > '" + ids +
                "'\nexit 7\n",
            0755);
  const Answer answer = send("launchThirdPartyProduct", Data({{"path", product}, {"arguments", ""}}));
  EXPECT_EQ(answer.name, "thirdPartyLaunchComplete");
  EXPECT_EQ(answer.data, "");
  const std::string u = std::to_string(user->uid), g = std::to_string(user->gid);
  EXPECT_EQ(ReadFile(ids), u + "\n" + u + "\n" + g + "\n" + g + "\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u +
                               "\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n");
}

// ---- The end of the run ----

// A program that writes its process number to `pidFile` and then never ends; with `ignoreTerm` it
// also ignores SIGTERM.
std::string EndlessProgram(const std::string& path, const std::string& pidFile, bool ignoreTerm) {
  WriteFile(path,
            std::string("#!/bin/sh\n") + (ignoreTerm ? "trap '' TERM\n" : "") + "echo $$ > '" + pidFile +
                ".tmp' && mv '" + pidFile + ".tmp' '" + pidFile + "'\n" +
                (ignoreTerm ? "while :; do sleep 1; done\n" : "exec sleep 3600\n"),
            0755);
  return path;
}

// Runs a helper whose wait clock passes every limit at once (its folder of root's copies `copies`),
// sends it `command`, waits until the program has written its process number, then sends "quit".
// Returns the answers and the program's process number; fails (after killing the program) when the
// run does not end.
std::vector<wftest::PostedMessage> QuitWhileRunning(const std::string& command, const std::string& data,
                                                    const std::string& copies, const std::string& pidFile,
                                                    pid_t& pid) {
  wftest::ScriptedGateway gateway;
  wftest::RecordingDispatcher dispatcher(gateway);
  kivo::test::FastWaitClock clock;
  pid = -1;
  {
    WorkFlowHelper helper(nullptr, 3, &gateway);
    helper.setWaitClock(&clock);
    helper.setOtherVendorCopyFolder(copies);
    dispatcher.setWorkflow(&helper);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread runner([&] {
      helper.run();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ended.notify_all();
    });
    helper.handleMessage(command, data);
    for (int i = 0; i < 3000 && pid <= 0; ++i) {
      std::ifstream in(pidFile);
      if (!(in >> pid)) pid = -1;
      if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(pid, 0) << "the program never started";
    helper.handleMessage("quit", "");
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "the run waits for the program without a bound";
      if (pid > 0) ::kill(pid, SIGKILL);
      ended.wait(lock, [&] { return done; });
    }
    lock.unlock();
    runner.join();
  }
  std::vector<wftest::PostedMessage> answers;
  for (const auto& m : dispatcher.messages()) {
    if (m.target == 2) answers.push_back(m);
  }
  return answers;
}

// An installer that never ends, also one that ignores SIGTERM: the end of the run waits for it only
// up to its limit, then stops it; the install counts as cancelled (no answer of its own, the
// cancel's answer instead) and the run ends.
TEST_F(ThirdPartyInstallerTest, AtQuitAnInstallerThatNeverEndsIsStoppedAfterTheLimit) {
  for (bool ignoreTerm : {false, true}) {
    SCOPED_TRACE(ignoreTerm ? "ignores SIGTERM" : "ends at SIGTERM");
    const std::string pidFile = shared_ + (ignoreTerm ? "/pid-stubborn" : "/pid");
    const std::string program = EndlessProgram(vendor_ + "/endless", pidFile, ignoreTerm);
    signMedia();
    pid_t pid = -1;
    const auto answers = QuitWhileRunning(
        "installThirdPartyProduct", Data({{"path", program}, {"successExitCodes", "0"}, {"installLocation", "/Loc"}}),
        copies_, pidFile, pid);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, "fwCancelComplete");
    EXPECT_TRUE(pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) << "the installer still runs";
    EXPECT_NE(sink_.all().find("Third party installer " + program + " was stopped at the end of the run"),
              std::string::npos);
  }
}

// A launched product belongs to the user: the end of the run stops waiting for it, answers nothing
// for it, and leaves it running.
TEST_F(ThirdPartyInstallerTest, AtQuitALaunchedProductKeepsRunningAndIsNoLongerWaitedFor) {
  kivo::platform::SetConsoleUserOverride(kivo::platform::LookupUser(::getuid()));
  const std::string pidFile = shared_ + "/pid";
  const std::string program = EndlessProgram(sandbox_.base() + "/vendor/product", pidFile, false);
  pid_t pid = -1;
  const auto answers =
      QuitWhileRunning("launchThirdPartyProduct", Data({{"path", program}, {"arguments", ""}}), copies_, pidFile, pid);
  EXPECT_TRUE(answers.empty()) << answers.front().name;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the product was ended";
  ::kill(pid, SIGKILL);
}

}  // namespace
