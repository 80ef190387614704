/*
 * Exercises the job state machine, the job queues, the worker threads and the thread pool with
 * real threads and two scripted kinds of job. Most tests fill the fixture's container, start a
 * worker with init, run and resume, then poll counters or states until the expected effect shows.
 * A worker takes jobs from the queue of its type, executes them, and deletes or requeues them
 * depending on the result and the state the job left behind. A worker starts paused, so jobs
 * queued before resume are not touched early, and it is stopped with terminate followed by
 * waitTillTerminate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "download_engine/BaseJob.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/RIRThreadPool.h"
#include "download_engine/WorkerThread.h"
#include "support/FakeClock.h"
#include "support/Sandbox.h"

namespace {

// Polls in real time, about once a millisecond for at least 20 seconds, so a hang becomes a failed
// assertion and not a stuck run. The predicate is called on the test thread while workers run, so
// it should read only atomics or thread-safe getters.
template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the final sleep, so a condition met during that sleep still counts.
  return pred();
}

// A job that returns scripted results, records its executions and counts destructions.
class ScriptedJob : public BaseJob {
 public:
  // The deleted counter is optional and not owned; it must outlive the job. finalState is the
  // state left after any result other than kJobFinished, which lets a test pair the same result
  // with different states.
  ScriptedJob(uint32_t id, std::vector<int32_t> results, std::atomic<int>* deleted = nullptr,
              int32_t finalState = COMPLETED_STATE)
      : BaseJob(id), results_(std::move(results)), deleted_(deleted), finalState_(finalState) {}
  ~ScriptedJob() override {
    if (deleted_) ++*deleted_;
  }
  int32_t execute(uint32_t threadIndex) override {
    setState(RUNNING_STATE);
    lastThread = threadIndex;
    // The run number picks the result: with {kJobFailed}, run 0 fails and run 1, past the end of
    // the script, finishes. An empty script finishes on the first run.
    const size_t n = executions++;
    const int32_t result = n < results_.size() ? results_[n] : kJobFinished;
    // The state is set before returning because the worker's choice depends on it too: kJobFailed
    // with STOPPED_STATE is retried, but with ERROR_STATE the job is dropped.
    setState(result == kJobFinished ? COMPLETED_STATE : finalState_);
    return result;
  }
  bool forceTerminateJob() override { return true; }
  bool reset() override {
    ++resets;
    return true;
  }
  // Atomic because the worker thread writes these while the test thread may read them.
  std::atomic<int> executions{0};
  std::atomic<int> resets{0};
  std::atomic<uint32_t> lastThread{0};

 private:
  std::vector<int32_t> results_;
  std::atomic<int>* deleted_;
  int32_t finalState_;
};

// A job that runs until it is told to stop; with `ignoreTerminate` only a forced termination ends it.
class BlockingJob : public BaseJob {
 public:
  explicit BlockingJob(bool ignoreTerminate) : BaseJob(9), ignoreTerminate_(ignoreTerminate) {}
  int32_t execute(uint32_t) override {
    setState(RUNNING_STATE);
    // Set after RUNNING_STATE on purpose. A test that sees started may terminate at once, and in
    // the reverse order the job could overwrite that stop request with RUNNING_STATE and never end
    // by itself.
    started = true;
    while (!forced.load() && (ignoreTerminate_ || getState() != STOP_REQUESTED_STATE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setState(STOPPED_STATE);
    return kJobCancelled;
  }
  // Only raises a flag; the executing thread notices it on its next pass through the loop and then
  // returns kJobCancelled.
  bool forceTerminateJob() override {
    forced = true;
    return true;
  }
  bool reset() override { return true; }
  std::atomic<bool> started{false};
  std::atomic<bool> forced{false};

 private:
  bool ignoreTerminate_;
};

// Workers and pools are locals of the test bodies and keep the container's address, so they are
// destroyed before this fixture's members. Counters are such locals too, so a job that stays
// queued past the end of a test must not hold one.
class JobsAndThreadsTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  JobPoolContainer container;
};

// Each row gives a start state and the outcome of three independent calls. From ERROR_STATE, for
// example, pauseJob succeeds and leaves IDLE_STATE, resumeJob leads to RUNNING_STATE, and
// terminateJob leaves STOP_REQUESTED_STATE.
TEST_F(JobsAndThreadsTest, JobStateTransitions) {
  struct Case {
    int32_t from;
    bool pauseOk;
    int32_t afterPause;
    bool resumeOk;
    int32_t afterTerminate;
  } cases[] = {
      {RUNNING_STATE, true, PAUSE_REQUESTED_STATE, true, STOP_REQUESTED_STATE},
      {IDLE_STATE, true, IDLE_STATE, true, STOP_REQUESTED_STATE},
      {PAUSE_REQUESTED_STATE, true, IDLE_STATE, true, STOP_REQUESTED_STATE},
      {COMPLETED_STATE, false, COMPLETED_STATE, false, STOPPED_STATE},
      {STOPPED_STATE, false, STOPPED_STATE, false, STOPPED_STATE},
      {STOP_REQUESTED_STATE, false, STOP_REQUESTED_STATE, false, STOP_REQUESTED_STATE},
      {ERROR_STATE, true, IDLE_STATE, true, STOP_REQUESTED_STATE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from);
    ScriptedJob job(1, {});
    job.setState(k.from);
    EXPECT_EQ(job.pauseJob(), k.pauseOk);
    EXPECT_EQ(job.getState(), k.afterPause);
    // The start state is restored before each call, so one transition does not influence the next.
    job.setState(k.from);
    EXPECT_EQ(job.resumeJob(), k.resumeOk);
    if (k.resumeOk) {
      EXPECT_EQ(job.getState(), RUNNING_STATE);
    }
    job.setState(k.from);
    // terminateJob reports success from every listed state, even where the job has already ended
    // or been asked to stop.
    EXPECT_TRUE(job.terminateJob());
    EXPECT_EQ(job.getState(), k.afterTerminate);
  }
}

TEST_F(JobsAndThreadsTest, QueuesKeepOrderAndOwnTheirJobs) {
  std::atomic<int> deleted{0};
  auto* a = new ScriptedJob(1, {}, &deleted);
  auto* b = new ScriptedJob(2, {}, &deleted);
  auto* c = new ScriptedJob(3, {}, &deleted);
  EXPECT_TRUE(container.enqueueJob(a, JOB_TYPE_DOWNLOAD));
  EXPECT_TRUE(container.enqueueJob(b, JOB_TYPE_DOWNLOAD));
  // The queue order is now c, a, b.
  EXPECT_TRUE(container.enqueueJobAtFront(c, JOB_TYPE_DOWNLOAD));
  EXPECT_FALSE(container.enqueueJob(nullptr, JOB_TYPE_DOWNLOAD));
  // A refused job is not taken over: a stays queued once from its first call, and the count below
  // remains 3.
  EXPECT_FALSE(container.enqueueJob(a, JOB_TYPE_INVALID));
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 3u);
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_SERIALIZATION), 0u);
  BaseJob* out = nullptr;
  ASSERT_TRUE(container.popNextJob(&out, JOB_TYPE_DOWNLOAD));
  EXPECT_EQ(out, c);
  // Popping hands ownership to the caller, so c must be deleted here; clearAllQueues no longer
  // knows it.
  delete out;
  // A marker address that is never dereferenced; it shows that a pop from an empty queue leaves
  // the output untouched.
  BaseJob* untouched = reinterpret_cast<BaseJob*>(0x1);
  EXPECT_FALSE(container.popNextJob(&untouched, JOB_TYPE_SERIALIZATION));
  EXPECT_EQ(untouched, reinterpret_cast<BaseJob*>(0x1));
  EXPECT_FALSE(container.popNextJob(nullptr, JOB_TYPE_DOWNLOAD));
  container.clearAllQueues();
  // One deletion by hand plus a and b from the queue. It also shows that the pop with a null
  // output removed nothing, as a job lost there would leave the count at 2.
  EXPECT_EQ(deleted.load(), 3);
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 0u);
}

// Four jobs cover the different outcomes, and the counter reaches 4 only when each of them has
// finally been deleted, whichever way it went through the queue.
TEST_F(JobsAndThreadsTest, WorkerActsOnEachResult) {
  std::atomic<int> deleted{0};
  // Finished: deleted. Failed: reset and retried first. Fatal failure: dropped. Cancelled: put back.
  auto* retried = new ScriptedJob(1, {kJobFailed, kJobFinished}, &deleted, STOPPED_STATE);
  auto* fatal = new ScriptedJob(2, {kJobFailed}, &deleted, ERROR_STATE);
  auto* again = new ScriptedJob(3, {42, kJobFinished}, &deleted, RUNNING_STATE);
  auto* cancelled = new ScriptedJob(4, {kJobCancelled, kJobFinished}, &deleted, STOPPED_STATE);
  for (BaseJob* j : {static_cast<BaseJob*>(retried), static_cast<BaseJob*>(fatal), static_cast<BaseJob*>(again),
                     static_cast<BaseJob*>(cancelled)})
    container.enqueueJob(j, JOB_TYPE_DOWNLOAD);
  WorkerThread worker;
  ASSERT_TRUE(worker.init(JOB_TYPE_DOWNLOAD, &container));
  ASSERT_TRUE(worker.run());
  worker.setThreadIndex(6);
  // After run the thread exists but takes no jobs until resume.
  EXPECT_EQ(worker.getWorkerState(), WORKER_PAUSED);
  ASSERT_TRUE(worker.resume());
  ASSERT_TRUE(WaitFor([&] { return deleted.load() == 4; }));
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 0u);
  worker.terminate();
  worker.waitTillTerminate();
  EXPECT_EQ(worker.getWorkerState(), WORKER_TERMINATED);
}

TEST_F(JobsAndThreadsTest, BackOffPausesTheWorkerAndKeepsTheJob) {
  // No counter is passed because the job is still queued when the test's locals are destroyed.
  auto* job = new ScriptedJob(1, {kJobInterrupted}, nullptr, PAUSED_STATE);
  container.enqueueJob(job, JOB_TYPE_DOWNLOAD);
  WorkerThread worker;
  worker.init(JOB_TYPE_DOWNLOAD, &container);
  worker.run();
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return worker.getWorkerState() == WORKER_PAUSED; }));
  // Reading the job is valid only because the worker paused and requeued it. A second run would go
  // past the script, finish, and let the worker delete it.
  EXPECT_EQ(job->executions.load(), 1);
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 1u) << "the job is back at the front";
  worker.terminate();
  worker.waitTillTerminate();
}

TEST_F(JobsAndThreadsTest, SerializerFailuresGoBackToTheHeadOfTheWritersQueue) {
  // A failed write is retried by the writer before any later piece, never by a download worker.
  std::atomic<int> deleted{0};
  // The script has one entry, so the retry finishes. Both jobs are queued before the writer
  // resumes, so the later one is already waiting when the first fails.
  auto* failing = new ScriptedJob(1, {kJobFailed}, &deleted, RUNNING_STATE);
  auto* later = new ScriptedJob(2, {}, &deleted);
  container.enqueueJob(failing, JOB_TYPE_SERIALIZATION);
  container.enqueueJob(later, JOB_TYPE_SERIALIZATION);
  WorkerThread writer;
  writer.init(JOB_TYPE_SERIALIZATION, &container);
  writer.run();
  writer.resume();
  ASSERT_TRUE(WaitFor([&] { return deleted.load() == 2; }));
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 0u);
  writer.terminate();
  writer.waitTillTerminate();
}

TEST_F(JobsAndThreadsTest, AJobTakenWhilePausingIsNeverLost) {
  // Pause and resume the worker many times while jobs flow; every job runs exactly once.
  std::atomic<int> deleted{0};
  constexpr int kJobs = 200;
  // The worker deletes jobs as they finish, so these pointers must not be dereferenced once it
  // runs.
  std::vector<ScriptedJob*> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(new ScriptedJob(i, {}, &deleted));
    container.enqueueJob(jobs.back(), JOB_TYPE_DOWNLOAD);
  }
  WorkerThread worker;
  worker.init(JOB_TYPE_DOWNLOAD, &container);
  worker.run();
  // Stops early when the 200 jobs are gone; the cap of 100000 rounds keeps a lost job from looping
  // forever.
  for (int i = 0; deleted.load() < kJobs && i < 100000; ++i) {
    worker.resume();
    std::this_thread::yield();
    worker.pause();
  }
  // The loop body ends with a pause, so any jobs left over need this resume to drain.
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return deleted.load() == kJobs; }));
  worker.terminate();
  worker.waitTillTerminate();
}

TEST_F(JobsAndThreadsTest, TerminationForcesAJobThatDoesNotStop) {
  auto* job = new BlockingJob(true);
  container.enqueueJob(job, JOB_TYPE_DOWNLOAD);
  WorkerThread worker;
  worker.init(JOB_TYPE_DOWNLOAD, &container);
  worker.run();
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return job->started.load(); }));
  // Taken after the job has started, so the difference covers only the termination.
  const uint64_t before = clock.totalSleptMilliseconds();
  worker.terminate();
  worker.waitTillTerminate();
  EXPECT_TRUE(job->forced.load());
  // The forced stop comes only after a grace period of at least 299 polls, counted on the fake
  // clock.
  EXPECT_GE(clock.totalSleptMilliseconds() - before, 299u * WorkerThread::kPollMilliseconds);
  EXPECT_EQ(worker.getWorkerState(), WORKER_TERMINATED);
  EXPECT_EQ(container.getJobsCount(JOB_TYPE_DOWNLOAD), 1u) << "the interrupted job is kept in the queue";
}

TEST_F(JobsAndThreadsTest, TerminationOfACooperativeJobNeedsNoForce) {
  auto* job = new BlockingJob(false);
  container.enqueueJob(job, JOB_TYPE_DOWNLOAD);
  WorkerThread worker;
  worker.init(JOB_TYPE_DOWNLOAD, &container);
  worker.run();
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return job->started.load(); }));
  worker.terminate();
  worker.waitTillTerminate();
  // The job's loop has just two exits, so an unset flag proves that terminate moved the job to
  // STOP_REQUESTED_STATE. The job can still be read here because a cancelled job goes back to the
  // queue.
  EXPECT_FALSE(job->forced.load());
}

TEST_F(JobsAndThreadsTest, WorkerRefusesWithoutInitialisation) {
  WorkerThread worker;
  EXPECT_FALSE(worker.run());
  EXPECT_FALSE(worker.pause());
  EXPECT_FALSE(worker.resume());
  // Unlike the other calls, terminate succeeds on a worker that was never initialised, as there is
  // nothing to stop.
  EXPECT_TRUE(worker.terminate());
  EXPECT_FALSE(worker.init(JOB_TYPE_INVALID, &container));
  EXPECT_FALSE(worker.init(JOB_TYPE_DOWNLOAD, nullptr));
  EXPECT_EQ(worker.getCurrentJobHealthTime(), 1);
}

TEST_F(JobsAndThreadsTest, PoolActivatesLowestAndDeactivatesHighest) {
  RIRThreadPool pool(&container);
  ASSERT_TRUE(pool.initThreads(4));
  EXPECT_EQ(pool.getThreadCount(), 4u);
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pool.getThreadState(i), WORKER_PAUSED);
    EXPECT_FALSE(pool.isThreadActive(i));
  }
  pool.activateNextThread();
  pool.activateNextThread();
  EXPECT_TRUE(pool.isThreadActive(0));
  EXPECT_TRUE(pool.isThreadActive(1));
  // With 0 and 1 active, 1 is switched off first, and the next activation picks 1 again rather
  // than 2.
  pool.deactivateNextThread();
  EXPECT_FALSE(pool.isThreadActive(1));
  EXPECT_EQ(pool.getActiveThreadCount(), 1);
  pool.activateNextThread();
  EXPECT_TRUE(pool.isThreadActive(1));
  EXPECT_FALSE(pool.isThreadActive(2));
  EXPECT_EQ(pool.getThreadState(1), WORKER_RUNNING);

  // Jobs flow through the active threads.
  std::atomic<int> deleted{0};
  for (int i = 0; i < 20; ++i) container.enqueueJob(new ScriptedJob(i, {}, &deleted), JOB_TYPE_DOWNLOAD);
  ASSERT_TRUE(WaitFor([&] { return deleted.load() == 20; }));

  // Pausing keeps the active marks, so the resume below wakes thread 0 but leaves thread 2, which
  // was not activated, paused.
  pool.pauseAllThreads();
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pool.getThreadState(i), WORKER_PAUSED);
  pool.resumeAllActiveThreads();
  EXPECT_EQ(pool.getThreadState(0), WORKER_RUNNING);
  EXPECT_EQ(pool.getThreadState(2), WORKER_PAUSED);
  pool.activateAllThreads();
  EXPECT_EQ(pool.getActiveThreadCount(), 4);
  pool.terminateAllThreads();
  EXPECT_EQ(pool.getThreadCount(), 0u);
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
}

// The wake that cuts an idle wait short: a signal given after the waiter read the generation, even
// before it started to wait, ends the wait; queuing a job and changing a worker's state signal the
// queue the worker serves.
TEST_F(JobsAndThreadsTest, WakeEventsAreNeverLostAndComeFromQueuesAndStateChanges) {
  RIRWakeEvent event;
  const auto began = std::chrono::steady_clock::now();
  const uint64_t seen = event.generation();
  event.signal();
  // The generation has already moved past seen, so this returns at once instead of waiting for a
  // signal that has come and gone.
  event.waitFor(seen, 60000);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.signal();
  });
  event.waitFor(seen + 1, 60000);
  late.join();
  // A missed wake would cost the full 60 seconds, so a limit of 30 tells the cases apart even on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(event.generation(), seen + 2);

  RIRWakeEvent* downloads = container.wakeEventFor(JOB_TYPE_DOWNLOAD);
  RIRWakeEvent* writes = container.wakeEventFor(JOB_TYPE_SERIALIZATION);
  ASSERT_NE(downloads, nullptr);
  ASSERT_NE(writes, nullptr);
  EXPECT_EQ(container.wakeEventFor(JOB_TYPE_INVALID), nullptr);
  uint64_t d = downloads->generation(), w = writes->generation();
  container.enqueueJob(new ScriptedJob(1, {}), JOB_TYPE_SERIALIZATION);
  container.enqueueJobAtFront(new ScriptedJob(2, {}), JOB_TYPE_SERIALIZATION);
  EXPECT_EQ(writes->generation(), w + 2);
  EXPECT_EQ(downloads->generation(), d) << "only the queue that got the job";
  container.clearAllQueues();

  WorkerThread worker;
  ASSERT_TRUE(worker.init(JOB_TYPE_DOWNLOAD, &container));
  ASSERT_TRUE(worker.run());
  // Both values are read again because the two queued jobs and the worker's start may have moved
  // them.
  w = writes->generation();
  d = downloads->generation();
  worker.resume();
  // Only growth is checked, since the exact number of signals per state change is left open.
  EXPECT_GT(downloads->generation(), d);
  d = downloads->generation();
  worker.pause();
  EXPECT_GT(downloads->generation(), d);
  d = downloads->generation();
  worker.terminate();
  EXPECT_GT(downloads->generation(), d);
  worker.waitTillTerminate();
  // The worker serves downloads, so its state changes must not wake the writer's queue.
  EXPECT_EQ(writes->generation(), w);
}

// Zero threads is a valid size on which activation and deactivation do nothing, while one above
// kMaxThreads is refused and leaves the pool empty.
TEST_F(JobsAndThreadsTest, PoolLimits) {
  RIRThreadPool pool(&container);
  EXPECT_TRUE(pool.initThreads(0));
  EXPECT_EQ(pool.getThreadCount(), 0u);
  pool.activateNextThread();
  pool.deactivateNextThread();
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  EXPECT_FALSE(pool.initThreads(RIRThreadPool::kMaxThreads + 1));
  EXPECT_EQ(pool.getThreadCount(), 0u);
}

}  // namespace
