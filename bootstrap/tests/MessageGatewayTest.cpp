// The message gateway: envelopes and the dispatcher, the link between two gateways, broken links,
// and starting the peer as a plain or an elevated copy, with real second processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/MessageGateway.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "support/GatewayTestSupport.h"
#include "support/OpenDescriptors.h"

namespace {

using kivo::test::CountOf;
using kivo::test::ReadFile;
using kivo::test::WaitUntil;

struct Delivery {
  int32_t target;
  std::string name;
  std::string data;
};

// What reached the receivers of this process, by target.
class Recorder {
 public:
  void add(Delivery d) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(d));
    changed_.notify_all();
  }
  std::vector<Delivery> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t count(int32_t target, const std::string& name) {
    size_t n = 0;
    for (const Delivery& d : all()) n += d.target == target && d.name == name;
    return n;
  }
  // The first delivery of that name and target, waiting for it.
  bool waitFor(int32_t target, const std::string& name, Delivery* out = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Delivery& d : items_)
        if (d.target == target && d.name == name) {
          if (out != nullptr) *out = d;
          return true;
        }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> items_;
};

Recorder gReceived;  // receivers of the application context's dispatcher
void ToWorkflow(const std::string& name, const std::string& data) { gReceived.add({1, name, data}); }
void ToPage(const std::string& name, const std::string& data) { gReceived.add({0, name, data}); }

int32_t Count(const std::string& xml, const std::string& query) {
  KivoUtils::XMLParser1 parser;
  int32_t count = -1;
  if (parser.initWithXMLString(xml)) parser.getNodeListForXQuery(query, &count);
  return count;
}

std::string Value(const std::string& xml, const std::string& query) {
  KivoUtils::XMLParser1 parser;
  std::string value = "<none>";
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

// ---- Envelopes and the dispatcher ----

std::vector<std::pair<int32_t, std::string>> gDispatched;
void Capture(int32_t target, const std::string& envelope) { gDispatched.emplace_back(target, envelope); }

TEST(MessageGatewayEnvelope, WrapsNameAndDataForTheDispatcher) {
  MessageGateway gateway;
  gDispatched.clear();
  ASSERT_TRUE(gateway.setPipeNameAndCallback("", &Capture));
  const std::string data = "<messageData><path>a<b & \"c\"</path></messageData>";
  gateway.postMessage(2, "quit", "");
  gateway.postMessage(0, "showScreen", data);
  ASSERT_EQ(2u, gDispatched.size());

  const auto& [target, quit] = gDispatched[0];
  EXPECT_EQ(2, target);
  EXPECT_EQ("quit", Value(quit, "/BootStrapMsg/MsgName"));
  EXPECT_EQ("", Value(quit, "/BootStrapMsg/MsgData"));
  EXPECT_EQ(2, Count(quit, "/BootStrapMsg/*"));
  EXPECT_LT(quit.find("<MsgName>"), quit.find("<MsgData"));

  const std::string& screen = gDispatched[1].second;
  EXPECT_EQ(0, gDispatched[1].first);
  EXPECT_EQ(data, Value(screen, "/BootStrapMsg/MsgData")) << "the data comes back unchanged";
  EXPECT_EQ(0, Count(screen, "/BootStrapMsg/MsgData/*")) << "carried as text, not as elements";
}

TEST(MessageGatewayEnvelope, PipeNameIsAGuidUntilANameIsGiven) {
  MessageGateway gateway;
  const std::string guid = gateway.getPipeName();
  ASSERT_EQ(36u, guid.size());
  EXPECT_EQ('-', guid[8]);
  EXPECT_NE(guid, MessageGateway().getPipeName());
  gDispatched.clear();
  EXPECT_TRUE(gateway.setPipeNameAndCallback("", &Capture));
  EXPECT_EQ(guid, gateway.getPipeName());
  gateway.postMessage(1, "x", "");
  EXPECT_EQ(1u, gDispatched.size()) << "the dispatcher is stored with an empty name too";
  EXPECT_TRUE(gateway.setPipeNameAndCallback("OTHER-NAME", &Capture));
  EXPECT_EQ("OTHER-NAME", gateway.getPipeName());
}

TEST(MessageGatewayEnvelope, UnlinkedOrUnconfiguredGatewayFailsQuietly) {
  kivo::test::GatewayFixture fx;
  MessageGateway gateway;
  EXPECT_EQ(-4, gateway.writeToPipe("<BootStrapMsg/>"));
  gateway.postMessage(1, "early", "");  // no dispatcher yet: dropped, not a crash
  EXPECT_NE(std::string::npos, fx.log().find("No dispatcher set; message early dropped"));
  EXPECT_EQ(-3, gateway.closeIPC()) << "no listener to join on a gateway that never linked";
}

TEST(MessageGatewayEnvelope, InactiveGatewayDeliversNothing) {
  kivo::test::GatewayFixture fx;
  MessageGateway gateway;
  gDispatched.clear();
  gateway.setPipeNameAndCallback("", &Capture);
  MessageGateway::readPacket(&gateway);
  EXPECT_TRUE(gDispatched.empty());
  EXPECT_NE(std::string::npos, fx.log().find("Ignoring IPC message as currently not active"));
}

TEST(ApplicationContextDispatcher, DeliversByTarget) {
  kivo::test::GatewayFixture fx;
  MessageGateway gateway;
  fx.context.messageGateway = &gateway;
  gReceived.clear();
  SetGatewayReceivers(&ToWorkflow, &ToPage);
  gateway.setPipeNameAndCallback("", &ApplicationContext::onGatewayMessage);

  gateway.postMessage(1, "fwInstallProgress", "<messageData><p>5 &lt; 6</p></messageData>");
  gateway.postMessage(0, "showInstallFinishScreen", "");
  gateway.postMessage(5, "nobody", "");
  gateway.postMessage(2, "quit", "");  // the pipe is not linked: the write fails quietly
  const auto got = gReceived.all();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].target);
  EXPECT_EQ("fwInstallProgress", got[0].name);
  EXPECT_EQ("<messageData><p>5 &lt; 6</p></messageData>", got[0].data);
  EXPECT_EQ(0, got[1].target);
  EXPECT_EQ("showInstallFinishScreen", got[1].name);

  try {
    ApplicationContext::onGatewayMessage(1, "not xml");
    ADD_FAILURE() << "no exception";
  } catch (const FWBSException& e) {
    EXPECT_EQ(1, e.code);
    EXPECT_EQ("", e.message);
  }
  EXPECT_NE(std::string::npos, fx.log().find("Failed to initialize the XMLParser for xml: 'not xml'"));
  // An envelope that does not parse is logged with the secrets of its message masked.
  EXPECT_THROW(ApplicationContext::onGatewayMessage(
                   1, "<BootStrapMsg><MsgName>signInComplete</MsgName><MsgData>&lt;messageData&gt;&lt;deviceToken&gt;"
                      "dt-5e1&lt;/deviceToken&gt;&lt;/messageData&gt;</MsgData><MsgData><Password>pw-c07"),
               FWBSException);
  EXPECT_EQ(std::string::npos, fx.log().find("dt-5e1")) << fx.log();
  EXPECT_EQ(std::string::npos, fx.log().find("pw-c07")) << fx.log();
  EXPECT_NE(std::string::npos, fx.log().find("&lt;deviceToken&gt;***&lt;/deviceToken&gt;")) << fx.log();
  SetGatewayReceivers(nullptr, nullptr);
  fx.context.messageGateway = nullptr;
}

