// What wakes the workflow thread: a change of the record's state or UI action, by any kind of store, a received
// record's included; a store of the value already held, or a change of another field, wakes nothing.
#include "workflow/step_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "workflow/workflow_record.h"

namespace {

using S = WorkflowState;

struct Change {
  std::string name;
  std::function<void(WorkflowRecord&)> make;
  bool signals;
};

TEST(StepSignalTest, OnlyChangesOfTheStateOrTheUIActionSignal) {
  const Change rows[] = {
      {"a new state", [](WorkflowRecord& r) { r.state = S::CHECK_FOR_PROXY; }, true},
      {"the state it holds", [](WorkflowRecord& r) { r.state = S::ACQUIRE_LOCKS; }, false},
      {"a new state by store", [](WorkflowRecord& r) { r.state.store(S::INSTALL_MLM); }, true},
      {"a compare-exchange that moves the state",
       [](WorkflowRecord& r) {
         WorkflowState expected = S::ACQUIRE_LOCKS;
         r.state.compare_exchange_strong(expected, S::TERMINATE_BRIX);
       },
       true},
      {"a compare-exchange that finds another state",
       [](WorkflowRecord& r) {
         WorkflowState expected = S::INSTALLING_PRODUCT;
         r.state.compare_exchange_strong(expected, S::LAUNCH_PRODUCT_AND_MLM);
       },
       false},
      {"a page's action", [](WorkflowRecord& r) { r.uiAction = UIAction::kRetry; }, true},
      {"no action, as before", [](WorkflowRecord& r) { r.uiAction = UIAction::kNone; }, false},
      {"another field", [](WorkflowRecord& r) { r.progress = 5.0f; }, false},
      {"a received record with another state",
       [](WorkflowRecord& r) {
         WorkflowSharedState received = r.snapshot();
         received.state = S::POST_MLM_INSTALL_PARENT;
         r.overwrite(received);
       },
       true},
      {"a received record with the same state and action",
       [](WorkflowRecord& r) {
         WorkflowSharedState received = r.snapshot();
         received.progress = 100.0f;
         r.overwrite(received);
       },
       false},
  };
  for (const Change& row : rows) {
    SCOPED_TRACE(row.name);
    WorkflowRecord record;
    record.state = S::ACQUIRE_LOCKS;
    const uint64_t before = record.stepSignal().changes();
    row.make(record);
    EXPECT_EQ(record.stepSignal().changes() != before, row.signals);
  }
}

TEST(StepSignalTest, AWaitEndsAtAChangeMadeBeforeOrDuringItAndOtherwiseAtItsLimit) {
  WorkflowRecord record;
  StepSignal& signal = record.stepSignal();
  uint64_t seen = signal.changes();
  // Made before the wait began: the wait ends at once.
  record.state = S::CHECK_FOR_PROXY;
  EXPECT_TRUE(signal.waitForChangeAfter(seen, std::chrono::minutes(10)));

  // Made by another thread while it waits.
  seen = signal.changes();
  std::thread page([&] { record.uiAction = UIAction::kRetry; });
  EXPECT_TRUE(signal.waitForChangeAfter(seen, std::chrono::minutes(10)));
  page.join();

  // Nothing changes: the limit ends it.
  seen = signal.changes();
  EXPECT_FALSE(signal.waitForChangeAfter(seen, std::chrono::milliseconds(20)));
}

}  // namespace
