#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "ipc/IpcTestSupport.h"
#include "platform/ConsoleUser.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"

using namespace CommunicationBridge;
using kivo::test::Peer;
using kivo::test::UniqueName;
using namespace std::chrono_literals;

namespace {

const std::string kClosedText = kErrorPipeClosed;

// The bridge tries to open its write end once per 500 ms of its time-out; with the fast delay of
// BridgeTest (20 ms) this time-out gives the other side 1200 tries, 24 s, however loaded the machine.
constexpr unsigned kLinkTimeoutMs = 600000;

// Collects the packets of one bridge the way its owner does: CBReadPacket from the callback.
struct Receiver {
  CommBridgeImpl* bridge = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<CBPacket> packets;
  int calls = 0;

  static void OnPacket(void* self) {
    auto* r = static_cast<Receiver*>(self);
    CBPacket packet;
    int rc = r->bridge->CBReadPacket(packet);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->calls;
    if (rc == 0) r->packets.push_back(packet);
    r->arrived.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds within = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, within, [&] { return packets.size() >= count; });
  }
  CBPacket at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < packets.size() ? packets[i] : CBPacket{};
  }
};

CBPacket Message(const std::string& text, int32_t type = kPacketTypeMessage) {
  return CBPacket{type, kPacketTag, static_cast<int32_t>(text.size() + 1), text};
}

std::string RawHeader(int32_t type, int32_t tag, int32_t length) {
  int32_t words[3] = {type, tag, length};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

std::string RawPacket(int32_t type, int32_t tag, const std::string& payload) {
  return RawHeader(type, tag, static_cast<int32_t>(payload.size())) + payload;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Reads exactly n bytes from a non-blocking descriptor, waiting as needed; "" on end of file.
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return out;
    char buf[65536];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r == 0) return out;
    if (r > 0) out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = UniqueName("kivo-bridge-");
    outPath = "/tmp/" + name + "_OUT";
    inPath = "/tmp/" + name + "_IN";
    BridgeTiming fast;
    fast.openRetryDelay = 20ms;
    fast.emptyReadDelay = 1ms;
    fast.writeRetryDelay = 1ms;
    SetBridgeTiming(fast);
  }
  void TearDown() override {
    SetBridgeTiming(BridgeTiming{});
    for (int fd : {rawReader, rawWriter}) {
      if (fd != -1) close(fd);
    }
    unlink(outPath.c_str());
    unlink(inPath.c_str());
  }

  // Links `bridge` (context 1: writes _OUT, reads _IN) with raw descriptors of the test standing in
  // for the peer: rawReader reads what the bridge writes, rawWriter feeds the bridge's listener.
  void LinkWithRawPeer(CommBridgeImpl& bridge, Receiver& receiver, bool openWriter = true) {
    ASSERT_EQ(mkfifo(outPath.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(inPath.c_str(), 0600), 0);
    rawReader = open(outPath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(rawReader, -1);
    receiver.bridge = &bridge;
    ASSERT_EQ(bridge.initCommBridge(1, name, false, 0, Receiver::OnPacket, &receiver), 0);
    if (openWriter) {
      rawWriter = open(inPath.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_NE(rawWriter, -1);
    }
  }

  // Waits until the side that started first has made both FIFOs; the bound only guards against a hang.
  bool FirstSideStarted() const {
    return kivo::test::Eventually([this] {
      struct stat st{};
      return lstat(outPath.c_str(), &st) == 0 && lstat(inPath.c_str(), &st) == 0;
    });
  }

  void RawWrite(const std::string& bytes) {
    ASSERT_EQ(write(rawWriter, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string name, outPath, inPath;
  int rawReader = -1, rawWriter = -1;
  kivo::test::Sandbox sandbox;
};

}  // namespace

// ---- Arguments and paths ----

TEST_F(BridgeTest, InvalidArgumentsAndAPeerThatNeverComes) {
  struct Case {
    int context;
    std::string name;
    bool wait;
    unsigned timeout;
    int expected;
  } cases[] = {
      {1, "", true, 1000, -7},
      {0, name, true, 1000, -7},
      {5, name, true, 1000, -7},
      {1, "../" + name, true, 1000, -7},
      {3, name + "/x", true, 1000, -7},
      {1, name, true, 400, 4},  // a time-out under 500 ms makes no attempt
      {3, name, false, 0, 4},   // one attempt, nobody reads
  };
  for (const Case& c : cases) {
    CommBridgeImpl bridge;
    EXPECT_EQ(bridge.initCommBridge(c.context, c.name, c.wait, c.timeout, nullptr, nullptr), c.expected)
        << "context " << c.context << " name '" << c.name << "'";
    EXPECT_FALSE(bridge.isInitialised());
    EXPECT_EQ(bridge.closeBridge(), -3) << "never linked";
  }
  struct stat st{};
  EXPECT_NE(lstat(outPath.c_str(), &st), 0) << "a failed link leaves no FIFO behind";
  EXPECT_NE(lstat(inPath.c_str(), &st), 0);
}

TEST_F(BridgeTest, UnsafeExistingPathsAreRefused) {
  const std::string target = sandbox.base() + "/target";
  const std::string fifo = sandbox.base() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"second hard link", [&](const std::string& p) { ASSERT_EQ(link(fifo.c_str(), p.c_str()), 0); }},
      {"regular file", [&](const std::string& p) { ASSERT_EQ(close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)), 0); }},
      {"FIFO open to others", [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       }},
  };
  for (const Case& c : cases) {
    for (const std::string* path : {&outPath, &inPath}) {
      c.plant(*path);
      CommBridgeImpl bridge;
      EXPECT_EQ(bridge.initCommBridge(1, name, false, 0, nullptr, nullptr), -4)
          << c.what << " at " << *path;
      struct stat st{};
      EXPECT_NE(lstat(target.c_str(), &st), 0) << "a link was followed";
      unlink(outPath.c_str());
      unlink(inPath.c_str());
    }
  }
}