// ---- Two gateways of one process, linked ----

// The front side uses the application context's dispatcher; the helper side one of its own.
MessageGateway* gHelperSide = nullptr;
Recorder gHelperReceived;
void HelperDispatch(int32_t target, const std::string& envelope) {
  if (target == 2) {
    gHelperSide->writeToPipe(envelope);
  } else {
    gHelperReceived.add({target, Value(envelope, "/BootStrapMsg/MsgName"), Value(envelope, "/BootStrapMsg/MsgData")});
  }
}

class LinkedGateways : public ::testing::Test {
 protected:
  void SetUp() override {
    CommunicationBridge::BridgeTiming timing;
    timing.openRetryDelay = std::chrono::milliseconds(10);
    timing.emptyReadDelay = std::chrono::milliseconds(1);
    CommunicationBridge::SetBridgeTiming(timing);
    // The bridge tries once per 500 ms of the time-out; with the delay above, 1200 tries give the
    // other side 12 s to open its end, however loaded the machine.
    MessageGateway::setIPCTimeout(600000);
    gReceived.clear();
    gHelperReceived.clear();
    SetGatewayReceivers(&ToWorkflow, &ToPage);
    fx.context.messageGateway = &front;
    gHelperSide = &helper;
    front.setPipeNameAndCallback("", &ApplicationContext::onGatewayMessage);
    helper.setPipeNameAndCallback(front.getPipeName(), &HelperDispatch);
    std::thread other([&] { helperLinked = helper.initIPC(false); });
    ASSERT_TRUE(front.initIPC(true));
    other.join();
    ASSERT_TRUE(helperLinked);
  }
  void TearDown() override {
    front.closeIPC();
    helper.closeIPC();
    SetGatewayReceivers(nullptr, nullptr);
    fx.context.messageGateway = nullptr;
    CommunicationBridge::SetBridgeTiming({});
    MessageGateway::setIPCTimeout(MessageGateway::kDefaultIPCTimeoutMs);
  }

  kivo::test::GatewayFixture fx;
  MessageGateway front, helper;
  bool helperLinked = false;
};

TEST_F(LinkedGateways, MessagesTravelBothWays) {
  const std::string data = "<messageData><v>&lt;&amp;&gt;</v></messageData>";
  front.postMessage(2, "installFWProduct", data);
  Delivery got;
  ASSERT_TRUE(gHelperReceived.waitFor(1, "installFWProduct", &got));
  EXPECT_EQ(data, got.data);
  helper.postMessage(2, "fwInstallComplete", "<messageData/>");
  ASSERT_TRUE(gReceived.waitFor(1, "fwInstallComplete", &got));
  EXPECT_EQ("<messageData/>", got.data);
}

// Every text the bridge uses for a broken link, and the one the peer may send, becomes one message
// for this side: never an envelope for the dispatcher, never an exception on the listener thread.
TEST_F(LinkedGateways, BrokenLinkTextsBecomeOneMessage) {
  const char* texts[] = {"Pipe is closed on other end or is invalid", "Terminate channel",
                         "Error in reading data from the pipe", "Error in sending the data to the pipe"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const size_t logBefore = fx.log().size();
    // Two in a row: still one "genericError" per link.
    ASSERT_EQ(0, helper.writeToPipe(text));
    ASSERT_EQ(0, helper.writeToPipe(text));
    ASSERT_EQ(0, front.writeToPipe(text));
    ASSERT_TRUE(gReceived.waitFor(0, "genericError"));
    ASSERT_TRUE(gHelperReceived.waitFor(1, "quit"));
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(fx.log().substr(logBefore), "readPacket: Failed to ReadPacket. Error code: 0") >= 3; }));
    EXPECT_EQ(1u, gReceived.count(0, "genericError"));
    EXPECT_EQ(1u, gHelperReceived.count(1, "quit"));
    EXPECT_EQ(0u, gReceived.count(1, text));
    // The front process's end closing is how a helper copy ends: not an error there. A read or write
    // failure, and any broken link in the front process, is one.
    const bool orderly = std::string(text) == "Pipe is closed on other end or is invalid" ||
                         std::string(text) == "Terminate channel";
    size_t errors = 0, infos = 0;
    std::istringstream lines(fx.log().substr(logBefore));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("readPacket: Failed to ReadPacket") == std::string::npos) continue;
      errors += line.find("[ERROR]") != std::string::npos;
      infos += line.find("[INFO]") != std::string::npos;
    }
    EXPECT_EQ(errors, orderly ? 2u : 3u);
    EXPECT_EQ(infos, orderly ? 1u : 0u);

    // Link again for the next text.
    front.closeIPC();
    helper.closeIPC();
    gReceived.clear();
    gHelperReceived.clear();
    std::string log = fx.log();
    std::thread other([&] { helperLinked = helper.initIPC(false); });
    ASSERT_TRUE(front.initIPC(true));
    other.join();
    ASSERT_TRUE(helperLinked);
  }
}

