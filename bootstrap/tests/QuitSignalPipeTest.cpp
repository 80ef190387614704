#include "bootstrap/QuitSignalPipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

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

}  // namespace