TEST_F(BridgeTest, FifoOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a FIFO of another user";
  auto self = kivo::platform::LookupUser(geteuid());
  ASSERT_TRUE(self);
  kivo::platform::SetConsoleUserOverride(self);
  const uid_t stranger = 54321;
  for (const std::string* path : {&outPath, &inPath}) {
    ASSERT_EQ(mkfifo(path->c_str(), 0600), 0);
    ASSERT_EQ(chown(path->c_str(), stranger, stranger), 0);
    CommBridgeImpl bridge;
    EXPECT_EQ(bridge.initCommBridge(3, name, false, 0, nullptr, nullptr), -4) << *path;
    unlink(path->c_str());
  }
}

TEST_F(BridgeTest, RootCreatesTheFifosForTheConsoleUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  kivo::platform::SetConsoleUserOverride(nobody);
  CommBridgeImpl main, helper;
  Receiver mainReceiver, helperReceiver;
  mainReceiver.bridge = &main;
  helperReceiver.bridge = &helper;
  int mainResult = -100;
  std::thread mainSide([&] { mainResult = main.initCommBridge(1, name, true, kLinkTimeoutMs, Receiver::OnPacket, &mainReceiver); });
  EXPECT_TRUE(FirstSideStarted());
  EXPECT_EQ(helper.initCommBridge(3, name, true, kLinkTimeoutMs, Receiver::OnPacket, &helperReceiver), 0);
  mainSide.join();
  EXPECT_EQ(mainResult, 0);
  for (const std::string* path : {&outPath, &inPath}) {
    struct stat st{};
    ASSERT_EQ(lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << *path;
    EXPECT_EQ(st.st_uid, nobody->uid) << *path;
  }
  EXPECT_EQ(main.closeBridge(), 0);
  EXPECT_EQ(helper.closeBridge(), 0);
}

// The process is told to end while it waits for its peer: the wait ends before the next attempt and
// leaves no FIFO behind; a bridge told so before it links makes no attempt at all.
TEST_F(BridgeTest, StoppedOpeningEndsTheWaitForThePeerAndLeavesNoFifo) {
  CommBridgeImpl waiting;
  int result = -100;
  std::thread side([&] { result = waiting.initCommBridge(3, name, true, kLinkTimeoutMs, nullptr, nullptr); });
  ASSERT_TRUE(FirstSideStarted());
  waiting.stopOpening();
  side.join();  // bounded by the time-out in any case
  EXPECT_EQ(result, 4);
  EXPECT_FALSE(waiting.isInitialised());
  struct stat st{};
  EXPECT_NE(lstat(outPath.c_str(), &st), 0);
  EXPECT_NE(lstat(inPath.c_str(), &st), 0);

  CommBridgeImpl stoppedEarly;
  stoppedEarly.stopOpening();
  EXPECT_EQ(stoppedEarly.initCommBridge(1, name, true, kLinkTimeoutMs, nullptr, nullptr), 4);
  EXPECT_NE(lstat(outPath.c_str(), &st), 0);
  EXPECT_NE(lstat(inPath.c_str(), &st), 0);
}

// A link that fails removes the FIFOs it checked, also those the other side made (a front killed
// before its copy linked never removes its pair), and never a node that did not pass its checks.
TEST_F(BridgeTest, AFailedLinkRemovesTheFifosItCheckedAndNothingElse) {
  struct Case {
    const char* what;
    int context;
    bool readPathPlanted;  // a FIFO open to others at the read path, the write path a private FIFO
    int expected;
  } cases[] = {
      {"helper side, the front never opens", 3, false, CommBridgeImpl::kPeerDidNotOpen},
      {"main side, the copy never opens", 1, false, CommBridgeImpl::kPeerDidNotOpen},
      {"helper side, the read path is open to others", 3, true, CommBridgeImpl::kUnsafePipePath},
      {"main side, the read path is open to others", 1, true, CommBridgeImpl::kUnsafePipePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& writePath = c.context == 1 ? outPath : inPath;
    const std::string& readPath = c.context == 1 ? inPath : outPath;
    CommBridgeImpl::FifoPair pair;  // the other side's, forgotten as by a process that was killed
    if (c.readPathPlanted) {
      ASSERT_EQ(mkfifo(writePath.c_str(), 0600), 0);
      ASSERT_EQ(mkfifo(readPath.c_str(), 0600), 0);
      ASSERT_EQ(chmod(readPath.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(CommBridgeImpl::CreateFifoPair(name, pair), CommBridgeImpl::kOk);
    }
    struct stat st{};
    {
      CommBridgeImpl bridge;
      EXPECT_EQ(bridge.initCommBridge(c.context, name, true, 1000, nullptr, nullptr), c.expected);
      EXPECT_NE(lstat(writePath.c_str(), &st), 0) << "left at " << writePath;
      EXPECT_EQ(lstat(readPath.c_str(), &st) == 0, c.readPathPlanted) << readPath;
    }
    EXPECT_NE(lstat(writePath.c_str(), &st), 0) << "left at " << writePath;
    EXPECT_EQ(lstat(readPath.c_str(), &st) == 0, c.readPathPlanted) << readPath;
    unlink(outPath.c_str());
    unlink(inPath.c_str());
  }
}

// The side that starts its peer with the pipe's name makes both FIFOs first, exclusively: a node
// someone put at either path is refused and left as it is, and nothing is left half made; the pair
// it made is what both sides then link through, and only those very nodes are ever removed with it.
TEST_F(BridgeTest, APairMadeBeforeThePeerStartsIsExclusiveAndBothSidesLinkThroughIt) {
  const bool root = geteuid() == 0;
  for (const std::string* planted : {&inPath, &outPath}) {
    ASSERT_EQ(mkfifo(planted->c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(chown(planted->c_str(), 54321, 54321), 0);  // another user's
    }
    CommBridgeImpl::FifoPair pair;
    EXPECT_EQ(CommBridgeImpl::CreateFifoPair(name, pair), CommBridgeImpl::kUnsafePipePath) << *planted;
    EXPECT_FALSE(pair.made);
    struct stat st{};
    ASSERT_EQ(lstat(planted->c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, 54321u);
    }
    const std::string& other = planted == &inPath ? outPath : inPath;
    EXPECT_NE(lstat(other.c_str(), &st), 0) << "half a pair was left at " << other;
    unlink(planted->c_str());
  }
  CommBridgeImpl::FifoPair bad;
  EXPECT_EQ(CommBridgeImpl::CreateFifoPair("../" + name, bad), CommBridgeImpl::kInvalidArguments);

  CommBridgeImpl::FifoPair pair;
  ASSERT_EQ(CommBridgeImpl::CreateFifoPair(name, pair), CommBridgeImpl::kOk);
  for (const std::string* path : {&inPath, &outPath}) {
    struct stat st{};
    ASSERT_EQ(lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << *path;
  }
  CommBridgeImpl main, helper;
  Receiver mainReceiver, helperReceiver;
  mainReceiver.bridge = &main;
  helperReceiver.bridge = &helper;
  int helperResult = -100;
  std::thread helperSide([&] {
    helperResult = helper.initCommBridge(3, name, true, kLinkTimeoutMs, Receiver::OnPacket, &helperReceiver);
  });
  EXPECT_EQ(main.initCommBridge(1, name, true, kLinkTimeoutMs, Receiver::OnPacket, &mainReceiver), 0);
  helperSide.join();
  ASSERT_EQ(helperResult, 0);
  EXPECT_EQ(main.CBWritePacket(Message("through the pair")), 0);
  ASSERT_TRUE(helperReceiver.waitFor(1));
  EXPECT_EQ(helperReceiver.at(0).data, "through the pair");
  EXPECT_EQ(main.closeBridge(), 0);
  EXPECT_EQ(helper.closeBridge(), 0);

  // Nodes made since at those paths are not the pair's. The pair's own node is kept aside while the
  // new one is made, so the new one cannot be given its inode number again.
  CommBridgeImpl::FifoPair again;
  ASSERT_EQ(CommBridgeImpl::CreateFifoPair(name, again), CommBridgeImpl::kOk);
  const std::string aside = inPath + ".aside";
  ASSERT_EQ(rename(inPath.c_str(), aside.c_str()), 0);
  ASSERT_EQ(mkfifo(inPath.c_str(), 0600), 0);
  CommBridgeImpl::RemoveFifoPair(again);
  struct stat st{};
  EXPECT_EQ(lstat(inPath.c_str(), &st), 0);
  EXPECT_NE(lstat(outPath.c_str(), &st), 0) << "the pair's own node stays";
  EXPECT_FALSE(again.made);
  unlink(aside.c_str());
  unlink(inPath.c_str());
}

// ---- Two bridges in one process ----

TEST_F(BridgeTest, LinksInEitherStartOrderAndExchangesBothWays) {
  for (bool mainFirst : {true, false}) {
    CommBridgeImpl main, helper;
    Receiver mainReceiver, helperReceiver;
    mainReceiver.bridge = &main;
    helperReceiver.bridge = &helper;
    int firstResult = -100;
    CommBridgeImpl& first = mainFirst ? main : helper;
    Receiver& firstReceiver = mainFirst ? mainReceiver : helperReceiver;
    std::thread starter([&] {
      firstResult = first.initCommBridge(mainFirst ? 1 : 3, name, true, kLinkTimeoutMs, Receiver::OnPacket, &firstReceiver);
    });
    EXPECT_TRUE(FirstSideStarted());
    CommBridgeImpl& second = mainFirst ? helper : main;
    Receiver& secondReceiver = mainFirst ? helperReceiver : mainReceiver;
    EXPECT_EQ(second.initCommBridge(mainFirst ? 3 : 1, name, true, kLinkTimeoutMs, Receiver::OnPacket, &secondReceiver), 0);
    starter.join();
    ASSERT_EQ(firstResult, 0) << "main first: " << mainFirst;

    struct stat st{};
    ASSERT_EQ(lstat(outPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "FIFOs are private";

    EXPECT_EQ(main.CBWritePacket(Message("to helper")), 0);
    EXPECT_EQ(helper.CBWritePacket(Message("to main", 77)), 0);
    ASSERT_TRUE(helperReceiver.waitFor(1));
    ASSERT_TRUE(mainReceiver.waitFor(1));
    EXPECT_EQ(helperReceiver.at(0).data, "to helper");
    EXPECT_EQ(helperReceiver.at(0).length, 10);
    EXPECT_EQ(mainReceiver.at(0).type, 77);
    EXPECT_EQ(mainReceiver.at(0).data, "to main");

    EXPECT_EQ(main.closeBridge(), 0);
    ASSERT_TRUE(helperReceiver.waitFor(2)) << "the helper learns that main went away";
    EXPECT_EQ(helperReceiver.at(1).type, kPacketTypeError);
    EXPECT_EQ(helperReceiver.at(1).data, kClosedText);
    EXPECT_EQ(helper.closeBridge(), 0);
    EXPECT_NE(lstat(outPath.c_str(), &st), 0) << "closing removes the FIFOs";
    EXPECT_NE(lstat(inPath.c_str(), &st), 0);
  }
}

// ---- Listener against a raw peer ----

TEST_F(BridgeTest, ListenerDecodesPacketsAndTreatsMalformedStreamsAsClosed) {
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    std::vector<CBPacket> expected;  // before the closed-pipe error, which follows when `closes`
    bool closes;
  } cases[] = {
      {"plain packet", RawPacket(10, 0x1234, std::string("hello\0", 6)), false,
       {{10, 0x1234, 6, "hello"}}, false},
      {"NUL inside the text", RawPacket(10, kPacketTag, std::string("ab\0cd\0", 6)), false,
       {{10, kPacketTag, 3, "ab"}}, false},
      {"payload without NUL", RawPacket(3, kPacketTag, "xyz"), false, {{3, kPacketTag, 4, "xyz"}}, false},
      {"two packets in one write",
       RawPacket(10, kPacketTag, std::string("a\0", 2)) + RawPacket(10, kPacketTag, std::string("b\0", 2)),
       false, {{10, kPacketTag, 2, "a"}, {10, kPacketTag, 2, "b"}}, false},
      {"end of file after a packet", RawPacket(10, kPacketTag, std::string("x\0", 2)), true,
       {{10, kPacketTag, 2, "x"}}, true},
      {"length 0", RawHeader(10, kPacketTag, 0), false, {}, true},
      {"negative length", RawHeader(10, kPacketTag, -5), false, {}, true},
      {"length above the maximum", RawHeader(10, kPacketTag, kMaxPacketLength + 1), false, {}, true},
      {"short header", RawHeader(10, kPacketTag, 6).substr(0, 8), true, {}, true},
      {"body cut short", RawHeader(10, kPacketTag, 100) + "only part", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommBridgeImpl bridge;
    Receiver receiver;
    LinkWithRawPeer(bridge, receiver);
    RawWrite(c.bytes);
    if (c.closeAfter) {
      close(rawWriter);
      rawWriter = -1;
    }
    const size_t total = c.expected.size() + (c.closes ? 1 : 0);
    ASSERT_TRUE(receiver.waitFor(total));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      CBPacket got = receiver.at(i);
      EXPECT_EQ(got.type, c.expected[i].type);
      EXPECT_EQ(got.tag, c.expected[i].tag);
      EXPECT_EQ(got.length, c.expected[i].length);
      EXPECT_EQ(got.data, c.expected[i].data);
    }
    if (c.closes) {
      EXPECT_EQ(receiver.at(total - 1).type, kPacketTypeError);
      EXPECT_EQ(receiver.at(total - 1).data, kClosedText);
      EXPECT_FALSE(bridge.isInitialised());
      EXPECT_EQ(bridge.CBWritePacket(Message("late")), -4);
      CBPacket none;
      EXPECT_EQ(bridge.CBReadPacket(none), -4);
    } else {
      EXPECT_TRUE(bridge.isInitialised());
      CBPacket none;
      EXPECT_EQ(bridge.CBReadPacket(none), 1);
      EXPECT_EQ(none.type, kPacketTypeNone);
      EXPECT_EQ(none.tag, kPacketTag);
      EXPECT_EQ(none.length, 0);
      EXPECT_TRUE(none.data.empty());
    }
    EXPECT_EQ(bridge.closeBridge(), 0);
    for (int* fd : {&rawReader, &rawWriter}) {
      if (*fd != -1) close(*fd);
      *fd = -1;
    }
    unlink(outPath.c_str());
    unlink(inPath.c_str());
  }
}

TEST_F(BridgeTest, PeerThatNeverWritesIsDeclaredClosedOnlyAfterTheEmptyReads) {
  for (bool writerOpened : {false, true}) {
    SCOPED_TRACE(writerOpened ? "writer opened and closed" : "writer never opened");
    BridgeTiming timing = GetBridgeTiming();
    timing.emptyReadDelay = 2ms;
    timing.maxEmptyReads = 50;
    SetBridgeTiming(timing);
    CommBridgeImpl bridge;
    Receiver receiver;
    const auto start = std::chrono::steady_clock::now();
    LinkWithRawPeer(bridge, receiver, writerOpened);
    if (writerOpened) {
      close(rawWriter);
      rawWriter = -1;
    }
    ASSERT_TRUE(receiver.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50 * 2ms);
    EXPECT_EQ(receiver.at(0).data, kClosedText);
    EXPECT_EQ(bridge.closeBridge(), 0);
    close(rawReader);
    rawReader = -1;
    unlink(outPath.c_str());
    unlink(inPath.c_str());
  }
}

TEST_F(BridgeTest, PeerWriterThatStaysSilentIsNotMistakenForClosed) {
  BridgeTiming timing = GetBridgeTiming();
  timing.emptyReadDelay = 1ms;
  timing.maxEmptyReads = 10;
  SetBridgeTiming(timing);
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(bridge.isInitialised());
  RawWrite(RawPacket(10, kPacketTag, std::string("late\0", 5)));
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(receiver.at(0).data, "late");
  EXPECT_EQ(bridge.closeBridge(), 0);
}

// ---- Writing ----

TEST_F(BridgeTest, LargestPacketIsWrittenWholeAndOneByteMoreIsRefused) {
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);

  EXPECT_EQ(bridge.CBWritePacket(Message(std::string(kMaxPacketLength, 'x'))), 2);
  char probe;
  EXPECT_EQ(read(rawReader, &probe, 1), -1) << "nothing was written";

  const std::string text = Pattern(kMaxPacketLength - 1);
  std::string received;
  std::thread reader([&] { received = ReadExactly(rawReader, kPacketHeaderSize + kMaxPacketLength); });
  CBPacket packet = Message(text, 10);
  packet.length = 3;  // ignored: the writer computes the length
  packet.tag = 0x4321;
  EXPECT_EQ(bridge.CBWritePacket(packet), 0);
  reader.join();
  ASSERT_EQ(received.size(), kPacketHeaderSize + kMaxPacketLength);
  EXPECT_EQ(received.substr(0, 12), RawHeader(10, 0x4321, kMaxPacketLength));
  EXPECT_EQ(received.substr(12, text.size()), text);
  EXPECT_EQ(received.back(), '\0');
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(BridgeTest, FullPipeReturns3AndKeepsTheLink) {
  BridgeTiming timing = GetBridgeTiming();
  timing.maxWriteAttempts = 5;
  SetBridgeTiming(timing);
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);
  int filler = open(outPath.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_NE(filler, -1);
  const std::string chunk(4096, 'f');
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }
  while (write(filler, "f", 1) > 0) {
  }
  close(filler);

  EXPECT_EQ(bridge.CBWritePacket(Message("blocked")), 3);
  EXPECT_TRUE(bridge.isInitialised());
  CBPacket none;
  EXPECT_EQ(bridge.CBReadPacket(none), 1) << "no error packet";
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(BridgeTest, WriteToAVanishedReaderFailsWithTheSendingError) {
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);
  close(rawReader);
  rawReader = -1;
  EXPECT_EQ(bridge.CBWritePacket(Message("nobody listens")), -1) << "and SIGPIPE did not end us";
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(receiver.at(0).type, kPacketTypeError);
  EXPECT_EQ(receiver.at(0).data, kErrorSending);
  EXPECT_EQ(receiver.at(0).length, static_cast<int32_t>(std::strlen(kErrorSending) + 1));
  EXPECT_EQ(bridge.CBWritePacket(Message("again")), -4);
  EXPECT_EQ(bridge.closeBridge(), 0);
}

// ---- Life cycle ----

TEST_F(BridgeTest, SecondInitReplacesTheCallbackAndCloseDoesNotHang) {
  CommBridgeImpl bridge;
  Receiver first, second;
  LinkWithRawPeer(bridge, first);
  second.bridge = &bridge;
  EXPECT_EQ(bridge.initCommBridge(1, name, false, 0, Receiver::OnPacket, &second), 5);
  RawWrite(RawPacket(10, kPacketTag, std::string("hi\0", 3)));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.at(0).data, "hi");
  EXPECT_EQ(first.calls, 0);

  // The peer keeps its write end open and says nothing: the listener is waiting for data.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(bridge.closeBridge(), -3) << "the listener is gone";
  struct stat st{};
  EXPECT_NE(lstat(outPath.c_str(), &st), 0);
  EXPECT_NE(lstat(inPath.c_str(), &st), 0);
}

// Closing reports a join failure only when a join really failed: a bridge that never linked, or one
// closed twice, has no listener left to join and says nothing about it.
TEST_F(BridgeTest, ClosingWithoutAListenerLogsNoJoinFailure) {
  kivo::test::CapturedLog log;
  {
    CommBridgeImpl never;
    EXPECT_EQ(never.closeBridge(), -3);
  }
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(bridge.closeBridge(), -3);
  EXPECT_TRUE(log.contains("Inside closeBridge")) << "the log is captured";
  EXPECT_FALSE(log.contains("pthread_join failed")) << log.text();
}

namespace {
struct ClosingFromCallback {
  CommBridgeImpl* bridge;
  std::atomic<int> result{-100};
  static void OnPacket(void* self) {
    auto* c = static_cast<ClosingFromCallback*>(self);
    c->result = c->bridge->closeBridge();
  }
};
}  // namespace

TEST_F(BridgeTest, CloseFromTheListenersOwnCallbackAndLinkAgain) {
  CommBridgeImpl bridge;
  Receiver receiver;
  LinkWithRawPeer(bridge, receiver);
  ClosingFromCallback closer{&bridge};
  EXPECT_EQ(bridge.initCommBridge(1, name, false, 0, ClosingFromCallback::OnPacket, &closer), 5);
  RawWrite(RawPacket(10, kPacketTag, std::string("bye\0", 4)));
  for (int i = 0; i < 2000 && closer.result == -100; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(closer.result, 0);
  CBPacket packet;
  EXPECT_EQ(bridge.CBReadPacket(packet), 0) << "queued packets survive closing";
  EXPECT_EQ(packet.data, "bye");
  EXPECT_EQ(bridge.CBReadPacket(packet), -4);

  close(rawReader);
  close(rawWriter);
  rawReader = rawWriter = -1;
  Receiver again;
  LinkWithRawPeer(bridge, again);
  RawWrite(RawPacket(10, kPacketTag, std::string("back\0", 5)));
  ASSERT_TRUE(again.waitFor(1));
  EXPECT_EQ(again.at(0).data, "back");
  EXPECT_EQ(bridge.closeBridge(), 0);
}

// ---- Two processes ----

TEST_F(BridgeTest, TwoProcessesExchangeBothWaysAndSeeEachOthersDeath) {
  SetBridgeTiming(BridgeTiming{});  // the peer process runs with the protocol's own timing
  struct Case {
    int ourContext;
    bool peerFirst;
  } cases[] = {{1, true}, {1, false}, {3, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("our context " + std::to_string(c.ourContext) + (c.peerFirst ? ", peer first" : ""));
    name = UniqueName("kivo-bridge-");
    outPath = "/tmp/" + name + "_OUT";
    inPath = "/tmp/" + name + "_IN";
    const int peerContext = c.ourContext == 1 ? 3 : 1;
    std::unique_ptr<Peer> peer;
    if (c.peerFirst) {
      peer = std::make_unique<Peer>(std::vector<std::string>{"bridge", std::to_string(peerContext), name, "20000"});
      ASSERT_TRUE(FirstSideStarted());
    }
    CommBridgeImpl bridge;
    Receiver receiver;
    receiver.bridge = &bridge;
    int ours = -100;
    std::thread linker([&] { ours = bridge.initCommBridge(c.ourContext, name, true, 20000, Receiver::OnPacket, &receiver); });
    if (!c.peerFirst) {
      EXPECT_TRUE(FirstSideStarted());
      peer = std::make_unique<Peer>(std::vector<std::string>{"bridge", std::to_string(peerContext), name, "20000"});
    }
    linker.join();
    ASSERT_EQ(ours, 0);
    ASSERT_EQ(peer->readLine(), "linked 0");

    EXPECT_EQ(bridge.CBWritePacket(Message("ping")), 0);
    ASSERT_TRUE(receiver.waitFor(1));
    EXPECT_EQ(receiver.at(0).data, "echo:ping");

    const std::string big = Pattern(300000);
    EXPECT_EQ(bridge.CBWritePacket(Message(big)), 0);
    EXPECT_EQ(bridge.CBWritePacket(Message("big:" + std::to_string(kMaxPacketLength - 1))), 0);
    ASSERT_TRUE(receiver.waitFor(3));
    EXPECT_EQ(receiver.at(1).data, "echo:" + big);
    EXPECT_EQ(receiver.at(2).data, Pattern(kMaxPacketLength - 1));
    EXPECT_EQ(receiver.at(2).length, kMaxPacketLength);

    peer->killHard();
    ASSERT_TRUE(receiver.waitFor(4));
    EXPECT_EQ(receiver.at(3).type, kPacketTypeError);
    EXPECT_EQ(receiver.at(3).data, kClosedText);
    EXPECT_EQ(bridge.closeBridge(), 0);
    outPath = "/tmp/" + name + "_OUT";
    inPath = "/tmp/" + name + "_IN";
    unlink(outPath.c_str());
    unlink(inPath.c_str());
  }
}

TEST_F(BridgeTest, PeerProcessLearnsThatWeClosed) {
  SetBridgeTiming(BridgeTiming{});
  Peer peer({"bridge", "3", name, "20000"});
  CommBridgeImpl bridge;
  Receiver receiver;
  receiver.bridge = &bridge;
  ASSERT_EQ(bridge.initCommBridge(1, name, true, 20000, Receiver::OnPacket, &receiver), 0);
  ASSERT_EQ(peer.readLine(), "linked 0");
  EXPECT_EQ(bridge.CBWritePacket(Message("hello")), 0);
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(peer.readLine(), "error:" + kClosedText);
  int status = peer.waitExit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