// A message too long for one packet never reaches the peer, which may be waiting for it: each side
// hears of a broken link at once instead of waiting for an answer that cannot come.
TEST_F(LinkedGateways, AMessageTooLongToSendIsABrokenLink) {
  const std::string big = "<messageData><driver>" + std::string(CommunicationBridge::kMaxPacketLength, 'x') +
                          "</driver></messageData>";
  front.postMessage(2, "installFWProduct", big);
  ASSERT_TRUE(gReceived.waitFor(0, "genericError"));
  EXPECT_TRUE(front.isLinkBroken());
  EXPECT_NE(std::string::npos, fx.log().find("could not be sent to the peer"));
  // The link still carries what fits, such as the quit that ends the peer.
  front.postMessage(2, "quit", "");
  ASSERT_TRUE(gHelperReceived.waitFor(1, "quit"));
  EXPECT_EQ(0u, gHelperReceived.count(1, "installFWProduct"));

  helper.postMessage(2, "fwInstallComplete", big);
  ASSERT_TRUE(WaitUntil([&] { return gHelperReceived.count(1, "quit") == 2; }));
  EXPECT_EQ(0u, gReceived.count(1, "fwInstallComplete"));
  EXPECT_EQ(1u, gReceived.count(0, "genericError"));
}

TEST_F(LinkedGateways, MalformedEnvelopeFromThePeerIsDroppedOnTheListener) {
  ASSERT_EQ(0, helper.writeToPipe("this is not an envelope"));
  helper.postMessage(2, "afterwards", "");
  ASSERT_TRUE(gReceived.waitFor(1, "afterwards"));
  EXPECT_NE(std::string::npos, fx.log().find("readPacket: message from the peer could not be delivered"));
  EXPECT_EQ(0u, gReceived.count(0, "genericError"));
}

TEST_F(LinkedGateways, PeerClosingIsAGenericErrorAndLaterWritesFail) {
  helper.postMessage(2, "hello", "");
  ASSERT_TRUE(gReceived.waitFor(1, "hello"));
  helper.closeIPC();
  ASSERT_TRUE(gReceived.waitFor(0, "genericError"));
  EXPECT_TRUE(front.isActive()) << "a broken link leaves the gateway active";
  EXPECT_TRUE(WaitUntil([&] { return front.writeToPipe("<BootStrapMsg/>") == -4; }));
  // Closing this side afterwards produces nothing more.
  front.closeIPC();
  EXPECT_EQ(1u, gReceived.count(0, "genericError"));
  EXPECT_EQ(0u, gHelperReceived.count(1, "quit")) << "the closing side does not hear its own close";
}

// The thread that starts a thread can be made to wait just after starting it, so that a test sees
// what the new thread does before its starter goes on.
std::mutex gAfterThreadStartMutex;
std::function<void()> gAfterThreadStart;
std::thread::id gAfterThreadStartBy;

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int rc = real(thread, attr, start, arg);
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lock(gAfterThreadStartMutex);
    if (gAfterThreadStartBy == std::this_thread::get_id()) after = gAfterThreadStart;
  }
  if (rc == 0 && after) after();
  return rc;
}

