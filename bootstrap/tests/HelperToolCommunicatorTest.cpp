// The privileged helper tool's client and the tool itself: the action document, the request
// statuses, the reply time-out and late replies, authorisation through the elevation command,
// blessing, secrets in the log, and what the real tool accepts and refuses.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/HelperToolCommunicator.h"
#include "platform/ConsoleUser.h"
#include "platform/Elevation.h"
#include "platform/Profile.h"
#include "support/GatewayTestSupport.h"
#include "support/OpenDescriptors.h"
#include "support/PrivateMountNamespace.h"
#include "support/SilentFuseServer.h"
#include "support/StoppedProcess.h"

namespace {

using kivo::test::CountOf;
using kivo::test::ReadFile;
using kivo::test::WaitUntil;
using Dep = HelperToolCommunicator::Dependency;

const std::string kSuccessReply = "<output><result>Success</result><retCode>0</retCode></output>";

// A reply of the real tool without the reason of its refusal (whose words are checked where they
// matter).
std::string WithoutReason(const std::string& reply) {
  const size_t open = reply.find("<reason>");
  const size_t close = reply.find("</reason>");
  if (open == std::string::npos || close == std::string::npos || close < open) return reply;
  return reply.substr(0, open) + reply.substr(close + std::string("</reason>").size());
}

// The elements of a document in document order: "path=text" for every element without element
// children, so order and nesting can be compared as a list.
void Walk(KivoUtils::XMLParser1& parser, KivoUtils::XMLParser1::ZBNode node, const std::string& path,
          std::vector<std::string>& out) {
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList children = parser.getChildrenNodeList(node, &count);
  bool hasElements = false;
  for (int32_t i = 0; i < count; ++i) {
    KivoUtils::XMLParser1::ZBNode child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string tag;
    if (!parser.getNodeTag(child, tag)) continue;
    hasElements = true;
    Walk(parser, child, path + "/" + tag, out);
  }
  if (!hasElements) {
    std::string text;
    if (count > 0) parser.getNodeValueAtIndexFromNodeList(children, 0, text);
    out.push_back(path + "=" + text);
  }
}

std::vector<std::string> Outline(const std::string& xml) {
  KivoUtils::XMLParser1 parser;
  KivoUtils::XMLParser1::ZBNode root = nullptr;
  std::vector<std::string> out;
  if (!parser.initWithXMLString(xml) || !parser.getRootNode(root)) return {"<not XML>"};
  std::string tag;
  parser.getNodeTag(root, tag);
  Walk(parser, root, tag, out);
  return out;
}

TEST(HelperToolAction, ElementsComeInTheDocumentedOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool wait;
    std::vector<Dep> files, folders;
    std::vector<std::string> expected;
  };
  const std::string a = "action/actionArgs/";
  const Case cases[] = {
      {"two arguments, no dependencies", {"--pipename=X", "--b=<&>"}, false, {}, {},
       {"action/actionType=createProcess", a + "cmdArgs/cmdArg=--pipename=X", a + "cmdArgs/cmdArg=--b=<&>",
        a + "processPath=/p/Install", a + "waitForFinish=false"}},
      {"no arguments, one file", {}, true, {{"/s/ZubroPIM.dylib", "resources"}}, {},
       {"action/actionType=createProcess", a + "cmdArgs=", a + "processPath=/p/Install",
        a + "waitForFinish=true", a + "dependencies/file/source=/s/ZubroPIM.dylib",
        a + "dependencies/file/destination=resources"}},
      {"files before folders", {"x"}, false, {{"/f1", "d1"}, {"/f2", "d2"}}, {{"/g", "e"}},
       {"action/actionType=createProcess", a + "cmdArgs/cmdArg=x", a + "processPath=/p/Install",
        a + "waitForFinish=false", a + "dependencies/file/source=/f1", a + "dependencies/file/destination=d1",
        a + "dependencies/file/source=/f2", a + "dependencies/file/destination=d2",
        a + "dependencies/folder/source=/g", a + "dependencies/folder/destination=e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml =
        HelperToolCommunicator::buildCreateProcessAction("/p/Install", c.args, c.wait, c.files, c.folders);
    EXPECT_EQ(Outline(xml), c.expected);
    EXPECT_EQ(0u, xml.rfind("<?xml", 0));
    EXPECT_NE(std::string::npos, xml.find("\n  <actionType>")) << "pretty-printed";
  }
}

TEST(HelperToolAction, GuidTextHasTheRightShape) {
  std::string first, second;
  EXPECT_TRUE(HelperToolCommunicator::createGUIDString(first));
  EXPECT_TRUE(HelperToolCommunicator::createGUIDString(second));
  ASSERT_EQ(36u, first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ('-', first[i]);
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) && !std::islower(first[i])) << first;
  }
  EXPECT_NE(first, second);
}

class HelperToolClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root or not, nothing here reaches the real elevation command.
    fx.useElevator("exec \"$@\"\n");
  }
  int32_t launch(std::string& reply, const std::vector<std::string>& args = {"--pipename=P"}) {
    return HelperToolCommunicator::getInstance()->launchProcessViaHelperTool("/x/Contents/MacOS/Install", args,
                                                                              false, reply, {}, {});
  }
  kivo::test::GatewayFixture fx;
};

