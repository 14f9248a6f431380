#include "download_engine/worker_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/dle_thread_pool.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "download_engine/job_pool_container.h"
#include "download_engine/tests/engine_sandbox.h"

namespace {

using namespace std::chrono_literals;

// What the jobs of one test did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<int> runs;
  std::atomic<int> resets{0};
  std::atomic<int> forces{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> finish{false};  // blocking jobs end when set

  void ran(int index) {
    std::lock_guard<std::mutex> guard(mutex);
    runs.push_back(index);
  }
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return runs;
  }
};

// A job whose execute is given by the test; `blocking` jobs run until they are paused or stopped, or until
// the journal says finish.
class ScriptedJob : public BaseJob {
 public:
  using Script = std::function<int32_t(ScriptedJob&, int run)>;
  ScriptedJob(int index, Journal& journal, Script script) : BaseJob(index), journal(journal), script(script) {}
  ~ScriptedJob() override { ++journal.destroyed; }

  int32_t execute(int32_t thread) override {
    if (!markRunning(thread)) return kPaused;
    journal.ran(jobIndex);
    return script(*this, ++runs);
  }
  bool forceTerminateJob() override {
    ++journal.forces;
    forceTerminated = true;
    return true;
  }
  bool reset() override {
    ++journal.resets;
    return true;
  }

  // Runs until a pause or stop is asked for (or the journal's finish), then ends as a download job does.
  int32_t block() {
    while (getState() == RUNNING && !journal.finish) std::this_thread::sleep_for(1ms);
    const int32_t now = getState();
    if (now == PAUSE_REQUESTED) {
      setState(STOPPED);
      return kPaused;
    }
    if (now == GETTING_STOPPED) {
      setState(STOPPED);
      return kCancelled;
    }
    setState(COMPLETED);
    return kDone;
  }

  Journal& journal;
  Script script;
  int runs = 0;
};

std::unique_ptr<BaseJob> Job(int index, Journal& journal, ScriptedJob::Script script) {
  return std::make_unique<ScriptedJob>(index, journal, std::move(script));
}

int32_t Done(ScriptedJob& job, int) {
  job.setState(BaseJob::COMPLETED);
  return BaseJob::kDone;
}

int32_t Blocks(ScriptedJob& job, int) { return job.block(); }

DleTimings Short() {
  DleTimings timings = dle_fakes::ShortDleTimings();
  timings.workerPoll = 1ms;
  timings.jobStopForcePoll = 5;
  timings.jobStopGiveUpPoll = 30;
  return timings;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class WorkerTest : public ::testing::Test {
 protected:
  enginetest::Sandbox sandbox;
  Journal journal;
  JobPoolContainer jobs;
};

TEST_F(WorkerTest, QueuesAreFifoWithFrontInsertionAndRefuseBadInput) {
  std::unique_ptr<BaseJob> out;
  EXPECT_FALSE(jobs.popNextJob(out, DOWNLOAD_JOB));
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(jobs.enqueueJob(Job(1, journal, Done), DOWNLOAD_JOB));
  ASSERT_TRUE(jobs.enqueueJob(Job(2, journal, Done), DOWNLOAD_JOB));
  ASSERT_TRUE(jobs.enqueueJobAtFront(Job(3, journal, Done), DOWNLOAD_JOB));
  EXPECT_FALSE(jobs.enqueueJob(nullptr, DOWNLOAD_JOB));
  EXPECT_TRUE(jobs.enqueueJob(Job(9, journal, Done), INVALID_JOB_TYPE));
  EXPECT_EQ(journal.destroyed, 1);  // the job of no queue is not kept
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 3u);
  EXPECT_EQ(jobs.getJobsCount(FILE_SERIALIZER_JOB), 0u);
  for (int expected : {3, 1, 2}) {
    ASSERT_TRUE(jobs.popNextJob(out, DOWNLOAD_JOB));
    EXPECT_EQ(out->getJobIndex(), expected);
  }
  jobs.enqueueJob(Job(4, journal, Done), FILE_SERIALIZER_JOB);
  jobs.clearAllQueues();
  EXPECT_EQ(jobs.getJobsCount(FILE_SERIALIZER_JOB), 0u);
}