namespace {

// A packet the peer wrote before this side's link was set up (here: already in the pipe when the
// helper side links) reaches the dispatcher, even when the listener hands it over before the
// set-up has returned.
TEST(GatewayLinkSetUp, APacketThatArrivesDuringTheSetUpIsDelivered) {
  kivo::test::GatewayFixture fx;
  gHelperReceived.clear();
  MessageGateway helper;
  gHelperSide = &helper;
  const std::string pipe = "5A6B7C8D-0000-4000-8000-" + std::to_string(200000000000 + ::getpid());
  helper.setPipeNameAndCallback(pipe, &HelperDispatch);
  const std::string toHelper = "/tmp/" + pipe + "_OUT", fromHelper = "/tmp/" + pipe + "_IN";
  ASSERT_EQ(0, ::mkfifo(toHelper.c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(fromHelper.c_str(), 0600));
  // This test is the front side: it holds both pipes open and has written one message.
  const int out = ::open(toHelper.c_str(), O_RDWR | O_CLOEXEC);
  const int in = ::open(fromHelper.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  const std::string envelope = "<BootStrapMsg><MsgName>early</MsgName><MsgData/></BootStrapMsg>";
  const int32_t header[3] = {CommunicationBridge::kPacketTypeMessage, CommunicationBridge::kPacketTag,
                             static_cast<int32_t>(envelope.size() + 1)};
  ASSERT_EQ(static_cast<ssize_t>(sizeof header), ::write(out, header, sizeof header));
  ASSERT_EQ(static_cast<ssize_t>(envelope.size() + 1), ::write(out, envelope.c_str(), envelope.size() + 1));

  {
    // The set-up waits, just after it started the listener, until the listener has handed the
    // packet over (to the dispatcher, or into the queue while the gateway was not active).
    std::lock_guard<std::mutex> lock(gAfterThreadStartMutex);
    gAfterThreadStartBy = std::this_thread::get_id();
    gAfterThreadStart = [&] {
      WaitUntil([&] {
        return gHelperReceived.count(1, "early") == 1 ||
               fx.log().find("Ignoring IPC message as currently not active") != std::string::npos;
      }, std::chrono::seconds(5));
    };
  }
  const bool linked = helper.initIPC(false);
  {
    std::lock_guard<std::mutex> lock(gAfterThreadStartMutex);
    gAfterThreadStart = nullptr;
    gAfterThreadStartBy = std::thread::id();
  }
  ASSERT_TRUE(linked);
  EXPECT_TRUE(WaitUntil([&] { return gHelperReceived.count(1, "early") == 1; }, std::chrono::seconds(5)))
      << fx.log();
  helper.closeIPC();
  gHelperSide = nullptr;
  ::close(out);
  ::close(in);
  ::unlink(toHelper.c_str());
  ::unlink(fromHelper.c_str());
}

// ---- Real second processes ----

class GatewayProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    CommunicationBridge::BridgeTiming timing;
    timing.openRetryDelay = std::chrono::milliseconds(20);
    CommunicationBridge::SetBridgeTiming(timing);
    // The bridge tries once per 500 ms of the time-out; with the delay above, 1200 tries give a
    // started peer 24 s to open its end (it may first be copied and verified), however loaded the
    // machine.
    MessageGateway::setIPCTimeout(600000);
    gReceived.clear();
    SetGatewayReceivers(&ToWorkflow, &ToPage);
    fx.context.messageGateway = &gateway;
    gateway.setPipeNameAndCallback("", &ApplicationContext::onGatewayMessage);
    bundle = fx.path("apps/GatewayTestPeer.app");
    kivo::test::CopySignedBundle(bundle);
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    peerLog = fx.path("peer.log");
    ::setenv("KIVO_GATEWAY_PEER_LOG", peerLog.c_str(), 1);
  }
  void TearDown() override {
    gateway.closeIPC();
    // Only real process ids: kill() with 0 or -1 would reach the whole process group or every process.
    for (pid_t pid : pids)
      if (pid > 0) ::kill(pid, SIGKILL);
    kivo::test::KillInstallersWithEnvironment("KIVO_GATEWAY_PEER_LOG=" + peerLog);
    ::unsetenv("KIVO_GATEWAY_PEER_LOG");
    kivo::platform::SetExecutablePathOverride("");
    SetGatewayReceivers(nullptr, nullptr);
    fx.context.messageGateway = nullptr;
    CommunicationBridge::SetBridgeTiming({});
  }

  // Pings the peer (of `to`, the fixture's gateway when not given); its answer carries its pid
  // (remembered for clean-up), euid and arguments.
  Delivery ping() { return ping(gateway); }
  Delivery ping(MessageGateway& to) {
    gReceived.clear();
    const std::string data = "<messageData><q>a &lt; b</q></messageData>";
    to.postMessage(2, "ping", data);
    Delivery pong;
    EXPECT_TRUE(gReceived.waitFor(1, "pong", &pong)) << "peer log:\n"
                                                     << ReadFile(peerLog) << "\ninstaller log:\n"
                                                     << fx.log();
    EXPECT_EQ(data, Value(pong.data, "/messageData/echo"));
    const pid_t pid = std::atoi(Value(pong.data, "/messageData/pid").c_str());
    if (pid > 0) pids.push_back(pid);
    return pong;
  }
  bool peerLogHas(const std::string& text) {
    return WaitUntil([&] { return ReadFile(peerLog).find(text) != std::string::npos; });
  }

  kivo::test::GatewayFixture fx;
  MessageGateway gateway;
  std::string bundle, peerLog;
  std::vector<pid_t> pids;
};

TEST_F(GatewayProcesses, PlainCopyAnswersAndItsDeathIsOneGenericError) {
  ASSERT_TRUE(gateway.launchSelf(false, "", "", false));
  ASSERT_TRUE(gateway.initIPC(true));
  const Delivery pong = ping();
  EXPECT_EQ("--pipename=" + gateway.getPipeName(), Value(pong.data, "/messageData/args"));
  EXPECT_EQ(std::to_string(::geteuid()), Value(pong.data, "/messageData/euid"));

  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(0, ::kill(pids.back(), SIGKILL));
  ASSERT_TRUE(gReceived.waitFor(0, "genericError"));
  EXPECT_TRUE(WaitUntil([&] { return gateway.writeToPipe("<BootStrapMsg/>") == -4; }));
  EXPECT_EQ(1u, gReceived.count(0, "genericError"));
  EXPECT_NE(std::string::npos, fx.log().find("readPacket: Failed to ReadPacket. Error code: 0"));
}

// The copy's command line shows the pipe's name to every user: both FIFOs are the front's, private,
// before the copy starts, whoever links first (here the copy looks before the front links).
TEST_F(GatewayProcesses, ThePipesExistBeforeTheCopyThatLearnsTheirNameStarts) {
  ASSERT_TRUE(gateway.launchSelf(false, "", "", false));
  ASSERT_TRUE(peerLogHas(" pipes "));
  // Made by root on behalf of a console user, they are that user's.
  uid_t owner = ::geteuid();
  if (const auto console = kivo::platform::GetConsoleUser(); owner == 0 && console && console->uid != 0) owner = console->uid;
  const std::string mine = "fifo:600:" + std::to_string(owner);
  EXPECT_NE(std::string::npos, ReadFile(peerLog).find(" pipes " + mine + " " + mine + "\n")) << ReadFile(peerLog);
  ASSERT_TRUE(gateway.initIPC(true));
  ping();
  EXPECT_EQ(0, gateway.closeIPC());
  struct stat st {};
  EXPECT_NE(0, ::lstat(("/tmp/" + gateway.getPipeName() + "_IN").c_str(), &st));
  EXPECT_NE(0, ::lstat(("/tmp/" + gateway.getPipeName() + "_OUT").c_str(), &st));
}

// A copy that could not be started leaves no FIFO behind; one that never links neither, once the
// link has given up on it.
TEST_F(GatewayProcesses, PipesMadeForACopyThatNeverLinksAreRemoved) {
  struct stat st {};
  kivo::platform::SetExecutablePathOverride(fx.path("nowhere/Gone.app/Contents/MacOS/Install"));
  EXPECT_FALSE(gateway.launchSelf(false, "", "", false));
  const std::string in = "/tmp/" + gateway.getPipeName() + "_IN", out = "/tmp/" + gateway.getPipeName() + "_OUT";
  EXPECT_NE(0, ::lstat(in.c_str(), &st));
  EXPECT_NE(0, ::lstat(out.c_str(), &st));

  ASSERT_TRUE(gateway.createPipes());
  EXPECT_EQ(0, ::lstat(in.c_str(), &st));
  MessageGateway::setIPCTimeout(1000);  // two tries
  EXPECT_FALSE(gateway.initIPC(true));
  EXPECT_NE(0, ::lstat(in.c_str(), &st));
  EXPECT_NE(0, ::lstat(out.c_str(), &st));
}

TEST_F(GatewayProcesses, BoxFolderCopyGetsItsThreeOptionsInOrderAndQuits) {
  std::string box;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(35, box));
  KivoUtils::FileUtils::AppendPath(box, "FWBox");
  KivoUtils::FileUtils::AppendPath(box, "Set-up.exe");
  kivo::test::CopySignedBundle(box);
  const std::string newPipe = "5A6B7C8D-0000-4000-8000-" + std::to_string(100000000000 + ::getpid());
  gateway.setPipeNameAndCallback(newPipe, &ApplicationContext::onGatewayMessage);