TEST_F(HelperToolClient, StatusAndReplyFollowWhatTheToolAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int32_t status;
    std::string reply;
    std::string logLine;
  };
  const std::string dflt = HelperToolCommunicator::kDefaultReply;
  const Case cases[] = {
      {"success", "echo '" + kSuccessReply + "'\n", 4, kSuccessReply + "\n", "sendMessageToHelperTool: Success!!"},
      {"failure reply", "echo '<output><result>Fail</result><errCode>7</errCode></output>'\n", 2,
       "<output><result>Fail</result><errCode>7</errCode></output>\n", "Method Exit: sendMessageToHelperTool retCode = 2"},
      {"result in lower case", "echo '<output><result>success</result><retCode>0</retCode></output>'\n", 2,
       "<output><result>success</result><retCode>0</retCode></output>\n", "retCode = 2"},
      {"reply not XML", "echo 'not xml'\n", 2, "not xml\n",
       "sendMessageToHelperTool initWithXMLString failed for string not xml"},
      {"no reply", "exit 3\n", 1, dflt, "sendMessageToHelperTool ERROR The helper tool ended without a reply:3"},
      // A refusal is logged with its code and reason, or says that it gave none.
      {"refusal with a reason",
       "echo '<output><result>Fail</result><errCode>4</errCode><reason>the bundle &amp; its copy differ</reason>"
       "</output>'\n",
       2, "<output><result>Fail</result><errCode>4</errCode><reason>the bundle &amp; its copy differ</reason></output>\n",
       "sendMessageToHelperTool: the helper tool answered \"Fail\" (errCode 4): the bundle & its copy differ"},
      {"refusal without a reason", "echo '<output><result>Fail</result><errCode>7</errCode></output>'\n", 2,
       "<output><result>Fail</result><errCode>7</errCode></output>\n",
       "sendMessageToHelperTool: the helper tool answered \"Fail\" (errCode 7): no reason given"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.useTool(fx.fakeTool(c.body, "tool" + std::to_string(n++) + ".sh"));
    std::string reply = "previous";
    EXPECT_EQ(c.status, launch(reply));
    EXPECT_EQ(c.reply, reply);
    EXPECT_NE(std::string::npos, fx.log().find(c.logLine));
  }
  // The tool was given the action document.
  EXPECT_EQ(Outline(ReadFile(fx.path("action.xml"))),
            Outline(HelperToolCommunicator::buildCreateProcessAction("/x/Contents/MacOS/Install",
                                                                     {"--pipename=P"}, false, {}, {})));
}

// A reason is the tool's text: whatever it holds stays on the line of the refusal, so that it cannot
// pass for lines of the log's own.
TEST_F(HelperToolClient, ARefusalsReasonCannotForgeLogLines) {
  fx.useTool(fx.fakeTool("echo '<output><result>Fail</result><errCode>4</errCode><reason>refused&#10;FORGED "
                         "LINE&#13;&#10;ANOTHER</reason></output>'\n",
                         "forging.sh"));
  std::string reply;
  EXPECT_EQ(2, launch(reply));
  const std::string log = fx.log();
  EXPECT_NE(std::string::npos,
            log.find("the helper tool answered \"Fail\" (errCode 4): refused\\nFORGED LINE\\r\\nANOTHER"))
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(0u, line.rfind("FORGED", 0)) << line;
    EXPECT_NE(0u, line.rfind("ANOTHER", 0)) << line;
  }
}

TEST_F(HelperToolClient, NoToolMeansNoConnection) {
  fx.useTool(fx.path("missing-tool"));
  std::string reply;
  EXPECT_EQ(0, launch(reply));
  EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply);
  EXPECT_NE(std::string::npos, fx.log().find("sendMessageToHelperTool failed!"));
}

TEST_F(HelperToolClient, EachRequestReconnectsAfterTheToolWentAway) {
  fx.useTool(fx.fakeTool("exit 0\n"));
  std::string reply;
  EXPECT_EQ(1, launch(reply));
  EXPECT_EQ(1, launch(reply));
  EXPECT_EQ("run\nrun\n", ReadFile(fx.path("tool-runs")));
  EXPECT_EQ(2u, CountOf(fx.log(), "connection with helper tool invalidated"));
}

// The reply comes after the (shortened) time-out: the call has returned with status 3, and the
// reply is still received and stored by the reader, into state the call no longer holds.
TEST_F(HelperToolClient, LateReplyIsTimedOutAndStillReadSafely) {
  fx.useTool(fx.fakeTool("sleep 0.6\necho '" + kSuccessReply + "'\ntouch '" + fx.path("replied") + "'\n"),
             std::chrono::milliseconds(100));
  std::string reply;
  EXPECT_EQ(3, launch(reply));
  EXPECT_EQ(HelperToolCommunicator::kDefaultReply, reply);
  EXPECT_NE(std::string::npos, fx.log().find("sendMessageToHelperTool: Wait Timed Out"));
  ASSERT_TRUE(WaitUntil([&] { return fx.log().find("sendMessageToHelperTool: Success!!") != std::string::npos; }));

  // The client is free for the next request.
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n", "fast.sh"), std::chrono::seconds(20));
  EXPECT_EQ(4, launch(reply));
  EXPECT_EQ(kSuccessReply + "\n", reply);
}

TEST_F(HelperToolClient, WaitForFinishInAnyCaseWaitsWithoutLimit) {
  fx.useTool(fx.fakeTool("sleep 0.4\necho '" + kSuccessReply + "'\n"), std::chrono::milliseconds(50));
  std::string action = HelperToolCommunicator::buildCreateProcessAction("/x/Contents/MacOS/Install", {}, true, {}, {});
  action.replace(action.find(">true<"), 6, ">TRUE<");
  std::string reply;
  EXPECT_EQ(4, HelperToolCommunicator::getInstance()->sendMessageToHelperTool(action, reply,
                                                                              HelperToolCommunicator::kToolLabel));
  EXPECT_NE(std::string::npos, fx.log().find("sendMessageToHelperTool: waitforfinish is true"));
  EXPECT_EQ(std::string::npos, fx.log().find("Wait Timed Out"));
}

TEST_F(HelperToolClient, ProxyPasswordNeverReachesTheLog) {
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n"));
  std::string reply;
  EXPECT_EQ(4, launch(reply, {"--pipename=P", "--proxyPassword=s3cr3t&pw", "--proxyUserName=bob"}));
  const std::string log = fx.log();
  EXPECT_EQ(std::string::npos, log.find("s3cr3t")) << log;
  EXPECT_NE(std::string::npos, log.find("--proxyPassword=****"));
  EXPECT_NE(std::string::npos, ReadFile(fx.path("action.xml")).find("--proxyPassword=s3cr3t&amp;pw"));
}

