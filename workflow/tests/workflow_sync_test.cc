// Mirroring the records into the other process: which changes are sent, what a received record does to the
// record and to the copy last sent, and two threads syncing one change.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "workflow/tests/workflow_test_fixture.h"
#include "workflow/workflow_shared_state.h"

namespace workflow_test {
namespace {

// One encoded record, split over adjacent literals that the compiler joins into a single string.
// The text is fixed here and not built by the payload code, so an encoding change that can no
// longer read it fails the test that receives it. The values it must yield are the ones asserted
// there, such as errorCode 207 and progress 42.5.
constexpr char kGoldenSharedState[] =
    "BhcAAAgAAAACAAAAzwAAAAFQMjA3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAT3RoZXJQcm9jZXNzSW5hY3RpdmUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEBAAAAKkINAAAA";

class WorkflowSyncTest : public WorkflowTest {
 protected:
  // A workflow whose record the other process already has.
  void Settle() {
    // The sync has to come before the clear: it makes the current record the copy last sent, and
    // the clear then drops any packet this produced, so tests count only later ones.
    workflow_->syncWorkflowStateToPeer();
    context_.peer.Clear();
  }
  // Decodes the captured workflow packets in the order the peer lists them. It does not clear
  // them, so repeated calls return a growing list. A payload that fails to parse fails the test
  // and is left out, which also makes the list shorter than the packet count.
  std::vector<WorkflowSharedState> SentRecords() {
    std::vector<WorkflowSharedState> records;
    for (const auto& packet : context_.peer.Packets(CB_PktID_WorkflowState)) {
      std::string reason;
      const auto record = ParseSharedStatePayload(packet.payload, reason);
      EXPECT_TRUE(record) << reason;
      if (record) records.push_back(*record);
    }
    return records;
  }
};

TEST_F(WorkflowSyncTest, OnlyAChangeOfAComparedFieldIsSent) {
  // Each row changes one field alone: the errorKey row, for instance, leaves errorCode as it was.
  // Progress and errorDetail are the two changes that do not trigger a send by themselves.
  const struct {
    const char* name;
    std::function<void(WorkflowManager&)> change;
    bool sent;
  } rows[] = {
      {"no change", [](WorkflowManager&) {}, false},
      {"only progress", [](WorkflowManager& w) { w.sharedState().progress = 55.0f; }, false},
      {"only errorDetail", [](WorkflowManager& w) { w.setErrorDetail("HARNLoadFailure"); }, false},
      {"state", [](WorkflowManager& w) { w.sharedState().state = WorkflowState::INSTALL_MLM; }, true},
      {"uiAction", [](WorkflowManager& w) { w.sharedState().uiAction = UIAction::kRetry; }, true},
      {"installControl",
       [](WorkflowManager& w) { w.sharedState().installControl = InstallControl::kQuitDeclined; }, true},
      {"errorCode", [](WorkflowManager& w) { w.sharedState().errorCode = 48; }, true},
      {"confirmQuit", [](WorkflowManager& w) { w.sharedState().confirmQuit = 0; }, true},
      {"errorKey", [](WorkflowManager& w) { w.sharedState().setErrorKey("P48"); }, true},
      {"quitConfirmed", [](WorkflowManager& w) { w.sharedState().quitConfirmed = 1; }, true},
      {"closeButtonOverridden", [](WorkflowManager& w) { w.sharedState().closeButtonOverridden = 1; }, true},
      {"screen", [](WorkflowManager& w) { w.sharedState().screen = WorkflowScreen::SURVEY_SCREEN; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    workflow_ = std::make_unique<WorkflowManager>(context_);
    // The assignment above destroyed the manager of the previous row, so the context must be
    // pointed at the new one before anything uses it.
    context_.manager = workflow_.get();
    Settle();
    row.change(*workflow_);
    workflow_->syncWorkflowStateToPeer();
    const auto sent = SentRecords();
    // An assertion that stops the test, because sent[0] is read next.
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
    if (row.sent) {
      EXPECT_TRUE(ComparedFieldsEqual(sent[0], workflow_->sharedState().snapshot()));
    }
    // The packets were not cleared, so the count must stay at 1 for a sent row and 0 for an unsent
    // one.
    workflow_->syncWorkflowStateToPeer();
    EXPECT_EQ(SentRecords().size(), sent.size()) << "a second sync of the same record sent it again";
  }
}

TEST_F(WorkflowSyncTest, UnsentFieldsTravelWithTheNextChange) {
  Settle();
  // Neither this field nor errorDetail is compared, so the first sync sends nothing. The one
  // packet expected comes from the state change, and it carries the whole record. 37.5 is exact in
  // binary, so plain equality works.
  record().progress = 37.5f;
  workflow_->setErrorDetail("OtherProcessInactive");
  workflow_->syncWorkflowStateToPeer();
  record().state = WorkflowState::POST_MLM_INSTALL_PARENT;
  workflow_->syncWorkflowStateToPeer();
  const auto sent = SentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, WorkflowState::POST_MLM_INSTALL_PARENT);
  EXPECT_EQ(sent[0].progress, 37.5f);
  EXPECT_EQ(RecordTextValue(sent[0].errorDetail), "OtherProcessInactive");
}

TEST_F(WorkflowSyncTest, SettingTheScreenSendsNothingUntilTheNextSync) {
  Settle();
  // Times are whole seconds, so both bounds are inclusive: the screen may be set within the same
  // second as either reading.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
  EXPECT_GE(context_.screenShownTime(), before);
  EXPECT_LE(context_.screenShownTime(), static_cast<int64_t>(std::time(nullptr)));
  EXPECT_TRUE(context_.peer.Packets().empty());
  workflow_->syncWorkflowStateToPeer();
  const auto sent = SentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].screen, WorkflowScreen::MAIN_SCREEN);
}

TEST_F(WorkflowSyncTest, AReceivedRecordReplacesOursAndIsNeverSentBack) {
  Settle();
  record().state = WorkflowState::SHOW_MAIN_SCREEN;  // a local change not sent before the packet
  EXPECT_TRUE(workflow_->onPeerWorkflowState(kGoldenSharedState));
  const WorkflowSharedState now = record().snapshot();
  EXPECT_EQ(now.state, WorkflowState::INSTALLING_MLM);
  EXPECT_EQ(now.errorCode, 207u);
  EXPECT_EQ(workflow_->sharedState().errorKey(), "P207");
  EXPECT_EQ(workflow_->sharedState().errorDetail(), "OtherProcessInactive");
  EXPECT_EQ(now.progress, 42.5f);
  EXPECT_EQ(now.screen, WorkflowScreen::MAIN_SCREEN);

  // Receiving must update the copy last sent as well as the record. If only the record changed,
  // this sync would see a difference and echo the packet back.
  workflow_->syncWorkflowStateToPeer();
  EXPECT_TRUE(context_.peer.Packets().empty());
  record().installControl = InstallControl::kRetry;
  workflow_->syncWorkflowStateToPeer();
  const auto sent = SentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, WorkflowState::INSTALLING_MLM);
  EXPECT_EQ(sent[0].installControl, InstallControl::kRetry);
}

