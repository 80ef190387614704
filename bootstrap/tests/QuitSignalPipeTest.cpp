#include "bootstrap/QuitSignalPipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "support/HeldQuitSignals.h"

namespace {

// A flood of signals that fills the pipe before the owner stops it must not hide the stop: the
// reader ends once it has taken what is waiting, instead of waiting for a byte that never came.
TEST(QuitSignalPipeTest, AStopBehindAFullPipeStillEndsTheReader) {
  kivo::QuitSignalPipe pipe;
  ASSERT_TRUE(pipe.open());
  // Far more signals than a pipe holds; each handler run writes one byte, the surplus is dropped.
  for (int i = 0; i < 200000; ++i) ::raise(SIGTERM);
  pipe.stop();

  std::vector<int> seen;
  int idleWaits = 0;
  bool ended = false;
  for (int round = 0; round < 20000 && idleWaits < 3; ++round) {
    size_t before = seen.size();
    if (!pipe.takeSignals(100, [&seen](int signal) { seen.push_back(signal); })) {
      ended = true;
      break;
    }
    if (seen.size() == before) ++idleWaits;
  }
  EXPECT_TRUE(ended) << "the reader took " << seen.size() << " signals and then waited on";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), SIGTERM);
  pipe.close();
}

TEST(QuitSignalPipeTest, SignalsAreHandedOverInOrderAndTheStopEndsTheReader) {
  kivo::QuitSignalPipe pipe;
  ASSERT_TRUE(pipe.open());
  ::raise(SIGINT);
  ::raise(SIGHUP);
  std::vector<int> seen;
  EXPECT_TRUE(pipe.takeSignals(1000, [&seen](int signal) { seen.push_back(signal); }));
  EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGHUP}));
  pipe.stop();
  EXPECT_FALSE(pipe.takeSignals(1000, [&seen](int signal) { seen.push_back(signal); }));
  EXPECT_EQ(seen.size(), 2u);
  pipe.close();
}

// holdSignals changes the process's handlers: each test puts the ones it found back, and leaves no
// signal held behind (HeldQuitSignals).
class HeldQuitSignalsTest : public ::testing::Test {
 protected:
  static std::vector<int> take(kivo::QuitSignalPipe& pipe) {
    std::vector<int> seen;
    EXPECT_TRUE(pipe.takeSignals(1000, [&seen](int signal) { seen.push_back(signal); }));
    return seen;
  }

  kivo::test::HeldQuitSignals held_;
};

// A signal that comes while no pipe is open is held, not acted on (the process lives on), and the
// pipe opened next hands it to its reader first; once that pipe stops, signals are held again for
// the next one.
TEST_F(HeldQuitSignalsTest, ASignalWhileNoPipeIsOpenIsHeldForTheNextPipe) {
  EXPECT_EQ(kivo::QuitSignalPipe::heldSignal(), 0);
  ::raise(SIGTERM);
  ::raise(SIGINT);
  EXPECT_EQ(kivo::QuitSignalPipe::heldSignal(), SIGTERM) << "the first one is kept";

  kivo::QuitSignalPipe pipe;
  ASSERT_TRUE(pipe.open());
  EXPECT_EQ(kivo::QuitSignalPipe::heldSignal(), 0) << "handed over";
  ::raise(SIGHUP);
  EXPECT_EQ(take(pipe), (std::vector<int>{SIGTERM, SIGHUP}));
  pipe.stop();
  pipe.close();

  ::raise(SIGINT);
  EXPECT_EQ(kivo::QuitSignalPipe::heldSignal(), SIGINT);
  kivo::QuitSignalPipe next;
  ASSERT_TRUE(next.open());
  EXPECT_EQ(take(next), (std::vector<int>{SIGINT}));
  next.stop();
  next.close();
}

// A signal the process was started to ignore (nohup's hang-up) stays ignored.
TEST(QuitSignalPipeTest, AnIgnoredSignalStaysIgnoredWhileSignalsAreHeld) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
  struct sigaction now {};
  {
    const kivo::test::HeldQuitSignals held;
    ::raise(SIGHUP);
    EXPECT_EQ(kivo::QuitSignalPipe::heldSignal(), 0);
    EXPECT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  }
  ::sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