TEST_F(HelperToolClient, AuthorisationGoesThroughTheElevationCommand) {
  struct Case {
    const char* name;
    std::string elevator;
    int32_t status;
  };
  const Case cases[] = {
      {"user dismissed the dialog", "exit 126\n", kivo::platform::kAuthorizationCanceled},
      {"authentication failed", "exit 127\n", kivo::platform::kAuthorizationDenied},
      {"command failed", "exit 1\n", kivo::platform::kAuthorizationInternal},
  };
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.useElevator(c.elevator);
    HelperToolCommunicator::AuthorizationRef auth = reinterpret_cast<HelperToolCommunicator::AuthorizationRef>(1);
    EXPECT_EQ(c.status, HelperToolCommunicator::getInstance()->getAuthorizationRef(auth));
    EXPECT_EQ(nullptr, auth);
    EXPECT_NE(std::string::npos,
              fx.log().find("Inside getAuthorizationRef. Return Status: " + std::to_string(c.status)));
  }
  kivo::platform::SetElevationSettings({fx.path("no-such-command"), true});
  HelperToolCommunicator::AuthorizationRef auth = nullptr;
  EXPECT_EQ(kivo::platform::kAuthorizationInternal, HelperToolCommunicator::getInstance()->getAuthorizationRef(auth));
}

// The dialog's run of the tool is the one that then takes the request: one elevation, one run.
TEST_F(HelperToolClient, TheAuthorisedRunServesTheRequest) {
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n"));
  ::unlink(fx.path("elevations").c_str());
  HelperToolCommunicator* tool = HelperToolCommunicator::getInstance();
  HelperToolCommunicator::AuthorizationRef auth = nullptr;
  ASSERT_EQ(0, tool->getAuthorizationRef(auth));
  ASSERT_NE(nullptr, auth);
  EXPECT_TRUE(tool->blessHelper(auth));
  std::string reply;
  EXPECT_EQ(4, launch(reply));
  EXPECT_EQ("run\n", ReadFile(fx.path("tool-runs")));
  EXPECT_EQ(1u, CountOf(ReadFile(fx.path("elevations")), "\n"));
}

TEST_F(HelperToolClient, RootNeedsNoElevationCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n"));
  kivo::platform::SetElevationSettings({fx.path("elevate.sh"), false});
  HelperToolCommunicator::AuthorizationRef auth = nullptr;
  ASSERT_EQ(0, HelperToolCommunicator::getInstance()->getAuthorizationRef(auth));
  std::string reply;
  EXPECT_EQ(4, launch(reply));
  EXPECT_FALSE(std::filesystem::exists(fx.path("elevations")));
}

// The tool, which root starts from its checked file, gets its two pipes and standard error and
// nothing else of the process that asks it: not what that process holds without close-on-exec. A
// script keeps the descriptor of its file, which its shell reads it through (and the shell opens it
// again for itself): every descriptor it holds above the standard streams is its own file.
TEST_F(HelperToolClient, TheToolHoldsNothingElseOfTheProcessThatStartsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const kivo::test::LeakedPipe leaked;
  ASSERT_TRUE(leaked.ok());
  const std::string held = fx.path("tool-descriptors");
  // Listed by a program of its own into its file: a listing or a redirection of the shell's would
  // open descriptors in the shell.
  fx.useTool(fx.fakeTool("find /proc/$$/fd/ -mindepth 1 -fprintf '" + held + "' '%f %l\\n'\necho '" +
                         kSuccessReply + "'\n"));
  kivo::platform::SetElevationSettings({fx.path("elevate.sh"), false});
  std::string reply;
  EXPECT_EQ(4, launch(reply));
  const std::string descriptors = ReadFile(held);
  std::set<int> streams;
  size_t ownFile = 0;
  std::istringstream lines(descriptors);
  for (std::string line; std::getline(lines, line);) {
    const int fd = std::atoi(line.c_str());
    const std::string target = line.substr(line.find(' ') + 1);
    if (fd <= STDERR_FILENO) {
      streams.insert(fd);
      continue;
    }
    EXPECT_EQ(target.substr(target.rfind('/') + 1), "tool.sh") << "descriptor " << fd << " of " << descriptors
                                                               << "(our leaked pipe: " << leaked.name() << ")";
    ++ownFile;
  }
  EXPECT_EQ(streams, kivo::test::StandardStreamsAnd()) << descriptors;
  EXPECT_GE(ownFile, 1u) << "the listing: " << descriptors;
}

TEST_F(HelperToolClient, BlessNeedsAnInstalledToolAndASupportedSystem) {
  HelperToolCommunicator* tool = HelperToolCommunicator::getInstance();
  fx.useTool(fx.fakeTool("echo '" + kSuccessReply + "'\n"));
  HelperToolCommunicator::AuthorizationRef auth = nullptr;
  ASSERT_EQ(0, tool->getAuthorizationRef(auth));
  EXPECT_TRUE(tool->blessHelper(auth));
  EXPECT_NE(std::string::npos, fx.log().find("Inside blessHelper | SMJobBlessHelper blessed successfully"));

  EXPECT_FALSE(tool->blessHelper(nullptr));

  fx.useTool(fx.path("not-installed"));
  EXPECT_FALSE(tool->blessHelper(auth));
  std::string log = fx.log();
  EXPECT_NE(std::string::npos, log.find("Inside blessHelper | Error in blessing SMJobBlessHelper"));
  EXPECT_NE(std::string::npos, log.find("Inside blessHelper | Error: the helper tool is not installed at " +
                                        fx.path("not-installed")));

  kivo::platform::PlatformProfile old;
  old.osVersion = "10.7.5";
  kivo::platform::SetPlatformProfile(old);
  const size_t blessErrors = CountOf(fx.log(), "Error in blessing");
  EXPECT_FALSE(tool->blessHelper(auth));
  EXPECT_NE(std::string::npos, fx.log().find("Inside isXPCSupported. XPC is not supported on current OS."));
  EXPECT_EQ(blessErrors, CountOf(fx.log(), "Error in blessing")) << "no bless attempt";
}

// ---- The tool itself (built to trust the tests' key) ----

class HelperTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.useElevator("exec \"$@\"\n");
    fx.useTool(kivo::test::TestHelperTool());
    bundle = fx.path("apps/GatewayTestPeer.app");
    installer = bundle + "/Contents/MacOS/Install";
    kivo::test::CopySignedBundle(bundle);
    std::filesystem::create_directories(fx.path("src/resources"));
    std::ofstream(fx.path("src/resources/ZubroPIM.dylib")) << "library bytes";
    ::chmod(fx.path("src/resources/ZubroPIM.dylib").c_str(), 0664);
    ::setenv("KIVO_GATEWAY_PEER_LOG", fx.path("peer.log").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KIVO_GATEWAY_PEER_LOG"); }

  // Runs the installer (which, without arguments, reports that it started and ends with 2).
  int32_t run(std::string& reply, const std::string& path, const std::vector<Dep>& files = {},
              const std::vector<Dep>& folders = {}) {
    return HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(path, {}, true, reply, files, folders);
  }
  bool started() const { return ReadFile(fx.path("peer.log")).find(" started") != std::string::npos; }

  kivo::test::GatewayFixture fx;
  std::string bundle, installer;
};

TEST_F(HelperTool, StartsTheSignedInstallerAndCopiesItsDependency) {
  std::string reply;
  EXPECT_EQ(4, run(reply, installer, {{fx.path("src/resources/ZubroPIM.dylib"), "resources"}}));
  EXPECT_EQ("<output><result>Success</result><retCode>2</retCode></output>\n", reply);
  EXPECT_TRUE(started());
  const std::string copy = fx.path("apps/resources/ZubroPIM.dylib");
  EXPECT_EQ("library bytes", ReadFile(copy));
  struct stat st;
  ASSERT_EQ(0, ::lstat(copy.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0644u, st.st_mode & 07777) << "never more open than the source, no group write";
}

// The bundle lies in a folder of the user who asked: the resources folder the root tool makes there,
// and the copies it writes, belong to that folder's owner. A source is copied only when that user may
// read it (by the owner's, the group's or the others' bits, the user's groups counted, and only
// through folders the user may search); else the whole request is refused and nothing is copied.
TEST_F(HelperTool, DependenciesInTheUsersFolderAreTheUsersAndOnlyWhatTheUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0 || nobody->gid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  fx.useElevator("PKEXEC_UID=" + std::to_string(nobody->uid) + " exec \"$@\"\n");
  ASSERT_EQ(0, ::chown(fx.path("apps").c_str(), nobody->uid, nobody->gid));
  ASSERT_EQ(0, ::chmod(fx.sandbox.base().c_str(), 0755));  // the user reaches the sources through it
  const std::string resources = fx.path("apps/resources");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    mode_t folderMode;  // of root's folder that holds the source
    bool copied;
  };
  const Case cases[] = {
      {"readable by others", 0644, 0, 0, 0755, true},
      {"readable by the user's group", 0640, 0, nobody->gid, 0755, true},
      {"readable by its owner, the user", 0400, nobody->uid, 0, 0755, true},
      {"root's alone", 0600, 0, 0, 0755, false},
      {"readable by another group", 0640, 0, 0, 0755, false},
      {"the user's, without the owner's read bit", 0044, nobody->uid, 0, 0755, false},
      {"readable by others, in a folder the user may not search", 0644, 0, 0, 0700, false},
      {"readable by others, in a folder the user may list only", 0644, 0, 0, 0744, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(resources);
    std::filesystem::remove(fx.path("peer.log"));
    const std::string source = fx.path("src/resources/ZubroPIM.dylib");
    ASSERT_EQ(0, ::chown(source.c_str(), c.owner, c.group));
    ASSERT_EQ(0, ::chmod(source.c_str(), c.mode));
    ASSERT_EQ(0, ::chmod(fx.path("src/resources").c_str(), c.folderMode));
    std::string reply;
    EXPECT_EQ(c.copied ? 4 : 2, run(reply, installer, {{source, "resources"}}));
    if (!c.copied) {
      EXPECT_EQ("<output><result>Fail</result><errCode>5</errCode></output>\n", WithoutReason(reply));
      EXPECT_FALSE(started());
      EXPECT_FALSE(std::filesystem::exists(resources));
      continue;
    }
    EXPECT_EQ("<output><result>Success</result><retCode>2</retCode></output>\n", reply);
    struct stat st;
    ASSERT_EQ(0, ::lstat(resources.c_str(), &st));
    EXPECT_EQ(nobody->uid, st.st_uid) << "the resources folder is root's";
    EXPECT_EQ(nobody->gid, st.st_gid);
    ASSERT_EQ(0, ::lstat((resources + "/ZubroPIM.dylib").c_str(), &st));
    EXPECT_EQ(nobody->uid, st.st_uid) << "the copy is root's";
    EXPECT_EQ(nobody->gid, st.st_gid);
    EXPECT_EQ("library bytes", ReadFile(resources + "/ZubroPIM.dylib"));
  }
}

// Root asks nothing of a filesystem that a user's process serves (FUSE, mounted with allow_other, as
// a user's own server can be): its server answers when it wants to, or never, also for the close of
// a file opened on it. An installer bundle on one, and a dependency source on one, whether root
// asked or another user (whose rights the source is opened with), are refused with the reason
// before anything of it is asked. The server here answers nothing at all: a request that reaches it
// is reported, and fails once the server stops.
TEST_F(HelperTool, AsRootNothingIsAskedOfAFilesystemAUsersProcessServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  ASSERT_EQ(0, ::chmod(fx.sandbox.base().c_str(), 0755));  // the user reaches the sources through it
  const std::string served = fx.path("served");
  std::filesystem::create_directories(served);
  const std::string byRoot = "exec \"$@\"\n";
  const std::string byUser = "PKEXEC_UID=" + std::to_string(nobody->uid) + " exec \"$@\"\n";
  const std::string sourceServed =
      "a dependency's source lies on a filesystem that a user's process serves (FUSE), or one whose server cannot "
      "be told";
  struct Case {
    const char* what;
    std::string elevator;
    std::string path;
    std::vector<Dep> files;
    int errCode;
    std::string reason;
  } cases[] = {
      {"the bundle", byRoot, served + "/GatewayTestPeer.app/Contents/MacOS/Install", {}, 3,
       served + " lies on a filesystem that a user's process serves (FUSE), from which nothing is copied"},
      {"a dependency, root asking", byRoot, installer, {{served + "/ZubroPIM.dylib", "resources"}}, 5, sourceServed},
      {"a dependency, another user asking", byUser, installer, {{served + "/ZubroPIM.dylib", "resources"}}, 5,
       sourceServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.useElevator(c.elevator);
    std::filesystem::remove(fx.path("peer.log"));
    bool mounted = false, askedFirst = false;
    std::vector<uint32_t> asked;
    int32_t status = -1;
    std::string reply;
    const bool entered = kivo::test::InPrivateMountNamespace([&] {
      kivo::test::SilentFuseServer server;
      mounted = server.mount(served);
      if (!mounted) return;
      std::thread request([&] {
        status = run(reply, c.path, c.files);
        server.finished();
      });
      // A request that reaches the server waits for ever: the server is stopped then, which fails
      // the request, and the tool answers.
      askedFirst = server.waitUntilAskedOrFinished(std::chrono::minutes(5));
      asked = server.asked();
      server.stop();
      request.join();
    });
    if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
    if (!mounted) GTEST_SKIP() << "no FUSE filesystem can be mounted on this machine";
    EXPECT_FALSE(askedFirst) << "the tool asked the user's server before it answered";
    EXPECT_EQ(asked, std::vector<uint32_t>{}) << "opcodes of what the tool asked the user's server";
    EXPECT_EQ(2, status);
    EXPECT_EQ("<output><result>Fail</result><errCode>" + std::to_string(c.errCode) + "</errCode><reason>" + c.reason +
                  "</reason></output>\n",
              reply);
    EXPECT_FALSE(started());
    EXPECT_FALSE(std::filesystem::exists(fx.path("apps/resources")));
  }
}

TEST_F(HelperTool, RefusesWhatItMustNotRun) {
  std::filesystem::create_directories(fx.path("elsewhere"));
  ::symlink(fx.path("src/resources/ZubroPIM.dylib").c_str(), fx.path("elsewhere/link.dylib").c_str());
  const std::string lib = fx.path("src/resources/ZubroPIM.dylib");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    std::vector<Dep> files, folders;
    int errCode;
  };
  const Case cases[] = {
      {"not the installer of a bundle", [] {}, kivo::test::BuildDir() + "/tools/kivo_helper_tool/gateway_test_peer/gateway_test_peer", {}, {}, 3},
      {"relative path", [] {}, "GatewayTestPeer.app/Contents/MacOS/Install", {}, {}, 3},
      {"dependency is a link", [] {}, installer, {{fx.path("elsewhere/link.dylib"), "resources"}}, {}, 5},
      {"folder dependency", [] {}, installer, {}, {{fx.path("src/resources"), "resources"}}, 5},
      {"destination outside resources", [] {}, installer, {{lib, "../outside"}}, {}, 5},
      {"relative source", [] {}, installer, {{"src/resources/ZubroPIM.dylib", "resources"}}, {}, 5},
      {"bundle file added after signing", [&] { std::ofstream(bundle + "/Contents/extra") << "x"; }, installer, {}, {}, 4},
      {"bundle not signed", [&] { std::filesystem::remove_all(bundle + "/_CodeSignature"); }, installer, {}, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string reply;
    EXPECT_EQ(2, run(reply, c.path, c.files, c.folders));
    EXPECT_EQ("<output><result>Fail</result><errCode>" + std::to_string(c.errCode) + "</errCode></output>\n", WithoutReason(reply));
    EXPECT_FALSE(started());
    EXPECT_FALSE(std::filesystem::exists(fx.path("apps/resources")));
    EXPECT_FALSE(std::filesystem::exists(fx.path("outside")));
  }
}

// Whether an open of the watched file was seen since the last call (the events are taken).
bool OpenSeen(int watch) {
  bool seen = false;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      seen = seen || (event->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

// A source that is no regular file (a fifo, a device node) is refused without being opened: opening
// some device nodes has effects of its own. No source is opened at all while the bundle has not
// passed its checks.
TEST_F(HelperTool, NeverOpensSpecialFilesNorTheSourcesOfARefusedBundle) {
  const std::string unsignedBundle = fx.path("unsigned/GatewayTestPeer.app");
  kivo::test::CopySignedBundle(unsignedBundle);
  std::filesystem::remove_all(unsignedBundle + "/_CodeSignature");
  const std::string lib = fx.path("src/resources/ZubroPIM.dylib");
  const std::string fifo = fx.path("src/resources/pipe");
  const std::string device = fx.path("src/resources/null");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  // The null device's numbers: its open has no effect, but is seen.
  const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    std::string source;
    std::string installer;
    int errCode;
  };
  const Case cases[] = {
      {"a fifo", fifo, installer, 5},
      {"a character device", device, installer, 5},
      {"a regular file, for a bundle that is not signed", lib, unsignedBundle + "/Contents/MacOS/Install", 4},
      {"a fifo, for a bundle that is not signed", fifo, unsignedBundle + "/Contents/MacOS/Install", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.source == device && !haveDevice) continue;  // device nodes are made by root only
    std::filesystem::remove(fx.path("peer.log"));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, c.source.c_str(), IN_OPEN), 0);
    std::string reply;
    EXPECT_EQ(2, run(reply, c.installer, {{c.source, "resources"}}));
    EXPECT_EQ("<output><result>Fail</result><errCode>" + std::to_string(c.errCode) + "</errCode></output>\n", WithoutReason(reply));
    EXPECT_FALSE(OpenSeen(watch)) << "the source was opened";
    ::close(watch);
    EXPECT_FALSE(started());
    EXPECT_FALSE(std::filesystem::exists(fx.path("apps/resources")));
  }
}

// What one request may copy is bounded, so that it cannot fill a volume through root (sparse sources
// cost nothing to make but are written in full): over a bound, the request is refused before
// anything is written.
TEST_F(HelperTool, RefusesMoreOrLargerDependenciesThanOneRequestMayCopy) {
  std::filesystem::create_directories(fx.path("big"));
  struct Case {
    const char* name;
    std::vector<off_t> sizes;
  };
  const Case cases[] = {
      {"one source over 512 MiB", {(off_t{512} << 20) + 1}},
      {"over 1 GiB in all", {off_t{400} << 20, off_t{400} << 20, off_t{400} << 20}},
      {"more than 64 sources", std::vector<off_t>(65, 10)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fx.path("apps/resources"));
    std::filesystem::remove(fx.path("peer.log"));
    std::vector<Dep> files;
    for (const off_t size : c.sizes) {
      const std::string source = fx.path("big/" + std::to_string(index++) + ".bin");
      std::ofstream{source};
      ASSERT_EQ(0, ::truncate(source.c_str(), size));  // sparse
      files.push_back({source, "resources"});
    }
    std::string reply;
    EXPECT_EQ(2, run(reply, installer, files));
    EXPECT_EQ("<output><result>Fail</result><errCode>5</errCode></output>\n", WithoutReason(reply));
    EXPECT_FALSE(started());
    EXPECT_FALSE(std::filesystem::exists(fx.path("apps/resources")));
  }
}

// The copies must fit in the free space of the volume beside the bundle (root would also take the
// space kept back for it): else the request is refused and nothing is written there.
TEST_F(HelperTool, RefusesDependenciesThatDoNotFitInTheFreeSpaceBesideTheBundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a small volume: root only";
  const std::string volume = fx.path("small");
  std::filesystem::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small volume here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const std::string bundleThere = volume + "/GatewayTestPeer.app";
  kivo::test::CopySignedBundle(bundleThere);
  const std::string dependency = fx.path("src/resources/ZubroPIM.dylib");
  ASSERT_EQ(0, ::truncate(dependency.c_str(), off_t{64} << 20));  // sparse, far below the bounds
  std::string reply;
  EXPECT_EQ(2, run(reply, bundleThere + "/Contents/MacOS/Install", {{dependency, "resources"}}));
  EXPECT_EQ("<output><result>Fail</result><errCode>6</errCode></output>\n", WithoutReason(reply));
  EXPECT_FALSE(started());
  EXPECT_FALSE(std::filesystem::exists(volume + "/resources"));
}

// The first address of /proc/kallsyms as a process with `user`'s ids reads it (root's own without).
std::string FirstKernelAddress(const std::optional<kivo::platform::ConsoleUser>& user) {
  const std::vector<gid_t> groups = user ? kivo::platform::GroupsOfUser(*user) : std::vector<gid_t>{};
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (user && (::setgroups(groups.size(), groups.data()) != 0 ||
                 ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                 ::setresuid(user->uid, user->uid, user->uid) != 0))
      ::_exit(1);
    char buf[64];
    const int fd = ::open("/proc/kallsyms", O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
    if (n > 0 && ::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(1);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; child > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return text.substr(0, text.find(' '));
}

// Files whose contents depend on who opened them (kernel addresses) give the user who asked what
// that user would read, never what root reads.
TEST_F(HelperTool, KernelAddressesNeverReachTheUserWhoAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0 || nobody->gid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const std::string real = FirstKernelAddress(std::nullopt);
  const std::string seenByNobody = FirstKernelAddress(nobody);
  if (real.empty() || real.find_first_not_of('0') == std::string::npos || seenByNobody == real)
    GTEST_SKIP() << "the kernel addresses are hidden from root, or shown to everyone, here";
  fx.useElevator("PKEXEC_UID=" + std::to_string(nobody->uid) + " exec \"$@\"\n");
  std::string reply;
  run(reply, installer, {{"/proc/kallsyms", "resources"}});
  const std::string copy = fx.path("apps/resources/kallsyms");
  if (std::filesystem::exists(copy)) {
    EXPECT_EQ(std::string::npos, ReadFile(copy).find(real)) << "root's view of the kernel addresses was copied";
  }
}

// The signing tool lists the files that break a signature; a file whose name imitates its success
// line or its authority lines must not make a changed bundle pass.
TEST_F(HelperTool, RefusesABundleWithAnAddedFileNamedLikeTheSigningToolsLines) {
  const std::string names[] = {
      "explicit requirement satisfied",
      "Explicit Requirement Satisfied\nmore",
      "Authority=Zubro Systems Incorporated",
      "x\nAuthority=Zubro Systems Incorporated\nexplicit requirement satisfied",
  };
  int index = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string other = fx.path("added" + std::to_string(index++) + "/GatewayTestPeer.app");
    kivo::test::CopySignedBundle(other);
    std::ofstream(other + "/Contents/MacOS/" + name) << "x";
    std::string reply;
    EXPECT_EQ(2, run(reply, other + "/Contents/MacOS/Install"));
    EXPECT_EQ("<output><result>Fail</result><errCode>4</errCode></output>\n", WithoutReason(reply));
    EXPECT_FALSE(started());
  }
}

// The requester owns the bundle and may rewrite the installer in place (same file) after the check,
// here while the tool is held in the middle of a large dependency's copy. The root process runs the
// bytes that were checked, from a copy no one else can change, whatever happens to the original.
TEST_F(HelperTool, RewritingTheInstallerDuringTheDependencyCopyNeverRunsTheNewBytes) {
  const std::string pidFile = fx.path("tool.pid");
  fx.useElevator("echo $$ > '" + pidFile + "'\nexec \"$@\"\n");
  const std::string dependency = fx.path("src/resources/ZubroPIM.dylib");
  ASSERT_EQ(0, ::truncate(dependency.c_str(), 512ll << 20));  // sparse: slow to copy, cheap to make
  const std::string marker = fx.path("rewritten-bytes-ran");
  struct stat before;
  ASSERT_EQ(0, ::stat(installer.c_str(), &before));

  std::string reply;
  int32_t status = -1;
  std::thread request([&] {
    status = HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(installer, {marker}, true, reply,
                                                                               {{dependency, "resources"}}, {});
  });
  // Hold the tool once its copy of the dependency has begun.
  const std::string resources = fx.path("apps/resources");
  auto copying = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(resources, ec))
      if (entry.path().filename().string().rfind(".ZubroPIM.dylib.", 0) == 0) return true;
    return false;
  };
  const bool caught = WaitUntil(copying, std::chrono::seconds(60));
  pid_t tool = 0;
  if (caught) {
    tool = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
    EXPECT_TRUE(kivo::test::StopProcessAndWait(tool)) << "the tool did not stop";
  }
  EXPECT_TRUE(caught) << "the dependency copy was not seen";
  EXPECT_FALSE(std::filesystem::exists(resources + "/ZubroPIM.dylib")) << "held before the copy ended";

  // Rewrite the installer in place with another program, which would create the marker when run
  // with it as its argument.
  if (caught) {
    const std::string other = ReadFile("/usr/bin/touch");
    ASSERT_FALSE(other.empty());
    const int fd = ::open(installer.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(other.size()), ::write(fd, other.data(), other.size()));
    ::close(fd);
    struct stat after;
    ASSERT_EQ(0, ::stat(installer.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    ::kill(tool, SIGCONT);
  }
  request.join();

  EXPECT_FALSE(std::filesystem::exists(marker)) << "the rewritten bytes ran as root";
  EXPECT_EQ(4, status);
  EXPECT_EQ("<output><result>Success</result><retCode>2</retCode></output>\n", reply);
  EXPECT_TRUE(started()) << "the checked installer ran";
}

// What the installer receives: it runs from a private copy of root's, finds the files beside its
// original bundle, and gets the caller's environment only when the caller is root itself.
TEST_F(HelperTool, TheInstallerRunsFromAPrivateCopyWithAnAllowListEnvironment) {
  const std::map<std::string, std::string> planted = {
      {"KIVO_DEPLOYMENT_CONFIG", fx.path("evil-deployment.json")},
      {"KIVO_CA_FILE", fx.path("evil-ca.pem")},
      {"SSL_CERT_FILE", fx.path("evil-ca.pem")},
      {"KIVO_SYSTEM_ROOT", fx.path("elsewhere")},
      {"KIVO_CONSOLE_USER", "root"},
      {"LD_LIBRARY_PATH", fx.path("libs")},
      {"https_proxy", "http://127.0.0.1:9"},
      {"LANG", "fr_FR.UTF-8"},
  };
  struct Restore {
    std::map<std::string, std::optional<std::string>> saved;
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
    }
  } restore;
  for (const auto& [name, value] : planted) {
    const char* old = std::getenv(name.c_str());
    restore.saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The proxy settings pass when they are proxy addresses (see ProxySettingsReachTheInstaller...).
  const std::set<std::string> allowed = {"PATH", "HOME",   "USER",        "LOGNAME",  "SHELL",
                                         "LANG", "LANGUAGE", "LC_ALL",    "LC_MESSAGES", "LC_CTYPE",
                                         "PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER",
                                         "http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  struct Case {
    const char* name;
    std::string elevator;
    bool callerIsRoot;
    bool wait;
  };
  const Case cases[] = {
      {"a user asked through the elevation command", "PKEXEC_UID=65534 exec \"$@\"\n", false, true},
      {"a user asked, without waiting", "PKEXEC_UID=65534 exec \"$@\"\n", false, false},
      {"sudo by a user", "SUDO_UID=65534 exec \"$@\"\n", false, true},
      {"root asked itself", "exec \"$@\"\n", true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.useElevator(c.elevator);
    const std::string out = fx.path("environment" + std::to_string(index++));
    std::string reply;
    EXPECT_EQ(4, HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(installer, {"environment", out},
                                                                                   c.wait, reply, {}, {}));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
    std::map<std::string, std::string> env;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The copy: in a folder of root's under /tmp that only root may enter, gone once the installer ended.
    const std::string exe = env["exe"];
    EXPECT_EQ(0u, exe.rfind("/tmp/kivo-helper-", 0)) << exe;
    const std::string tail = "/GatewayTestPeer.app/Contents/MacOS/Install";
    ASSERT_GT(exe.size(), tail.size());
    EXPECT_EQ(tail, exe.substr(exe.size() - tail.size()));
    const std::string staging = exe.substr(0, exe.size() - tail.size());
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(staging); })) << staging;
    EXPECT_EQ(fx.path("apps"), env["folder"]) << "the files beside the original bundle";
    env.erase("exe");
    env.erase("folder");

    if (c.callerIsRoot) {
      for (const auto& [name, value] : planted) EXPECT_EQ(value, env[name]) << name;
      EXPECT_EQ(fx.path("peer.log"), env["KIVO_GATEWAY_PEER_LOG"]);
      continue;
    }
    for (const auto& [name, value] : env) EXPECT_TRUE(allowed.count(name)) << name << "=" << value;
    EXPECT_EQ("fr_FR.UTF-8", env["LANG"]);
    EXPECT_EQ("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", env["PATH"]);
    EXPECT_EQ("root", env["USER"]);
    EXPECT_TRUE(env.count("PKEXEC_UID") || env.count("SUDO_UID"));
  }
}