TEST_F(WorkerTest, JobStateChangesFollowTheirRules) {
  ScriptedJob job(1, journal, Done);
  struct Row {
    const char* name;
    int32_t from;
    std::function<bool(BaseJob&)> call;
    bool result;
    int32_t to;
  };
  const Row rows[] = {
      {"pause while running", 4, [](BaseJob& j) { return j.pauseJob(); }, true, 0},
      {"pause while new", 1, [](BaseJob& j) { return j.pauseJob(); }, true, 1},
      {"pause while stopping", 2, [](BaseJob& j) { return j.pauseJob(); }, false, 2},
      {"pause when completed", 5, [](BaseJob& j) { return j.pauseJob(); }, false, 5},
      {"resume when paused", 1, [](BaseJob& j) { return j.resumeJob(); }, true, 4},
      {"resume when stopped", 3, [](BaseJob& j) { return j.resumeJob(); }, false, 3},
      {"terminate while running", 4, [](BaseJob& j) { return j.terminateJob(); }, true, 2},
      {"terminate when completed", 5, [](BaseJob& j) { return j.terminateJob(); }, true, 3},
      {"start after a stop was asked for", 2, [](BaseJob& j) { return j.markRunning(0); }, false, 2},
      {"start after a pause was asked for", 0, [](BaseJob& j) { return j.markRunning(0); }, false, 0},
      {"start again after a pause", 3, [](BaseJob& j) { return j.markRunning(0); }, true, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    job.setState(row.from);
    EXPECT_EQ(row.call(job), row.result);
    EXPECT_EQ(job.getState(), row.to);
  }
}

TEST_F(WorkerTest, PoolActivatesLowestInactiveAndDeactivatesHighestActive) {
  DLEThreadPool pool(&jobs, Short());
  ASSERT_TRUE(pool.initThreads(4));
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  for (int expected = 0; expected < 4; ++expected) {
    pool.activateNextThread();
    EXPECT_TRUE(pool.isActive(expected));
    EXPECT_EQ(pool.getActiveThreadCount(), expected + 1);
  }
  pool.activateNextThread();  // all active: nothing changes
  EXPECT_EQ(pool.getActiveThreadCount(), 4);
  pool.deactivateNextThread();
  EXPECT_FALSE(pool.isActive(3));
  EXPECT_TRUE(pool.isActive(2));
  pool.activateNextThread();
  EXPECT_TRUE(pool.isActive(3));
  for (int i = 0; i < 4; ++i) pool.deactivateNextThread();
  pool.deactivateNextThread();  // none active: nothing changes
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  EXPECT_TRUE(WaitFor([&] { return pool.workerState(3) == WorkerThread::PAUSED; }));
}

TEST_F(WorkerTest, APoolOfNoThreadsIsInitialisedAndEmpty) {
  DLEThreadPool pool(&jobs, Short());
  ASSERT_TRUE(pool.initThreads(0));
  EXPECT_TRUE(pool.isInitialised());
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  EXPECT_TRUE(pool.pauseAllThreads());
  pool.activateNextThread();
  EXPECT_EQ(pool.getActiveThreadCount(), 0);
  pool.terminateAllThreads();
  EXPECT_FALSE(pool.isInitialised());
}

TEST_F(WorkerTest, PauseAllReturnsOnlyWhenEveryWorkerAcknowledgedAndLosesNoJob) {
  DLEThreadPool pool(&jobs, Short());
  ASSERT_TRUE(pool.initThreads(4));
  for (int i = 0; i < 4; ++i) jobs.enqueueJob(Job(i, journal, Blocks), DOWNLOAD_JOB);
  pool.activateAllThreads();
  ASSERT_TRUE(WaitFor([&] { return journal.snapshot().size() == 4; }));
  ASSERT_TRUE(pool.pauseAllThreads());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.workerState(i), WorkerThread::PAUSED) << i;
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 4u);  // each paused job went back to the queue
  journal.finish = true;
  pool.resumeAllActiveThreads();
  ASSERT_TRUE(WaitFor([&] { return journal.destroyed == 4; }));
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 0u);
  EXPECT_EQ(journal.snapshot().size(), 8u);
}

