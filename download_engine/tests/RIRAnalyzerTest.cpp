/*
 * Drives the adaptive analyzer with a fake clock and a byte counter, and checks when it asks for
 * fewer threads, more threads or no change. The fixture's analyzer reads the received total from
 * the shared session, so a test raises that total, moves the clock and samples before it asks for
 * a decision. Speeds are in thousands of bytes per second. One test fills the serialization queue
 * instead, as the queue length can decide without any speed.
 */
#include "download_engine/RIRAnalyzer.h"

#include <gtest/gtest.h>

#include "download_engine/DownloadGlobalData.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/RIRLogger.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"

namespace {

class RIRAnalyzerTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the log is closed while the sandbox still
  // exists.
  void TearDown() override { rirLogger::closeLogger(); }

  // One sample a second at `kbps` thousand bytes per second.
  void feed(uint64_t kbps, int samples) {
    for (int i = 0; i < samples; ++i) {
      // The clock has to move before the sample is taken: a second sample within the same second
      // measures a speed of 0.
      clock.advanceSeconds(1);
      session.totalBytesReceived.fetch_add(kbps * 1000);
      analyzer.sampleRIRState();
    }
  }
  adaptiveAction decide(bool& valid) { return analyzer.calculateNextAction(valid); }

  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  DownloadGlobalData session;
  // Holds a pointer to the session, so it must stay declared after it: members are built in this
  // order and destroyed in reverse.
  RIRAnalyzer analyzer{&session};
};

TEST_F(RIRAnalyzerTest, SpeedsAndAveragesOfTheFirstSamples) {
  analyzer.sampleRIRState();  // the first sample ever measures nothing
  EXPECT_EQ(analyzer.currentAverageSpeed(), 0u);
  const uint64_t firstTime = analyzer.lastSampleTime();
  EXPECT_NE(firstTime, 0u);

  clock.advanceSeconds(2);
  // Sets the absolute total, where feed() adds to it; the analyzer works from the difference to
  // the previous sample.
  session.totalBytesReceived.store(6000000);  // 3000 kB/s over two seconds
  analyzer.sampleRIRState();
  EXPECT_EQ(analyzer.sampleCount(), 2);
  EXPECT_EQ(analyzer.currentAverageSpeed(), 1500u) << "(0 + 3000) / 2 samples";

  session.totalBytesReceived.store(9000000);  // same second: speed 0, time not moved
  analyzer.sampleRIRState();
  EXPECT_EQ(analyzer.currentAverageSpeed(), 1000u) << "(0 + 3000 + 0) / 3";
  EXPECT_EQ(analyzer.lastSampleTime(), firstTime + 2);

  // Averages 0, 1500, 1000: mean 833, mean of squares (0 + 2250000 + 1000000) / 3 = 1083333.
  EXPECT_EQ(analyzer.meanOfAverages(), 833u);
  // Integer division cuts the mean 833.33 to 833, and the variance is built from the cut value:
  // 1083333 - 693889 = 389444. A more exact mean would fail here.
  EXPECT_EQ(analyzer.variance(), 1083333u - 833u * 833u);

  for (int i = 0; i < 10; ++i) analyzer.sampleRIRState();
  EXPECT_EQ(analyzer.sampleCount(), 8) << "the ring holds eight samples";
}

TEST_F(RIRAnalyzerTest, ALongSerializationQueueAlwaysDamps) {
  JobPoolContainer* jobs = session.getJobPoolContainer();
  // 500 is the longest queue that is still tolerated; the job added later makes 501 and tips the
  // decision.
  for (int i = 0; i < 500; ++i) jobs->enqueueJob(new FileSerializerJob(i), JOB_TYPE_SERIALIZATION);
  bool valid = false;
  EXPECT_EQ(decide(valid), NOP) << "500 queued jobs leave the decision to the speed";
  EXPECT_EQ(analyzer.queueAction(), NOP);
  jobs->enqueueJob(new FileSerializerJob(500), JOB_TYPE_SERIALIZATION);
  // The decision is valid although no sample was ever taken, so the queue rule does not wait for
  // the speed rule.
  EXPECT_EQ(decide(valid), DAMP);
  EXPECT_TRUE(valid);
  EXPECT_EQ(analyzer.lastAction(), DAMP);
  EXPECT_EQ(analyzer.queueAction(), DAMP);
  jobs->clearAllQueues();
}