TEST_F(HelperTool, TrustsOnlyTheKeyItWasBuiltWith) {
  // The installed tool trusts the build's own key, not the tests' key that signed this bundle.
  fx.useTool(kivo::test::BuildDir() + "/tools/kivo_helper_tool/kivo_helper_tool");
  std::string reply;
  EXPECT_EQ(2, run(reply, installer));
  EXPECT_EQ("<output><result>Fail</result><errCode>4</errCode></output>\n", WithoutReason(reply));
  EXPECT_FALSE(started());
}

// Why the tool refused a request is in its reply and in the requester's log, beside the code: the
// user sees only that the administrator rights were not had.
TEST_F(HelperTool, TheReasonOfARefusalReachesTheLog) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    int errCode;
    std::string reason;
  };
  const Case cases[] = {
      {"bundle not signed", [&] { std::filesystem::remove_all(bundle + "/_CodeSignature"); }, installer, 4,
       "the installer's code signature is not valid"},
      {"relative path", [] {}, "GatewayTestPeer.app/Contents/MacOS/Install", 3, "processPath is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string reply;
    EXPECT_EQ(2, run(reply, c.path));
    EXPECT_EQ("<output><result>Fail</result><errCode>" + std::to_string(c.errCode) + "</errCode><reason>" + c.reason +
                  "</reason></output>\n",
              reply);
    EXPECT_NE(std::string::npos, fx.log().find("sendMessageToHelperTool: the helper tool answered \"Fail\" (errCode " +
                                               std::to_string(c.errCode) + "): " + c.reason))
        << fx.log();
    EXPECT_FALSE(started());
  }
}