// The start spacing and the pause's poll are bounds of waits that the workers end: a worker starts once the one
// before has begun, and a pause returns once every worker has said it rests. Bounds far beyond what a start or an
// acknowledgement takes show a missing signal as a wait of seconds.
TEST_F(WorkerTest, WorkersStartOnceTheOneBeforeHasBegunAndAPauseEndsWhenEveryWorkerAcknowledged) {
  DleTimings timings = Short();
  timings.poolStartSpacing = 10s;
  timings.poolPoll = 10s;
  timings.workerPoll = 10s;
  DLEThreadPool pool(&jobs, timings);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.initThreads(4));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  jobs.enqueueJob(Job(0, journal, Blocks), DOWNLOAD_JOB);
  pool.activateAllThreads();
  ASSERT_TRUE(WaitFor([&] { return journal.snapshot().size() == 1; }));
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.pauseAllThreads());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.workerState(i), WorkerThread::PAUSED) << i;
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 1u);
  pool.terminateAllThreads();
}

// A queue whose second look is held until the test lets it go. A worker looks twice when it finds no job: at the
// pop (under its own lock) and at the wait; held there, it has read its state and not yet begun to wait, the
// moment a stop or a pause may come.
class HeldLookJobs : public JobPoolContainer {
 public:
  void holdSecondLook() { holding.store(true); }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> wait(mutex);
    return signal.wait_for(wait, 5s, [this] { return held; });
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      released = true;
    }
    signal.notify_all();
  }

 protected:
  void refill(int32_t type) override {
    if (type != DOWNLOAD_JOB || !holding.load() || ++looks != 2) return;
    std::unique_lock<std::mutex> wait(mutex);
    held = true;
    signal.notify_all();
    signal.wait(wait, [this] { return released; });
  }

 private:
  std::atomic<bool> holding{false};
  std::atomic<int> looks{0};  // counted once holding
  std::mutex mutex;
  std::condition_variable signal;
  bool held = false;
  bool released = false;
};

// An idle worker waits on its queue with the poll as a bound, and a stop or a pause ends that wait. One that comes
// after the worker read its state but before it began to wait must end it too, not the poll (far beyond the
// bounds here).
TEST(IdleWorkerTest, AStopOrAPauseThatComesBeforeTheWorkerWaitsForAJobEndsTheWait) {
  enginetest::Sandbox sandbox;
  struct Row {
    const char* name;
    bool stop;  // else a pause
  };
  const Row rows[] = {{"stop", true}, {"pause", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DleTimings timings = Short();
    timings.workerPoll = 30s;
    HeldLookJobs jobs;
    WorkerThread worker(timings);
    ASSERT_TRUE(worker.init(DOWNLOAD_JOB, &jobs));
    jobs.holdSecondLook();
    ASSERT_TRUE(worker.run());
    worker.resume();
    ASSERT_TRUE(jobs.waitUntilHeld());
    const auto start = std::chrono::steady_clock::now();
    if (row.stop) {
      worker.terminate();
      jobs.letGo();
      worker.waitTillTerminate();
    } else {
      worker.pause();
      jobs.letGo();
      EXPECT_TRUE(worker.waitUntilPaused(20s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    worker.terminate();
    worker.waitTillTerminate();
  }
}

TEST_F(WorkerTest, ARetriedJobRunsAgainAheadOfOthersAndAFailedForGoodJobIsDropped) {
  WorkerThread worker(Short());
  ASSERT_TRUE(worker.init(DOWNLOAD_JOB, &jobs));
  jobs.enqueueJob(Job(1, journal,
                      [](ScriptedJob& job, int run) {
                        if (run < 3) return static_cast<int32_t>(BaseJob::kRetry);
                        return Done(job, run);
                      }),
                  DOWNLOAD_JOB);
  jobs.enqueueJob(Job(2, journal,
                      [](ScriptedJob& job, int) {
                        job.setState(BaseJob::ERROR_STATE);
                        return static_cast<int32_t>(BaseJob::kRetry);
                      }),
                  DOWNLOAD_JOB);
  jobs.enqueueJob(Job(3, journal, Done), DOWNLOAD_JOB);
  ASSERT_TRUE(worker.run());
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return journal.destroyed == 3; }));
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 1, 1, 2, 3}));
  EXPECT_EQ(journal.resets, 3);
  worker.waitTillTerminate();
  EXPECT_EQ(worker.getState(), WorkerThread::STOPPED);
}