  ASSERT_TRUE(gateway.launchSelf(true, "/Volumes/Source Folder", newPipe, true));
  ASSERT_TRUE(gateway.initIPC(true));
  const Delivery pong = ping();
  EXPECT_EQ("--pipename=" + newPipe + "|--edtWorkFlow=1|--sourceFolder=/Volumes/Source Folder",
            Value(pong.data, "/messageData/args"));
  const std::string pid = Value(pong.data, "/messageData/pid");
  gateway.postMessage(2, "quit", "");
  EXPECT_TRUE(peerLogHas("helper " + pid + " quit"));
}

// The box copy links with the front through a pipe named by the front, which the helper makes before
// the start: when the copy ends without linking, the helper removes that pair (no one else would).
TEST_F(GatewayProcesses, PipesMadeForABoxCopyThatEndsWithoutLinkingAreRemoved) {
  std::string box;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(35, box));
  KivoUtils::FileUtils::AppendPath(box, "FWBox");
  KivoUtils::FileUtils::AppendPath(box, "Set-up.exe");
  kivo::test::CopySignedBundle(box);
  const std::string frontsPipe = "5A6B7C8D-0000-4000-8000-" + std::to_string(200000000000 + ::getpid());
  const std::string in = "/tmp/" + frontsPipe + "_IN", out = "/tmp/" + frontsPipe + "_OUT";
  struct stat st {};

  // A copy that opens the pipe keeps it, and the watch ends then (the end of the gateway that started
  // it does not wait for the time-out): here the stand-in installer links with a front of the test.
  CommunicationBridge::CommBridgeImpl front;
  std::optional<MessageGateway> helper;
  helper.emplace();
  ASSERT_TRUE(helper->launchSelf(true, "", frontsPipe, false));
  ASSERT_EQ(0, front.initCommBridge(1, frontsPipe, true, 600000, nullptr, nullptr));
  ASSERT_TRUE(peerLogHas(" linked"));
  const auto linked = std::chrono::steady_clock::now();
  helper.reset();  // the helper ends while the link is up
  EXPECT_LT(std::chrono::steady_clock::now() - linked, std::chrono::seconds(60));
  EXPECT_EQ(0, ::lstat(in.c_str(), &st)) << "the linked pair stays";
  front.closeBridge();

  // An installer that ends at once, before it opens any pipe.
  const std::string installer = box + "/Contents/MacOS/Install";
  ::unlink(installer.c_str());
  std::filesystem::copy_file("/usr/bin/false", installer);
  ASSERT_EQ(0, ::chmod(installer.c_str(), 0755));
  ASSERT_TRUE(gateway.launchSelf(true, "", frontsPipe, false));
  EXPECT_TRUE(WaitUntil([&] { return ::lstat(in.c_str(), &st) != 0 && ::lstat(out.c_str(), &st) != 0; }))
      << "left at " << in;
  ::unlink(in.c_str());
  ::unlink(out.c_str());
}

// The installer in the box folder is another program, started with the helper's rights: only when
// nobody but root (or this process's user) can have placed or changed it.
TEST_F(GatewayProcesses, BoxFolderInstallerOthersCouldChangeIsNotStarted) {
  std::string box;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(35, box));
  KivoUtils::FileUtils::AppendPath(box, "FWBox");
  const std::string folder = box;
  KivoUtils::FileUtils::AppendPath(box, "Set-up.exe");
  kivo::test::CopySignedBundle(box);
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
  EXPECT_FALSE(gateway.launchSelf(true, "", "", false));
  EXPECT_NE(std::string::npos, fx.log().find("Failed to launch self from path " + box + "/Contents/MacOS/Install"));
  EXPECT_EQ(std::string::npos, ReadFile(peerLog).find("started"));
}