TEST_F(HelperTool, AnswersOnlyCreateProcess) {
  std::string reply;
  const std::string action = "<action><actionType>removeFile</actionType><actionArgs><processPath>" + installer +
                             "</processPath></actionArgs></action>";
  EXPECT_EQ(2, HelperToolCommunicator::getInstance()->sendMessageToHelperTool(action, reply,
                                                                              HelperToolCommunicator::kToolLabel));
  EXPECT_EQ("<output><result>Fail</result><errCode>2</errCode></output>\n", WithoutReason(reply));
  EXPECT_EQ(2, HelperToolCommunicator::getInstance()->sendMessageToHelperTool("<action", reply,
                                                                              HelperToolCommunicator::kToolLabel));
  EXPECT_EQ("<output><result>Fail</result><errCode>1</errCode></output>\n", WithoutReason(reply));
  EXPECT_FALSE(started());
}

// A request is a few hundred bytes: past a mebibyte the tool stops reading and refuses it as a bad
// request, whatever it holds; a padded request below the limit is carried out.
TEST_F(HelperTool, RefusesARequestPastItsSizeLimit) {
  const struct {
    size_t padding;
    std::string reply;
    bool runs;
  } cases[] = {
      {size_t{512} << 10, "<output><result>Success</result><retCode>2</retCode></output>\n", true},
      {(size_t{1} << 20) + 4096, "<output><result>Fail</result><errCode>1</errCode></output>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    std::filesystem::remove(fx.path("peer.log"));
    const std::string action = "<action><actionType>createProcess</actionType><actionArgs><processPath>" +
                               installer + "</processPath><waitForFinish>true</waitForFinish></actionArgs><!--" +
                               std::string(c.padding, 'p') + "--></action>";
    std::string reply;
    HelperToolCommunicator::getInstance()->sendMessageToHelperTool(action, reply, HelperToolCommunicator::kToolLabel);
    EXPECT_EQ(c.reply, WithoutReason(reply));
    EXPECT_EQ(c.runs, started());
  }
}

}  // namespace