TEST_F(WorkflowSyncTest, APayloadThatIsNoRecordChangesNothing) {
  record().state = WorkflowState::INSTALLING_MLM;
  Settle();
  // Set after Settle, so it is a pending change that the bad payloads must neither overwrite nor
  // mark as sent.
  record().errorCode = 206;  // changed locally, not yet sent
  for (const char* payload : {"", "not a record", "AAAA"}) {
    SCOPED_TRACE(payload);
    // The handler returns true even for a payload it drops; the drop shows only in the log, with
    // one warning per payload for each kind of record.
    EXPECT_TRUE(workflow_->onPeerWorkflowState(payload));
    EXPECT_EQ(record().state, WorkflowState::INSTALLING_MLM);
    EXPECT_EQ(record().errorCode, 206u);
    EXPECT_TRUE(workflow_->onPeerWindowState(payload));
  }
  EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN, "Dropped a workflow record from the other process: "), 3);
  EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN, "Dropped a window record from the other process: "), 3);
  // The copy last sent is untouched too: the local change still goes out.
  workflow_->syncWorkflowStateToPeer();
  const auto sent = SentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].errorCode, 206u);
}

TEST_F(WorkflowSyncTest, TheWindowRecordIsSentWhenAnyFieldChangedAndNotEchoed) {
  WorkflowWindowRecord& window = workflow_->windowState();
  // An untouched window record already matches its copy last sent, so no Settle is needed here.
  workflow_->syncWindowStateToPeer();
  EXPECT_TRUE(context_.peer.Packets().empty());
  window.minutesLeftMax = 9;
  workflow_->syncWindowStateToPeer();
  workflow_->syncWindowStateToPeer();
  ASSERT_EQ(context_.peer.Count(CB_PktID_WindowState), 1u);
  EXPECT_EQ(context_.peer.Packets()[0].payload, WindowStatePayload({0, 9, 0}));

  context_.peer.Clear();
  EXPECT_TRUE(workflow_->onPeerWindowState(WindowStatePayload({3, 4, 80})));
  // The reference taken at the start still shows the received values, so the record is updated in
  // place.
  EXPECT_EQ(window.snapshot(), (WorkflowWindowState{3, 4, 80}));
  workflow_->syncWindowStateToPeer();
  EXPECT_TRUE(context_.peer.Packets().empty());
}

