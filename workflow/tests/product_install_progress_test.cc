// The product install over a recording workflow: the install thread's start and its failure, the products
// another installer's cancel left done, and the alerts reaching the workflow's two kinds of alert.
#include "workflow/product_install_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/fakes/install_error_sink_fake.h"
#include "workflow/fakes/workflow_context_fake.h"

namespace workflow_test {
namespace {

using S = WorkflowState;

// The workflow as the product install reaches it: the record, a location, and each command and alert recorded.
class RecordingInstallWorkflow : public ProductInstallWorkflow {
 public:
  // The reference lets a test set the state in place before it hands over a report.
  WorkflowRecord& sharedState() override { return record; }
  // The fixed path comes back in the expected text of the location alert, which shows that the
  // location was asked of the workflow.
  std::string getInstallLocation() const override { return "/opt/Photo"; }
  void sendProductCommand(const std::string& command, bool withInstallLocation) override {
    // Commands and alerts share one list, so a test sees their order and also that nothing else
    // was called.
    calls.push_back(command + (withInstallLocation ? "(location)" : ""));
  }
  void showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                 const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                 bool appendParamsAtEnd) override {
    // Empty arguments keep their place between the bars. In "C104||||false" the three empty fields
    // are the parameter, the title and the link.
    calls.push_back("showError(" + errorType + "|" + std::to_string(buttonKind) + "|" + errorCode + "|" + errorParam +
                    "|" + errorTitle + "|" + moreInfoLink + "|" + (appendParamsAtEnd ? "true" : "false") + ")");
  }
  void showInstallLocationError(const std::string& title, const std::string& text, const std::string& installLocation,
                                bool showAlertIcon, const std::string& errorParam) override {
    calls.push_back("showInstallLocationError(" + title + "|" + text + "|" + installLocation + "|" +
                    (showAlertIcon ? "true" : "false") + "|" + errorParam + ")");
  }

  WorkflowRecord record;
  std::vector<std::string> calls;
};

// The progress is built from references to the other three, so it is declared last and destroyed
// first.
struct ProgressUnderTest {
  workflow_fakes::FakeWorkflowContext context;
  RecordingInstallWorkflow workflow;
  workflow_fakes::RecordingErrorSink errors;
  ProductInstallProgress progress{context, workflow, errors};
};

// Fields not set here keep the record's own defaults, so the rows depend on the type, the code and
// the context alone.
ProductProgressRecord Report(ProductProgressType type, uint32_t code = 0, const char* productContext = nullptr) {
  ProductProgressRecord record;
  record.type = type;
  record.errorCode = code;
  record.context = productContext;
  return record;
}

TEST(ProductInstallProgressTest, TheInstallThreadReportsAFailedStartAndOnlyAStartedWorkflowCounts) {
  const struct {
    const char* name;
    int startResult;
    bool started;
    std::vector<std::string> reports;
  } rows[] = {
      {"the applet host's workflow runs", 0, true, {}},
      {"it does not start: the detail, then a fatal error",
       3,
       false,
       {"detail(LMIMStartWorkflowFailure)", "error(1, fatal)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgressUnderTest under;
    // The result is set before the thread starts, because the thread is what asks the applet host
    // to start.
    under.context.applet.startResult = row.startResult;
    ASSERT_TRUE(under.progress.startInstallThread());
    // The checks below read what the thread has left, so the close comes before them.
    under.progress.close();
    EXPECT_EQ(under.progress.appletWorkflowStarted(), row.started);
    // The applet host's result 3 is not passed on as the error code: the report is the detail and
    // then the fatal error 1, in that order. A start that works reports nothing.
    EXPECT_EQ(under.errors.Reports(), row.reports);
    EXPECT_FALSE(under.progress.startInstallThread()) << "no start after close";
  }
}

TEST(ProductInstallProgressTest, AReportReachesTheWorkflowOnlyInTheInstallingState) {
  const struct {
    const char* name;
    S state;
    ProductProgressRecord record;
    std::vector<std::string> calls;
    bool productDone;
  } rows[] = {
      {"another installer's cancel leaves the product done",
       S::INSTALLING_PRODUCT,
       Report(ProductProgressType::kForeignInstallCancelled, 0, "PHSP"),
       {},
       true},
      {"the same outside the state",
       S::INSTALLING_MLM,
       Report(ProductProgressType::kForeignInstallCancelled, 0, "PHSP"),
       {},
       false},
      {"a location error asks for another location",
       S::INSTALLING_PRODUCT,
       Report(ProductProgressType::kError, 179),
       {"showInstallLocationError(ProductInstallationTitleInvalidPath|ProductInstallationNotFullPathError|/opt/"
        "Photo|false|)"},
       false},
      {"another error shows its alert",
       S::INSTALLING_PRODUCT,
       Report(ProductProgressType::kError, 104),
       {"showError(ProductInstallationInvalidFile|0|C104||||false)"},
       false},
      {"the panel's cancel is passed on",
       S::INSTALLING_PRODUCT,
       Report(ProductProgressType::kError, 205),
       {"cancel"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgressUnderTest under;
    // The state alone separates the first two rows: the same cancelled report marks a product done
    // in INSTALLING_PRODUCT and does nothing in INSTALLING_MLM.
    under.workflow.record.state = row.state;
    under.progress.onProgressRecord(row.record);
    // The code picks the way out: 179 asks for another location, 104 shows an ordinary alert with
    // its code as "C104", and 205 shows none and sends the cancel command.
    EXPECT_EQ(under.workflow.calls, row.calls);
    // The panel's own cancel, 205, does not count as a product done, although another installer's
    // cancel does.
    EXPECT_EQ(under.progress.anyProductDone(), row.productDone);
    // Errors during the install go out as the workflow's alerts; the error sink, which gets a
    // failed start, stays empty here.
    EXPECT_TRUE(under.errors.Reports().empty());
  }
}

}  // namespace
}  // namespace workflow_test