namespace {

// The environment of a user who asked: the installer needs the user's proxy, or every download it
// makes goes direct and fails where the network needs a proxy. Each proxy setting passes when it is a
// proxy address (or, for no_proxy, a list of hosts), and nothing else does; HTTP_PROXY never passes.
TEST_F(HelperTool, ProxySettingsReachTheInstallerOnlyWhenTheyAreProxyAddresses) {
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  struct Restore {
    std::map<std::string, std::optional<std::string>> saved;
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
    }
  } restore;
  for (const char* name : names) {
    const char* old = std::getenv(name);
    restore.saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  struct Setting {
    const char* name;
    std::string value;
    bool passed;
  };
  const std::vector<std::vector<Setting>> runs = {
      {{"http_proxy", "http://127.0.0.1:3128", true},
       {"https_proxy", "socks5h://proxy.corp.example:1080/", true},
       {"HTTPS_PROXY", "http://[::1]:3128", true},
       {"HTTP_PROXY", "http://127.0.0.1:3128", false},
       {"no_proxy", "localhost, 127.0.0.1,.corp.example", true},
       {"NO_PROXY", "10.0.0.0/8", true}},
      {{"http_proxy", "file:///etc/passwd", false},
       {"https_proxy", "http://user:secret@127.0.0.1:3128", false},
       {"HTTPS_PROXY", "http://127.0.0.1:3128\nLD_PRELOAD=/tmp/x.so", false},
       {"HTTP_PROXY", "http://127.0.0.1:3128", false},
       {"no_proxy", "localhost;touch /tmp/x", false},
       {"NO_PROXY", "", false}},
  };
  fx.useElevator("PKEXEC_UID=65534 exec \"$@\"\n");
  int index = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(index);
    for (const Setting& setting : run) ::setenv(setting.name, setting.value.c_str(), 1);
    const std::string out = fx.path("proxy-environment" + std::to_string(index++));
    std::string reply;
    EXPECT_EQ(4, HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(installer, {"environment", out},
                                                                                   true, reply, {}, {}));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
    const std::string text = ReadFile(out);
    for (const Setting& setting : run) {
      const std::string line = std::string(setting.name) + "=";
      const bool present = text.rfind(line, 0) == 0 || text.find("\n" + line) != std::string::npos;
      EXPECT_EQ(setting.passed, present) << setting.name << "=" << setting.value;
      if (setting.passed) {
        EXPECT_NE(std::string::npos, text.find(line + setting.value + "\n")) << setting.name;
      }
    }
    EXPECT_EQ(std::string::npos, text.find("LD_PRELOAD")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret")) << text;
  }
}

}  // namespace

