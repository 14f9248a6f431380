/*
 * Drives the event manager's queueing, sending and shutdown with the back end replaced by a
 * recorder. An event is registered, named by its handle pointer and passed to sendEvent, which
 * sends it directly or queues it for the sending thread; both ways end in the overridden
 * sendEvents. Where order matters, a test closes the gate, parks the thread inside one batch and
 * builds a queue behind it, so the checks do not hang on timing. The limits are process-wide, so
 * the fixture sets them before each test and restores them afterwards.
 */
#include "analytics/analytics_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "analytics/asynch_event_processor.h"
#include "testsupport/log_checks.h"

namespace {

using namespace AnalyticsFramework;
using namespace std::chrono_literals;

// A manager whose sendEvents records each batch (the events' GUIDs), optionally held at a gate.
class RecordingManager : public AnalyticsManager {
 public:
  explicit RecordingManager(bool batch) { setBatchEvents(batch); }
  // The gate opens first, because stopping waits for a thread that may be held in sendEvents. The
  // stop belongs in this class: after this destructor the mutex and records are gone, and
  // sendEvents no longer reaches the override. Tests that already stopped the manager, or never
  // started it, pass through here too.
  ~RecordingManager() override {
    Open();
    stopProcessor();
  }
  void Start(void* logger) {
    setLogger(logger);
    startProcessor();
  }
  void Stop() { stopProcessor(); }
  // The handle's text is the event's GUID, which lets tests match handles to recorded batches; the
  // manager itself goes by the pointer.
  const char* Create() {
    const char* handle = nullptr;
    EXPECT_EQ(registerEvent(std::make_unique<AnalyticsEvent>(), &handle), 0);
    return handle;
  }
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    gateOpen_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      gateOpen_ = true;
    }
    // Wakes everyone because the held sender and a test in WaitForEntered share this condition
    // variable.
    changed_.notify_all();
  }
  // Waits until `count` batches have entered sendEvents.
  bool WaitForEntered(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The count runs over the manager's whole life, not since the last call. The five-second limit
    // makes a stuck sender fail the test instead of hanging it.
    return changed_.wait_for(hold, 5s, [&] { return entered_ >= count; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return batches_;
  }
  // Leaves out events still held at the gate, since their batch is recorded only after it opens.
  size_t SentEvents() {
    size_t count = 0;
    for (const auto& batch : Batches()) count += batch.size();
    return count;
  }

  // Entry is counted before the gate and the batch recorded after it, so a test can tell that an
  // event has left the queue but is not yet sent. The wait gives up the mutex, which lets Open and
  // Batches run meanwhile.
  int sendEvents(std::vector<AnalyticsData*> batch) override {
    std::vector<std::string> guids;
    for (AnalyticsData* data : batch) guids.push_back(data->event->guid);
    std::unique_lock<std::mutex> hold(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return gateOpen_; });
    batches_.push_back(guids);
    return result;
  }

  // Tests write this without the mutex, so set it only while no sending thread runs.
  int result = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gateOpen_ = true;
  size_t entered_ = 0;
  std::vector<std::vector<std::string>> batches_;
};

class AnalyticsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AnalyticsLimits limits;
    // Shortens the framework's second, so a wait of 20 of them takes 400 ms.
    limits.second = 20ms;
    limits.queueBound = 1000;
    SetAnalyticsLimitsForTesting(limits);
  }
  void TearDown() override { SetAnalyticsLimitsForTesting(AnalyticsLimits{}); }
  // Belongs to the fixture so that it outlives the manager local to each test, whose thread may
  // log until it is stopped.
  testing_log::RecordingLogger logger_;
};

// Batches are grouped by key pointer, so each key needs one fixed address; repeated literals would
// not guarantee that.
const char kKey1[] = "k1";
const char kKey2[] = "k2";

