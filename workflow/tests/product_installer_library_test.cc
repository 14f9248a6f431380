// The product installer library's reports and their answers, with the workflow's part recorded: the pending
// decision of the record's install control, the page's progress (the highest percent shown stays the mark), the
// errors reported and the proxy texts a retry of 212 hands the library; and the start of the install thread without
// a loaded library.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "workflow/fakes/install_error_sink_fake.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/product_installer_library.h"

namespace workflow_test {
namespace {

using Flag = WorkflowContext::Flag;

// The library's constructor wants a progress callback. The tests call onProgressRecord directly,
// so this one only has to be a valid function that lets the install go on.
int32_t NoProgress(HarnProgressRecord*) { return kHarnCarryOn; }

// The workflow's part: the records and their sends, the errors recorded.
class RecordingWorkflow : public HarnWorkflowHost {
 public:
  // The error is recorded for the test and its code kept as well, so that lastReportedErrorCode()
  // answers with the latest one, or 0 before the first.
  void handleInstallError(uint32_t errorCode, bool recoverable) override {
    errors.handleInstallError(errorCode, recoverable);
    lastReported = errorCode;
  }
  void setErrorDetail(const std::string& detail) override { errors.setErrorDetail(detail); }
  WorkflowRecord& sharedState() override { return record; }
  WorkflowWindowRecord& windowState() override { return window; }
  // Nothing is sent; the count is enough for a test to tell whether the other process would have
  // been told.
  void syncWorkflowStateToPeer() override { ++syncs; }
  uint32_t lastReportedErrorCode() const override { return lastReported; }

  workflow_fakes::RecordingErrorSink errors;
  WorkflowRecord record;
  WorkflowWindowRecord window;
  // These are atomic because the install thread may reach them while the test's own thread holds
  // the object.
  std::atomic<int> syncs{0};
  std::atomic<uint32_t> lastReported{0};
};

// The order of the members matters: the applications list is built from the context's application,
// and the library from references to the members above it, so it comes last and is destroyed
// first.
struct LibraryUnderTest {
  LibraryUnderTest() : applicationsList(context.application) {}