namespace {

// A process running as root (an administrator's "sudo -s", say) starts the tool itself: the tool's
// caller is root, and the settings root chose reach the installer, while the user for whom root runs
// stays the console user. Taking the environment for the user's would send the elevated copy to the
// real system root instead of the one the front uses.
TEST_F(HelperTool, ARootFrontKeepsItsSettingsAndItsConsoleUserThroughTheTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::platform::SetElevationSettings({fx.path("no-such-command"), false});
  const std::map<std::string, std::string> set = {
      {"SUDO_UID", std::to_string(nobody->uid)}, {"SUDO_USER", nobody->name}, {"KIVO_SYSTEM_ROOT", fx.path("root")}};
  struct Restore {
    std::map<std::string, std::optional<std::string>> saved;
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
    }
  } restore;
  for (const char* name : {"SUDO_UID", "SUDO_USER", "KIVO_SYSTEM_ROOT", "KIVO_CONSOLE_USER", "PKEXEC_UID"}) {
    const char* old = std::getenv(name);
    restore.saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  const std::string out = fx.path("root-front-environment");
  std::string reply;
  EXPECT_EQ(4, HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(installer, {"environment", out},
                                                                                 true, reply, {}, {}));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
  const std::string text = ReadFile(out);
  EXPECT_NE(std::string::npos, text.find("KIVO_SYSTEM_ROOT=" + fx.path("root") + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find("KIVO_CONSOLE_USER=" + nobody->name + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find("KIVO_GATEWAY_PEER_LOG=")) << text;
  EXPECT_EQ(std::string::npos, text.find("SUDO_UID=")) << text;
}

}  // namespace