TEST_F(AnalyticsManagerTest, AHandleIsFoundOnlyByItsOwnPointerAndOnlyUntilSent) {
  RecordingManager manager(false);
  const char* handle = manager.Create();
  ASSERT_NE(handle, nullptr);
  // Same characters at another address: both calls find no event and leave the real one usable.
  const std::string sameText = handle;
  EXPECT_EQ(manager.addPropertyToEvent(sameText.c_str(), "a", "1"), ANALYTICS_NO_EVENT);
  EXPECT_EQ(manager.sendEvent(kKey1, sameText.c_str(), EVENT_SEND_SYNC), ANALYTICS_NO_EVENT);
  EXPECT_EQ(manager.addPropertyToEvent(handle, "a", "1"), ANALYTICS_SUCCESS);
  EXPECT_EQ(manager.addPropertyToEvent(handle, nullptr, "1"), ANALYTICS_NOT_SET);
  EXPECT_EQ(manager.sendEvent(kKey1, nullptr, EVENT_SEND_SYNC), ANALYTICS_INVALID_ARGUMENT);
  manager.result = -5;
  EXPECT_EQ(manager.sendEvent(kKey1, handle, EVENT_SEND_SYNC), -5);  // the back end's result, event released
  EXPECT_EQ(manager.eventCount(), 0u);
  const char* other = manager.Create();
  EXPECT_EQ(manager.removeEvent(other), ANALYTICS_SUCCESS);
  // Removing an event that is already gone still reports success.
  EXPECT_EQ(manager.removeEvent(other), ANALYTICS_SUCCESS);
  EXPECT_EQ(manager.eventCount(), 0u);
}

TEST_F(AnalyticsManagerTest, QueuedEventsWithTheSameKeyPointerGoOutTogether) {
  RecordingManager manager(true);
  manager.Start(&logger_);
  manager.Close();
  const char* blocker = manager.Create();
  // Occupies the thread as batch 0, so that the next three events are all queued before any of
  // them is picked.
  ASSERT_EQ(manager.sendEvent(kKey2, blocker, EVENT_SEND_ASYNC), 0);
  ASSERT_TRUE(manager.WaitForEntered(1));
  const char* first = manager.Create();
  const char* second = manager.Create();
  const char* third = manager.Create();
  // Copied before sending, because the text behind a handle may go away with its event.
  const std::string a = first, b = second, c = third;
  EXPECT_EQ(manager.sendEvent(kKey1, first, EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.sendEvent(kKey2, second, EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.sendEvent(kKey1, third, EVENT_SEND_ASYNC), 0);
  // Consumed: queued, yet no longer found.
  EXPECT_EQ(manager.sendEvent(kKey1, first, EVENT_SEND_ASYNC), ANALYTICS_NO_EVENT);
  EXPECT_EQ(manager.addPropertyToEvent(first, "a", "1"), ANALYTICS_NO_EVENT);
  manager.Open();
  manager.Stop();
  const auto batches = manager.Batches();
  ASSERT_EQ(batches.size(), 3u);
  // The first and third events share kKey1 and go out together, overtaking the second, which has
  // another key and follows alone.
  EXPECT_EQ(batches[1], (std::vector<std::string>{a, c}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{b}));
  EXPECT_EQ(manager.eventCount(), 0u);
}

TEST_F(AnalyticsManagerTest, DiscardingWithoutWaitDropsTheQueueAtOnce) {
  RecordingManager manager(false);
  manager.Start(&logger_);
  manager.Close();
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  ASSERT_TRUE(manager.WaitForEntered(1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  const auto start = std::chrono::steady_clock::now();
  // Only the three waiting events are dropped; the one inside sendEvents is left to finish. The
  // gate is still closed here, so a discard that waited for that post could not return in time.
  EXPECT_EQ(manager.discardAllQueuedEventsAfterTimeout(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // Matched letter for letter, as in the pattern of the last test, so the log text and both tests
  // must change together.
  EXPECT_TRUE(testing_log::Logged(logger_, "Total 3 events will be discared"));
  manager.Open();
  manager.Stop();
  EXPECT_EQ(manager.SentEvents(), 1u);
}

TEST_F(AnalyticsManagerTest, AWaitForQueuedEventsEndsWhenTheyAreSentOrDroppedAndLeavesTheQueue) {
  RecordingManager manager(false);
  // Nothing queued, or no sending thread: nothing to wait for.
  EXPECT_EQ(manager.waitForQueuedEvents(600000), ANALYTICS_SUCCESS);
  manager.Start(&logger_);
  EXPECT_EQ(manager.waitForQueuedEvents(600000), ANALYTICS_SUCCESS);

  // One event held in the post, two behind it: the wait runs out, and the queue is still there.
  manager.Close();
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  ASSERT_TRUE(manager.WaitForEntered(1));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.waitForQueuedEvents(50), ANALYTICS_TIMED_OUT);
  EXPECT_EQ(manager.SentEvents(), 0u);

  // The post goes through: the wait ends once the last of the three is out.
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    manager.Open();
  });
  // The result is the same whether the gate opens before or after this wait begins; the pause only
  // makes the second order likely.
  EXPECT_EQ(manager.waitForQueuedEvents(600000), ANALYTICS_SUCCESS);
  EXPECT_EQ(manager.SentEvents(), 3u);
  release.join();

  // Dropped events count as settled: a wait after a discard ends at once.
  manager.Close();
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  // Three single-event batches entered earlier, and this one makes four.
  ASSERT_TRUE(manager.WaitForEntered(4));
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.discardAllQueuedEventsAfterTimeout(0), 0);
  manager.Open();
  EXPECT_EQ(manager.waitForQueuedEvents(600000), ANALYTICS_SUCCESS);
  // The three earlier events and the held one; the fifth was discarded.
  EXPECT_EQ(manager.SentEvents(), 4u);
}

TEST_F(AnalyticsManagerTest, EventsQueuedWhileStoppingAreStillSent) {
  RecordingManager manager(false);
  manager.Start(&logger_);
  manager.Close();
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  ASSERT_TRUE(manager.WaitForEntered(1));
  std::thread stopper([&] { manager.Stop(); });
  std::this_thread::sleep_for(50ms);  // the stop request is made; the thread is held in its post
  // A pending stop does not close the queue: events are accepted until the thread ends, and it
  // empties the queue first.
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  manager.Open();
  stopper.join();
  EXPECT_EQ(manager.SentEvents(), 3u);
  // Ended: refused and released.
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), ANALYTICS_FAILED);
  EXPECT_EQ(manager.eventCount(), 0u);
}