TEST_F(GatewayProcesses, MissingInstallerIsReported) {
  kivo::platform::SetExecutablePathOverride(fx.path("nowhere/Gone.app/Contents/MacOS/Install"));
  EXPECT_FALSE(gateway.launchSelf(false, "", "", false));
  EXPECT_NE(std::string::npos,
            fx.log().find("Failed to launch self from path " + fx.path("nowhere/Gone.app/Contents/MacOS/Install")));
}

// The front process dies: its helper copy hears "quit" from its own gateway and ends.
TEST_F(GatewayProcesses, HelperQuitsWhenTheFrontDies) {
  const std::string program = bundle + "/Contents/MacOS/Install";
  pid_t front = ::fork();
  if (front == 0) {
    ::execl(program.c_str(), program.c_str(), "front", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(front, 0);
  pids.push_back(front);
  ASSERT_TRUE(peerLogHas("front " + std::to_string(front) + " received pong"));
  ::kill(front, SIGKILL);
  int status = 0;
  ::waitpid(front, &status, 0);
  // The helper's own last line ("helper <pid> quit"), not the "received quit ..." before it: the
  // helper has then written all it writes in this folder.
  ASSERT_TRUE(peerLogHas(" quit\n"));
  const std::string log = ReadFile(peerLog);
  EXPECT_NE(std::string::npos, log.find(" received quit ")) << log;
}

// Elevated: through the helper tool (which checks the bundle's signature and copies the library
// into "resources" beside it), with a stand-in elevation command that runs the tool as it is.
TEST_F(GatewayProcesses, ElevatedCopyStartedByTheHelperTool) {
  fx.useElevator("exec \"$@\"\n");
  fx.useTool(kivo::test::TestHelperTool());
  std::filesystem::create_directories(fx.path("src/resources"));
  std::ofstream(fx.path("src/resources/ZubroPIM.dylib")) << "pim";

  ASSERT_TRUE(gateway.launchSelfElevated(fx.path("src")));
  ASSERT_TRUE(gateway.initIPC(true));
  const Delivery pong = ping();
  EXPECT_EQ("--pipename=" + gateway.getPipeName(), Value(pong.data, "/messageData/args"));
  EXPECT_EQ("pim", ReadFile(fx.path("apps/resources/ZubroPIM.dylib")));
  const std::string log = fx.log();
  EXPECT_NE(std::string::npos, log.find("Launch process was successful with retCode 0"));
  EXPECT_NE(std::string::npos, log.find("source " + fx.path("src/resources/ZubroPIM.dylib")));
  EXPECT_NE(std::string::npos, log.find("destination resources"));
  EXPECT_EQ(std::string::npos, log.find("In elevateAndLaunchProcessFallback now"));

  gateway.postMessage(2, "quit", "");
  EXPECT_TRUE(peerLogHas("helper " + Value(pong.data, "/messageData/pid") + " quit"));
}

TEST_F(GatewayProcesses, ElevatedCopyAsRootNeedsNoElevationCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kivo::platform::SetElevationSettings({fx.path("no-such-command"), false});
  fx.useTool(kivo::test::TestHelperTool());
  ASSERT_TRUE(gateway.launchSelfElevated(""));
  ASSERT_TRUE(gateway.initIPC(true));
  const Delivery pong = ping();
  EXPECT_EQ("0", Value(pong.data, "/messageData/euid"));
  EXPECT_FALSE(std::filesystem::exists(fx.path("apps/resources")));
}

// The tool is missing (or cannot start): a process running as root starts instead a private copy of
// its bundle that it made and verified as the tool does, from a folder of root's under /tmp, never
// the bundle where it lies; the copy's folder goes when the copy ends. A bundle that does not verify
// does not start at all. Cases of the elevation command: without one (root), and through a scripted
// one, which is given the copy's path.
TEST_F(GatewayProcesses, WithoutTheToolRootStartsOnlyAVerifiedPrivateCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  fx.useTool(fx.path("no-such-tool"));
  // The installer's own signature check trusts the build's key, as the installed tool does.
  ASSERT_EQ(0, kivo::test::SignWithBuildKey(bundle));
  struct Case {
    const char* name;
    bool throughCommand;
  };
  for (const Case c : {Case{"root itself", false}, Case{"a scripted elevation command", true}}) {
    SCOPED_TRACE(c.name);
    ::unlink(fx.path("elevations").c_str());
    if (c.throughCommand) {
      fx.useElevator("exec \"$@\"\n");
      kivo::platform::PlatformProfile old;
      old.osVersion = "10.7.5";  // the tool's run for the authorisation happens; its bless fails
      kivo::platform::SetPlatformProfile(old);
      fx.useTool(fx.fakeTool("echo '<output><result>Success</result><retCode>0</retCode></output>'\n"));
    } else {
      kivo::platform::SetElevationSettings({fx.path("no-such-command"), false});
    }
    const size_t before = fx.log().size();
    MessageGateway elevated;
    elevated.setPipeNameAndCallback("", &ApplicationContext::onGatewayMessage);
    fx.context.messageGateway = &elevated;
    ASSERT_TRUE(elevated.launchSelfElevated(""));
    ASSERT_TRUE(elevated.initIPC(true));
    const Delivery pong = ping(elevated);
    const pid_t peer = std::atoi(Value(pong.data, "/messageData/pid").c_str());
    ASSERT_GT(peer, 0);
    EXPECT_EQ("0", Value(pong.data, "/messageData/euid"));
    EXPECT_EQ("--pipename=" + elevated.getPipeName(), Value(pong.data, "/messageData/args"));
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(peer) + "/exe").string();
    EXPECT_EQ(0u, exe.rfind("/tmp/kivo-helper-", 0)) << exe;
    const std::string log = fx.log().substr(before);
    EXPECT_NE(std::string::npos, log.find("Failed to bless helper tool.")) << log;
    EXPECT_NE(std::string::npos, log.find("AuthorizationExecuteWithPrivileges succeeded.")) << log;
    if (c.throughCommand) {
      // The tool's run for the authorisation, then the copy: the command never saw the bundle itself.
      const std::string lines = ReadFile(fx.path("elevations"));
      EXPECT_NE(std::string::npos, lines.find(exe + " --pipename=")) << lines;
      EXPECT_EQ(std::string::npos, lines.find(bundle)) << lines;
    }
    elevated.postMessage(2, "quit", "");
    const std::string copyFolder = exe.substr(0, exe.find('/', std::string("/tmp/").size()));
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(copyFolder); })) << copyFolder;
    elevated.closeIPC();
    fx.context.messageGateway = &gateway;
  }
}