TEST_F(WorkerTest, AJobPausedByABackOffParksItsWorkerAndWaitsInTheQueue) {
  WorkerThread worker(Short());
  ASSERT_TRUE(worker.init(DOWNLOAD_JOB, &jobs));
  jobs.enqueueJob(Job(1, journal,
                      [](ScriptedJob& job, int run) {
                        if (run == 1) {
                          job.setState(BaseJob::PAUSED_STATE);
                          return static_cast<int32_t>(BaseJob::kPaused);
                        }
                        return Done(job, run);
                      }),
                  DOWNLOAD_JOB);
  ASSERT_TRUE(worker.run());
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return worker.getState() == WorkerThread::PAUSED; }));
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 1u);
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return journal.destroyed == 1; }));
}

TEST_F(WorkerTest, AFailedWriterJobGoesBackToTheWriterQueueAndWaitsOnePoll) {
  DleTimings timings = Short();
  timings.workerPoll = 30ms;
  WorkerThread writer(timings);
  ASSERT_TRUE(writer.init(FILE_SERIALIZER_JOB, &jobs));
  std::vector<std::chrono::steady_clock::time_point> times(3);
  jobs.enqueueJob(Job(1, journal,
                      [&](ScriptedJob& job, int run) {
                        times[run - 1] = std::chrono::steady_clock::now();
                        EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 0u);
                        if (run < 3) return static_cast<int32_t>(BaseJob::kRetry);
                        return Done(job, run);
                      }),
                  FILE_SERIALIZER_JOB);
  ASSERT_TRUE(writer.run());
  writer.resume();
  ASSERT_TRUE(WaitFor([&] { return journal.destroyed == 1; }));
  EXPECT_GE(times[1] - times[0], 25ms);
  EXPECT_GE(times[2] - times[1], 25ms);
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 0u);
}

TEST_F(WorkerTest, AJobThatIgnoresTerminateIsForcedThenGivenUpAndItsThreadJoinedWhenItEnds) {
  WorkerThread worker(Short());
  ASSERT_TRUE(worker.init(DOWNLOAD_JOB, &jobs));
  std::atomic<bool> release{false};
  jobs.enqueueJob(Job(7, journal,
                      [&](ScriptedJob& job, int run) {
                        while (!release) std::this_thread::sleep_for(1ms);  // deaf to terminate and force
                        return Done(job, run);
                      }),
                  DOWNLOAD_JOB);
  ASSERT_TRUE(worker.run());
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return journal.snapshot().size() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.waitTillTerminate();
    stopped = true;
  });
  ASSERT_TRUE(WaitFor([&] { return journal.forces == 1; }));
  // Once it has given up, the worker's lock is free again: a cancel gets through while the join still waits.
  std::this_thread::sleep_for(100ms);
  worker.cancelCurrentJob();
  EXPECT_EQ(journal.forces, 2);
  EXPECT_FALSE(stopped);
  release = true;
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(worker.getState(), WorkerThread::STOPPED);
}

TEST_F(WorkerTest, AStoppedWorkerRefusesPauseAndResumeAndAJobTakenIsPutBack) {
  WorkerThread worker(Short());
  EXPECT_FALSE(worker.run());  // not initialised
  ASSERT_FALSE(worker.init(INVALID_JOB_TYPE, &jobs));
  ASSERT_TRUE(worker.init(DOWNLOAD_JOB, &jobs));
  jobs.enqueueJob(Job(1, journal, Blocks), DOWNLOAD_JOB);
  ASSERT_TRUE(worker.run());
  worker.resume();
  ASSERT_TRUE(WaitFor([&] { return journal.snapshot().size() == 1; }));
  worker.waitTillTerminate();
  EXPECT_EQ(jobs.getJobsCount(DOWNLOAD_JOB), 1u);  // cancelled, back at the front
  EXPECT_FALSE(worker.pause());
  EXPECT_FALSE(worker.resume());
  EXPECT_TRUE(worker.terminate());
}

}  // namespace