TEST_F(WorkflowSyncTest, TwoThreadsSyncingOneChangeSendItOnce) {
  Settle();
  // Yielding during a send lets the other thread run in the middle of a sync, which makes overlaps
  // more likely.
  context_.peer.onSend = [] { std::this_thread::yield(); };
  for (int round = 1; round <= 200; ++round) {
    record().errorCode = static_cast<uint32_t>(round);
    // A latch cannot be reset, so each round needs a new one. It releases both threads together
    // once the second arrives.
    std::latch start(2);
    auto sync = [&] {
      start.arrive_and_wait();
      workflow_->syncWorkflowStateToPeer();
    };
    std::thread first(sync);
    std::thread second(sync);
    first.join();
    second.join();
    // Packets pile up over the rounds, so the total equals the round number: after round 3 a
    // duplicate would make it 4 and a lost change 2.
    ASSERT_EQ(context_.peer.Packets().size(), static_cast<size_t>(round)) << "round " << round;
  }
}

TEST_F(WorkflowSyncTest, TwoThreadsChangingAndSyncingLeaveTheNewestRecordSentLast) {
  Settle();
  context_.peer.onSend = [] { std::this_thread::yield(); };
  for (uint32_t round = 1; round <= 200; ++round) {
    std::latch start(2);
    auto changeAndSync = [&](uint32_t code) {
      start.arrive_and_wait();
      record().errorCode = code;
      workflow_->syncWorkflowStateToPeer();
    };
    // Round 1 uses codes 2 and 3, round 2 uses 4 and 5, so no code repeats and each write is a
    // real change.
    std::thread first(changeAndSync, 2 * round);
    std::thread second(changeAndSync, 2 * round + 1);
    first.join();
    second.join();
    const auto sent = SentRecords();
    ASSERT_FALSE(sent.empty());
    // A round may send one packet or two: if 2 and then 3 are written before either sync, one
    // packet with 3 covers both. So only the last packet is checked. A sync that read 2 but sent
    // it after the other had sent 3 would leave the peer with an old code, and fail here.
    ASSERT_EQ(sent.back().errorCode, record().errorCode.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace workflow_test
