// The records' progress against the copy last sent: the page is to show a progress only when it rises above what
// the other process has, a received record's progress counts as had, and taking a progress sends nothing.
#include "workflow/peer_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/workflow_shared_state.h"

namespace workflow_test {
namespace {

TEST(PeerRecordsTest, AProgressIsToBeShownOnlyWhenItRisesAboveTheOneTheOtherProcessHas) {
  WorkflowSharedState peerRecord;
  peerRecord.progress = 50.0f;
  const std::string peerPayload = SharedStatePayload(peerRecord);
  const struct {
    const char* name;
    float percent;
    bool receivedBefore;  // the other process's record (progress 50) arrives first
    bool shown;
  } rows[] = {
      {"the first progress", 2.0f, false, true},
      {"the same again", 2.0f, false, false},
      {"higher", 5.0f, false, true},
      {"lower", 3.0f, false, false},
      {"below the received record's", 40.0f, true, false},
      {"above it", 100.0f, false, true},
  };
  workflow_fakes::FakeWorkflowContext context;
  PeerRecords records(context);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.receivedBefore) {
      ASSERT_TRUE(records.onPeerWorkflowState(peerPayload));
    }
    EXPECT_EQ(records.raiseProgress(row.percent), row.shown);
    EXPECT_EQ(records.sharedState().progress.load(), row.percent) << "the record takes it either way";
  }
  EXPECT_TRUE(context.peer.Packets().empty());
}

}  // namespace
}  // namespace workflow_test