  analytics_fakes::RecordingAnalytics analytics;
  workflow_fakes::FakeWorkflowContext context;
  RecordingWorkflow workflow;
  MlmApplication applicationsList;
  WorkflowTimings timings;
  ProductInstallerLibrary library{context, workflow, applicationsList, timings, &NoProgress};
};

// The record carries the type and the recoverable mark as plain numbers, hence the cast and the 1
// or 0. The proxy texts are left untouched, and the retry test below relies on their being null at
// first.
HarnProgressRecord Report(HarnProgressType type, float progress, uint32_t errorCode = 0, bool recoverable = false) {
  HarnProgressRecord record;
  record.type = static_cast<uint32_t>(type);
  record.progress = progress;
  record.errorCode = errorCode;
  record.recoverable = recoverable ? 1 : 0;
  return record;
}

TEST(ProductInstallerLibraryTest, EachReportIsAnsweredFromThePendingDecisionAndTheReportsOwnError) {
  const struct {
    const char* name;
    InstallControl pending;
    bool silent;
    HarnProgressRecord report;
    // What follows.
    int32_t answer;
    InstallControl controlAfter;
    std::vector<std::string> errors;
    std::vector<std::string> viewCalls;
  } rows[] = {
      {"plain progress is shown on the page's scale", InstallControl::kNone, false,
       Report(HarnProgressType::kProgress, 50), kHarnCarryOn, InstallControl::kNone, {},
       {"updateMLMProgress(52|true)"}},
      {"a decision pending: ask again", InstallControl::kAwaitingDecision, false,
       Report(HarnProgressType::kProgress, 50), kHarnWait, InstallControl::kAwaitingDecision, {}, {}},
      {"the user declined to quit: resume", InstallControl::kQuitDeclined, false,
       Report(HarnProgressType::kProgress, 50), kHarnResume, InstallControl::kNone, {}, {}},
      {"the user confirmed the quit: cancel", InstallControl::kQuitConfirmed, false,
       Report(HarnProgressType::kProgress, 50), kHarnCancel, InstallControl::kNone, {}, {}},
      {"the user retried: retry", InstallControl::kRetry, false, Report(HarnProgressType::kError, 0, 206, true),
       kHarnRetry, InstallControl::kNone, {}, {}},
      {"a recoverable error waits for the user", InstallControl::kNone, false,
       Report(HarnProgressType::kError, 0, 206, true), kHarnWait, InstallControl::kAwaitingDecision,
       {"error(206, recoverable)"}, {}},
      {"a recoverable error in a silent run stops the library", InstallControl::kNone, true,
       Report(HarnProgressType::kError, 0, 206, true), kHarnCancel, InstallControl::kAwaitingDecision,
       {"error(206, recoverable)"}, {}},
      {"an error the library cannot retry stops it", InstallControl::kNone, false,
       Report(HarnProgressType::kError, 0, 207), kHarnCancel, InstallControl::kNone, {"error(207, fatal)"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LibraryUnderTest test;
    test.context.SetFlag(Flag::kSilent, row.silent);
    test.workflow.record.installControl = row.pending;
    // The report is copied because the rows are const and onProgressRecord may write to the
    // record, as it does with the proxy texts.
    HarnProgressRecord report = row.report;

    // A pending decision is answered before the report itself is looked at: with kRetry pending,
    // error 206 gets kHarnRetry and is not reported anew, while with nothing pending the same
    // error is reported and waits.
    EXPECT_EQ(test.library.onProgressRecord(report), row.answer);
    // An answer from the user is used up: declined, confirmed and retry each go back to kNone,
    // while kAwaitingDecision stays until someone decides. The silent run also ends in
    // kAwaitingDecision, although it cancels at once.
    EXPECT_EQ(test.workflow.record.installControl.load(), row.controlAfter);
    EXPECT_EQ(test.workflow.errors.Reports(), row.errors);
    // Only the plain row reaches the page, where the library's 50 is shown as 52. With a decision
    // pending, the same 50 shows nothing.
    EXPECT_EQ(test.context.view.Calls(), row.viewCalls);
  }
}

TEST(ProductInstallerLibraryTest, NobodyLeftToAnswerCancelsTheLibraryWhateverIsPending) {
  const struct {
    const char* name;
    bool quit;
    bool channelEnded;
  } rows[] = {
      {"this process stops", true, false},
      {"the other process has gone", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LibraryUnderTest test;
    test.context.setQuitFlag(row.quit);
    test.context.peer.ended = row.channelEnded;
    // With someone left to answer, this pending decision would give kHarnWait. The cancel has to
    // win, or the library would keep asking for an answer that cannot come.
    test.workflow.record.installControl = InstallControl::kAwaitingDecision;
    HarnProgressRecord report = Report(HarnProgressType::kProgress, 10);
    EXPECT_EQ(test.library.onProgressRecord(report), kHarnCancel);
    EXPECT_TRUE(test.workflow.errors.Reports().empty());
    // The stop is neither reported as an error nor sent to the other process.
    EXPECT_EQ(test.workflow.syncs, 0);
  }
}

TEST(ProductInstallerLibraryTest, TheHighestPercentShownStaysTheMark) {
  LibraryUnderTest test;
  // 40 is shown as 43, then 30 and 35 are both below the mark. The 35 is there because it is
  // higher than the 30 before it: a mark that had dropped to 30 would show it.
  for (float progress : {40.0f, 30.0f, 35.0f, 100.0f}) {
    HarnProgressRecord report = Report(HarnProgressType::kProgress, progress);
    EXPECT_EQ(test.library.onProgressRecord(report), kHarnCarryOn);
  }
  EXPECT_EQ(test.context.view.Calls(),
            (std::vector<std::string>{"updateMLMProgress(43|true)", "updateMLMProgress(100|true)"}));
  // The record holds the library's own percent, not the page's scaled one; at 100 the two are
  // equal.
  EXPECT_EQ(test.workflow.record.progress.load(), 100.0f);
}

TEST(ProductInstallerLibraryTest, ARetryOfTheProxyErrorHandsTheLibraryTheCredentialsTheUserGave) {
  LibraryUnderTest test;
  test.context.setProxyCredentials("ann", "s3cret");
  test.workflow.record.installControl = InstallControl::kRetry;
  HarnProgressRecord report = Report(HarnProgressType::kError, 0, install_errors::kProxyAuthenticationRequired, true);
  EXPECT_EQ(test.library.onProgressRecord(report), kHarnRetry);
  // The texts are read after onProgressRecord has returned, so they must live longer than the call
  // that set them.
  ASSERT_NE(report.proxyUserName, nullptr);
  ASSERT_NE(report.proxyPassword, nullptr);
  EXPECT_STREQ(report.proxyUserName, "ann");
  EXPECT_STREQ(report.proxyPassword, "s3cret");
  // Another error's retry hands over nothing.
  test.workflow.record.installControl = InstallControl::kRetry;
  HarnProgressRecord other = Report(HarnProgressType::kError, 0, 206, true);
  EXPECT_EQ(test.library.onProgressRecord(other), kHarnRetry);
  // The credentials are still in the context, so a null here shows that the error's code decides
  // whether they are handed over.
  EXPECT_EQ(other.proxyUserName, nullptr);
}

TEST(ProductInstallerLibraryTest, AnInstallWithoutALoadedLibraryFailsAsAnInvalidLibrary) {
  LibraryUnderTest test;
  // The start succeeds even with no library loaded; the failure is found afterwards and comes out
  // through the reports and the record.
  ASSERT_TRUE(test.library.startInstallThread());
  // The close comes before the checks so that they see what the thread has finished writing.
  test.library.close();
  EXPECT_EQ(test.workflow.errors.Reports(),
            (std::vector<std::string>{"detail(InvalidHARN)", "error(1, fatal)"}));
  // Besides the two reports, the record itself must carry the fatal state and the code, since the
  // record is what the other process is sent.
  EXPECT_EQ(test.workflow.record.state.load(), WorkflowState::FATAL_ERROR_STATE);
  EXPECT_EQ(test.workflow.record.errorCode.load(), install_errors::kGenericError);
  // The exact number of sends is left open; what counts is that the failure was sent at least
  // once.
  EXPECT_GE(test.workflow.syncs, 1);
}

}  // namespace
}  // namespace workflow_test