TEST_F(RIRAnalyzerTest, SteadySpeedLeadsToAlternatingProbes) {
  // Twenty samples push the 0 of the first sample out of the ring of eight, so the average is
  // exactly 1000.
  feed(1000, 20);
  // `returned` is what the caller has to carry out, `last` is what the analyzer remembers. They
  // part at a probe: the fourth decision returns DAMP but is remembered as PROBE_DAMP, which lets
  // the fifth judge the result of the trial.
  struct Step {
    adaptiveAction returned;
    adaptiveAction last;
    int stability;
    const char* divergence;
  } steps[] = {
      {EXCITE, EXCITE, 0, "Positive Divergence"},  // reference 0 -> 1000
      {NOP, NOP, 0, "Equal Divergence"},
      {NOP, NOP, 1, "Equal Divergence"},
      {DAMP, PROBE_DAMP, 0, "Equal Divergence"},  // the first probe removes a thread
      {DAMP, DAMP, 0, "Equal Divergence"},        // the speed held: keep removing
  };
  for (const Step& s : steps) {
    bool valid = false;
    EXPECT_EQ(decide(valid), s.returned);
    EXPECT_TRUE(valid);
    EXPECT_EQ(analyzer.lastAction(), s.last);
    EXPECT_EQ(analyzer.stabilityCount(), s.stability);
    EXPECT_EQ(analyzer.divergence(), s.divergence);
    EXPECT_EQ(analyzer.referenceSpeed(), 1000u);
    // One more sample at the same speed leaves both the average and the reference at 1000.
    feed(1000, 1);
  }
  EXPECT_EQ(analyzer.probeState(), 4);
  const RIRAnalyzerRecord record = analyzer.record();
  EXPECT_STREQ(record.speedAction, "DAMP");
  EXPECT_STREQ(record.queueAction, "NOP");
  EXPECT_TRUE(record.decisionValid);
}

TEST_F(RIRAnalyzerTest, ThresholdIsTighterAfterAProbe) {
  // Reference 1000 and then a steady 940: equal after an ordinary action (threshold 100) ...
  feed(1000, 20);
  bool valid = false;
  ASSERT_EQ(decide(valid), EXCITE);  // reference 1000, last EXCITE
  // Replaces the whole ring, so the average is exactly 940. The drop of 60 lies between the two
  // thresholds, 50 and 100, and therefore tells them apart.
  feed(940, 20);
  EXPECT_EQ(decide(valid), NOP);
  EXPECT_EQ(analyzer.divergence(), "Equal Divergence");
}

TEST_F(RIRAnalyzerTest, ADropAfterADampingProbeBringsTheThreadBack) {
  // ... but a drop after a probe (threshold 50).
  feed(1000, 20);
  bool valid = false;
  // The first four decisions of the steady sequence, which end in the damping probe. Any change to
  // that sequence also breaks this setup.
  for (adaptiveAction expected : {EXCITE, NOP, NOP, DAMP}) {
    ASSERT_EQ(decide(valid), expected);
    feed(1000, 1);
  }
  ASSERT_EQ(analyzer.lastAction(), PROBE_DAMP);
  feed(940, 20);
  EXPECT_EQ(decide(valid), EXCITE) << "the removed thread comes back";
  EXPECT_TRUE(valid);
  // The undoing of a probe is returned as EXCITE but remembered as NOP, so it does not count as a
  // step towards more threads.
  EXPECT_EQ(analyzer.lastAction(), NOP);
  EXPECT_EQ(analyzer.divergence(), "negative Divergence");
  EXPECT_EQ(analyzer.referenceSpeed(), 940u);
}

TEST_F(RIRAnalyzerTest, NoDecisionWhileTheSpeedIsUnsteady) {
  // Uses up the first sample, which measures nothing, so that the doubling below is measured from
  // its first step.
  analyzer.sampleRIRState();
  uint64_t speed = 500;
  for (int i = 0; i < 12; ++i) {
    feed(speed, 1);
    speed *= 2;
    // Starts as true, so the check below proves that the analyzer itself writes false.
    bool valid = true;
    EXPECT_EQ(decide(valid), NOP);
    EXPECT_FALSE(valid);
    EXPECT_EQ(analyzer.referenceSpeed(), 0u);
  }
}

TEST(RIRAnalyzerNames, ActionNames) {
  // The index is the numeric value of the action. 0 to 4 have names of their own, while 5 and -1
  // lie outside them and answer NOP.
  const char* names[] = {"DAMP", "NOP", "EXCITE", "PROBE_EXCITE", "PROBE_DAMP", "NOP"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(RIRAnalyzer::getStringVal(i), names[i]);
  EXPECT_STREQ(RIRAnalyzer::getStringVal(-1), "NOP");
}

}  // namespace