// An elevated copy gets its standard streams and nothing else of the process that asked for it, not
// even what that process holds without close-on-exec; what waits for the copy (the keeper of the
// private copy, forked from the tool or, without the tool, from the asking process itself) holds
// nothing but its standard streams either.
TEST_F(GatewayProcesses, AnElevatedCopyAndWhatWaitsForItHoldNoOpenFileOfTheFront) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kivo::platform::SetElevationSettings({fx.path("no-such-command"), false});
  const kivo::test::LeakedPipe leaked;
  ASSERT_TRUE(leaked.ok());
  for (const bool tool : {true, false}) {
    SCOPED_TRACE(tool ? "through the helper tool" : "without the tool");
    fx.useTool(tool ? kivo::test::TestHelperTool() : fx.path("no-such-tool"));
    // Without the tool, the installer's own signature check trusts the build's key, as the
    // installed tool does.
    if (!tool) {
      ASSERT_EQ(0, kivo::test::SignWithBuildKey(bundle));
    }
    MessageGateway elevated;
    elevated.setPipeNameAndCallback("", &ApplicationContext::onGatewayMessage);
    fx.context.messageGateway = &elevated;
    ASSERT_TRUE(elevated.launchSelfElevated(""));
    ASSERT_TRUE(elevated.initIPC(true));
    const Delivery pong = ping(elevated);
    const pid_t peer = std::atoi(Value(pong.data, "/messageData/pid").c_str());
    ASSERT_GT(peer, 0);
    const std::string stat = ReadFile("/proc/" + std::to_string(peer) + "/stat");
    const pid_t keeper = std::atoi(stat.substr(stat.rfind(')') + 4).c_str());  // ") S <parent>"
    ASSERT_GT(keeper, 1) << stat;
    // What the copy was started with, as it reported first thing; what the keeper holds now.
    EXPECT_TRUE(peerLogHas("helper " + std::to_string(peer) + " descriptors 0 1 2\n")) << ReadFile(peerLog);
    const std::map<int, std::string> kept = kivo::test::DescriptorsOf(keeper);
    EXPECT_EQ(kivo::test::DescriptorNumbers(keeper), kivo::test::StandardStreamsAnd())
        << (kept.count(3) != 0 ? "its 3: " + kept.at(3) : std::string()) << ", our leaked pipe: " << leaked.name();
    EXPECT_EQ(kivo::test::SharedOpenFiles(peer, ::getpid()), std::vector<std::string>{});
    EXPECT_EQ(kivo::test::SharedOpenFiles(keeper, ::getpid()), std::vector<std::string>{});
    elevated.postMessage(2, "quit", "");
    EXPECT_TRUE(peerLogHas("helper " + std::to_string(peer) + " quit"));
    elevated.closeIPC();
    fx.context.messageGateway = &gateway;
  }
}

TEST_F(GatewayProcesses, WithoutTheToolABundleThatDoesNotVerifyIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kivo::platform::SetElevationSettings({fx.path("no-such-command"), false});
  fx.useTool(fx.path("no-such-tool"));
  // Signed with the tests' key, which the installer's own check does not trust.
  EXPECT_FALSE(gateway.launchSelfElevated(""));
  const std::string log = fx.log();
  EXPECT_NE(std::string::npos, log.find("In elevateAndLaunchProcessFallback now"));
  EXPECT_NE(std::string::npos,
            log.find("The private copy of the installer was not started: the installer's code signature is not "
                     "valid (4)"))
      << log;
  EXPECT_EQ(std::string::npos, ReadFile(peerLog).find("started"));
}

// ---- What launchSelfElevated makes of the tool's answers ----

class ElevatedLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::platform::SetExecutablePathOverride(fx.path("apps/Kivo.app/Contents/MacOS/Install"));
    gateway.setPipeNameAndCallback("", &Capture);
  }
  void TearDown() override { kivo::platform::SetExecutablePathOverride(""); }

  // The elevation command runs the tool; a start of the installer itself (the fallback) is only
  // recorded.
  void answer(const std::string& toolBody) {
    const std::string tool = fx.fakeTool(toolBody);
    fx.useTool(tool);
    fx.useElevator("case \"$1\" in '" + tool + "') exec \"$@\";; esac\nexit 0\n");
  }
  std::vector<std::string> elevations() {
    std::vector<std::string> lines;
    std::ifstream in(fx.path("elevations"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  kivo::test::GatewayFixture fx;
  MessageGateway gateway;
};

// Only a tool that could not be started or reached leaves the start to the fallback. A tool that
// answered has decided: what it did not start (a refusal, an answer out of form) is not started
// another way.
TEST_F(ElevatedLaunch, ToolAnswerDecidesAboutTheFallback) {
  struct Case {
    const char* name;
    std::string reply;  // empty: the tool ends without one
    bool started;
    bool fallback;
    std::string logLine;
  };
  // The client counts only "Success" as success; the gateway then reads the result in any case.
  const Case cases[] = {
      {"success with retCode", "<output><result>Success</result><retCode>0</retCode></output>", true, false,
       "Launch process was successful with retCode 0"},
      {"result in lower case", "<output><result>success</result><retCode>0</retCode></output>", false, false,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"success without retCode", "<output><result>Success</result></output>", false, false,
       "Invalid XML returned from NBHelperTool."},
      {"a refusal (the signature)", "<output><result>Fail</result><errCode>4</errCode></output>", false, false,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"no reply", "", false, true, "Failure returned by launchElevatedProcessViaHelperTool. Status: 1"},
  };
  const std::string installer = fx.path("apps/Kivo.app/Contents/MacOS/Install");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fx.path("elevations").c_str());
    const size_t before = fx.log().size();
    answer(c.reply.empty() ? "exit 0\n" : "echo '" + c.reply + "'\n");
    EXPECT_EQ(c.started, gateway.launchSelfElevated(""));
    const std::string log = fx.log().substr(before);
    EXPECT_NE(std::string::npos, log.find(c.logLine)) << log;
    EXPECT_EQ(c.fallback, log.find("In elevateAndLaunchProcessFallback now") != std::string::npos) << log;
    if (!c.started && !c.fallback) {
      EXPECT_NE(std::string::npos, log.find("The helper tool did not start the installer; no other way is tried."));
    }
    if (c.fallback) {
      // There is no bundle here to copy and verify: nothing runs.
      EXPECT_EQ(std::string::npos, log.find("AuthorizationExecuteWithPrivileges succeeded.")) << log;
      EXPECT_NE(std::string::npos, log.find("AuthorizationExecuteWithPrivileges failed with status: -60031")) << log;
    }
    // Only the tool was ever started with administrator rights, never the requester's installer.
    const auto lines = elevations();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string::npos, lines[0].find(installer));
    // No source folder: no dependencies in the request.
    EXPECT_EQ(std::string::npos, ReadFile(fx.path("action.xml")).find("dependencies"));
    EXPECT_EQ("--pipename=" + gateway.getPipeName(),
              Value(ReadFile(fx.path("action.xml")), "/action/actionArgs/cmdArgs/cmdArg"));
    EXPECT_EQ(installer, Value(ReadFile(fx.path("action.xml")), "/action/actionArgs/processPath"));
  }
}

// A name that was on a command line is known to every user, who may put a node at its paths once
// its pipe is gone: every start of a peer draws a new name, so a later start never depends on one
// shown before (here someone planted a FIFO at the first name's path after that pipe was closed).
TEST_F(ElevatedLaunch, EveryStartUsesANewPipeName) {
  answer("echo '<output><result>Success</result><retCode>0</retCode></output>'\n");
  const auto shownName = [&] {
    const std::string arg = Value(ReadFile(fx.path("action.xml")), "/action/actionArgs/cmdArgs/cmdArg");
    return arg.rfind("--pipename=", 0) == 0 ? arg.substr(11) : std::string();
  };
  const std::string before = gateway.getPipeName();
  ASSERT_TRUE(gateway.launchSelfElevated(""));
  const std::string first = shownName();
  EXPECT_EQ(first, gateway.getPipeName());
  EXPECT_NE(first, before);

  gateway.discardPipes();  // the first pipe is gone (as after its link was closed)
  const std::string planted = "/tmp/" + first + "_IN";
  ASSERT_EQ(0, ::mkfifo(planted.c_str(), 0600));
  EXPECT_TRUE(gateway.launchSelfElevated(""));
  const std::string second = shownName();
  EXPECT_EQ(second, gateway.getPipeName());
  EXPECT_NE(second, first);
  struct stat st {};
  EXPECT_EQ(0, ::lstat(("/tmp/" + second + "_IN").c_str(), &st)) << "the new pair is made";
  EXPECT_EQ(0, ::lstat(planted.c_str(), &st)) << "the planted node is left as it is";
  ::unlink(planted.c_str());
  gateway.discardPipes();
  EXPECT_NE(0, ::lstat(("/tmp/" + second + "_IN").c_str(), &st));
}

TEST_F(ElevatedLaunch, RefusedAuthorisationStartsNothing) {
  struct Case {
    const char* elevator;
    std::string logLine;
  };
  const Case cases[] = {
      {"exit 126\n", "Authorization cancelled by user"},
      {"exit 127\n", "Unable to create authorization (-60005)"},
  };
  fx.useTool(fx.fakeTool("echo '<output><result>Success</result><retCode>0</retCode></output>'\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    ::unlink(fx.path("elevations").c_str());
    fx.useElevator(c.elevator);
    EXPECT_FALSE(gateway.launchSelfElevated("/src"));
    EXPECT_NE(std::string::npos, fx.log().find(c.logLine));
    EXPECT_EQ(1u, elevations().size()) << "no fallback";
  }
  EXPECT_FALSE(std::filesystem::exists(fx.path("tool-runs")));
  EXPECT_EQ(std::string::npos, fx.log().find("In elevateAndLaunchProcessFallback now"));
}

TEST_F(ElevatedLaunch, BlessFailureGoesToTheFallback) {
  answer("echo '<output><result>Success</result><retCode>0</retCode></output>'\n");
  kivo::platform::PlatformProfile old;
  old.osVersion = "10.7.5";  // the tool cannot be blessed here
  kivo::platform::SetPlatformProfile(old);
  // The fallback runs only a private copy that root made and verified; there is no bundle here.
  EXPECT_FALSE(gateway.launchSelfElevated(""));
  const std::string log = fx.log();
  EXPECT_NE(std::string::npos, log.find("Failed to bless helper tool."));
  EXPECT_NE(std::string::npos, log.find("In elevateAndLaunchProcessFallback now"));
  EXPECT_NE(std::string::npos, log.find("AuthorizationExecuteWithPrivileges failed with status: -60031"));
  EXPECT_EQ(std::string::npos, log.find("Method Entry: launchProcessViaHelperTool"));
  EXPECT_EQ(1u, elevations().size()) << "only the tool's run for the authorisation";
}

}  // namespace