TEST_F(AnalyticsManagerTest, AFullQueueOrNoSendingThreadRefusesAndReleases) {
  AnalyticsLimits limits;
  // The bound covers waiting events only: one is held in sendEvents, two fill the queue, and the
  // fourth is refused.
  limits.queueBound = 2;
  SetAnalyticsLimitsForTesting(limits);
  {
    RecordingManager idle(false);  // never started
    EXPECT_EQ(idle.sendEvent(kKey1, idle.Create(), EVENT_SEND_ASYNC), ANALYTICS_FAILED);
    EXPECT_EQ(idle.eventCount(), 0u);
  }
  RecordingManager manager(false);
  manager.Start(&logger_);
  manager.Close();
  ASSERT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  ASSERT_TRUE(manager.WaitForEntered(1));
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), 0);
  EXPECT_EQ(manager.sendEvent(kKey1, manager.Create(), EVENT_SEND_ASYNC), ANALYTICS_FAILED);
  // One held and two queued. The refused event is already released, so a handle is spent even when
  // sendEvent fails.
  EXPECT_EQ(manager.eventCount(), 3u);
  EXPECT_TRUE(testing_log::Logged(logger_, "The event queue is full"));
  manager.Open();
  manager.Stop();
  EXPECT_EQ(manager.SentEvents(), 3u);
}

TEST_F(AnalyticsManagerTest, EveryAcceptedEventIsSentOrCountedAsDiscardedWhenSendersRaceTheShutdown) {
  RecordingManager manager(false);
  manager.Start(&logger_);
  std::atomic<int> accepted{0};
  // Holds the senders back until all are created. Their 16 x 50 = 800 events stay below the
  // fixture's bound of 1000, so a refusal here comes from the shutdown and not from a full queue.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        const char* handle = nullptr;
        {
          // Create through the public path the back ends use.
          handle = manager.Create();
        }
        if (manager.sendEvent(kKey1, handle, EVENT_SEND_ASYNC) == 0) ++accepted;
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(5ms);
  // Senders are still running: events accepted after this discard are sent before Stop returns,
  // and later ones are refused and not counted.
  manager.discardAllQueuedEventsAfterTimeout(0);
  manager.Stop();
  // Joined before the sum is taken, since accepted can change until the last sender ends.
  for (std::thread& t : senders) t.join();
  int discarded = 0;
  const std::regex total("Total (\\d+) events will be discared");
  for (const auto& line : logger_.entries()) {
    std::smatch match;
    if (std::regex_search(line.text, match, total)) discarded += std::stoi(match[1]);
  }
  // An event that was lost without a log line, or both sent and reported as discarded, would break
  // this sum.
  EXPECT_EQ(static_cast<int>(manager.SentEvents()) + discarded, accepted.load());
}

}  // namespace
