// The product install's progress and errors as the applet host reports them: the page's product bar, the way out
// of INSTALLING_PRODUCT, and the alert each product installer error code shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launch_config.h"
#include "workflow/tests/install_end_fixture.h"

namespace workflow_test {
namespace {

using S = WorkflowState;

// The default type is the panel's running progress. A finished product needs kProductInstalled,
// because a percent of 100 alone does not end the state.
ProductProgressRecord Progress(float percent, ProductProgressType type = ProductProgressType::kPanelProgress) {
  ProductProgressRecord record;
  record.progress = percent;
  record.type = type;
  return record;
}

// The defaults describe an error that can be resumed and has neither parameters nor a link.
// `parameters` is XML text, from which the alert takes the name it shows.
ProductProgressRecord Error(uint32_t code, bool resumable = true, const char* parameters = nullptr,
                            const char* link = nullptr) {
  ProductProgressRecord record;
  record.type = ProductProgressType::kError;
  record.errorCode = code;
  record.isErrorResumable = resumable;
  record.errorParamXML = parameters;
  record.moreInfoLink = link;
  return record;
}

class ProductProgressTest : public InstallEndTest {
 public:
  // The name is set on the context, which outlives RenewWorkflow(), so it holds for every row. It
  // fills the parameter of alerts that name the product, such as the one for 999.
  ProductProgressTest() { context_.application.launchConfig.setValue("productName", "Photo Suite"); }
};

TEST_F(ProductProgressTest, TheProductBarRunsFrom7To99AndNeverBackwards) {
  record().state = S::INSTALLING_PRODUCT;
  // Five reports give three calls: 0 shows as 7 and 50 as 53, the 40 is dropped, and the last two
  // together move the bar to 99 just once.
  for (float percent : {0.0f, 50.0f, 40.0f, 99.0f, 100.0f}) {
    WorkflowManager::updateProductProgressCallbackProc(Progress(percent));
  }
  EXPECT_EQ(context_.view.Calls(), (std::vector<std::string>{"updateProductProgress(7)", "updateProductProgress(53)",
                                                              "updateProductProgress(99)"}));
  // The message compares the percents as reported, so the current value is 50 and not the 53 shown
  // on the page.
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_DEBUG,
                          "Got incorrect progress value from apps panel. Ignoring. Current progress : 50.000000, "
                          "received progress : 40.000000"));
  // Even a report of 100 percent leaves the state alone.
  EXPECT_EQ(record().state, S::INSTALLING_PRODUCT);

  // After an error the bar starts again from the next report.
  WorkflowManager::updateProductProgressCallbackProc(Error(118));
  // The alert for 118 and the earlier bar calls are cleared, so the next check sees the new report
  // alone.
  context_.view.Clear();
  WorkflowManager::updateProductProgressCallbackProc(Progress(10));
  // 10 is far below what was reached before the error and would have been ignored; that it shows
  // as 16 proves the mark was reset.
  EXPECT_EQ(context_.view.Calls(), std::vector<std::string>{"updateProductProgress(16)"});
}

TEST_F(ProductProgressTest, OnlyTheInstallingStateListensAndItsEndGoesToTheLaunch) {
  const struct {
    const char* name;
    S state;
    ProductProgressRecord record;
    S next;
    std::vector<std::string> commands;
  } rows[] = {
      {"installed", S::INSTALLING_PRODUCT, Progress(100, ProductProgressType::kProductInstalled),
       S::LAUNCH_PRODUCT_AND_MLM, {}},
      {"the panel cancelled: cancel, then the launch", S::INSTALLING_PRODUCT, Error(205), S::LAUNCH_PRODUCT_AND_MLM,
       {"cancel"}},
      {"installed, outside the state", S::LAUNCH_PRODUCT_AND_MLM, Progress(100, ProductProgressType::kProductInstalled),
       S::LAUNCH_PRODUCT_AND_MLM, {}},
      {"an error, outside the state", S::TERMINATE_BRIX, Error(118), S::TERMINATE_BRIX, {}},
      {"progress, outside the state", S::INSTALLING_MLM, Progress(50), S::INSTALLING_MLM, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new workflow. The view is cleared after that, so calls made while renewing
    // do not count against the row.
    RenewWorkflow();
    context_.view.Clear();
    record().state = row.state;
    // An alert is left waiting so that the row can show whether the report drops it: inside the
    // state it becomes kNone, outside it stays.
    record().uiAction = UIAction::kAlertShown;
    // The applet host's commands and the log are not cleared between rows, so both are marked here
    // and only what comes later is compared.
    const size_t commandsBefore = context_.applet.Commands().size();
    const size_t mark = LogMark();

    // The callback is static and is handed just the record, so it has to reach the current
    // workflow by itself. It returns 0 for reports it ignores as well.
    EXPECT_EQ(WorkflowManager::updateProductProgressCallbackProc(row.record), 0);

    EXPECT_EQ(record().state, row.next);
    const bool inState = row.state == S::INSTALLING_PRODUCT;
    EXPECT_EQ(record().uiAction, inState ? UIAction::kNone : UIAction::kAlertShown) << "a waiting alert is dropped";
    std::vector<std::string> commands;
    const auto all = context_.applet.Commands();
    for (size_t i = commandsBefore; i < all.size(); ++i) commands.push_back(all[i].action);
    EXPECT_EQ(commands, row.commands);
    EXPECT_TRUE(context_.view.Calls().empty());
    // The comparison works both ways: the message must appear when the report is ignored and must
    // be absent when it is handled.
    EXPECT_EQ(LoggedSince(mark, quil::QUIL_LOG_INFO,
                          "WorkflowManager::updateProductProgressCallbackProc : Ignoring Apps progress message as we "
                          "are not in Product Installing State!"),
              !inState);
  }
}

TEST_F(ProductProgressTest, EachErrorCodeShowsItsAlert) {
  // The element's name matters: the conflict alert takes conflictingProcess and the disk alert
  // driveName, giving "Photo Editor" and "Data" as parameters.
  const char* conflict = "<params><conflictingProcess>Photo Editor</conflictingProcess></params>";
  const char* drive = "<params><driveName>Data</driveName></params>";
  const struct {
    const char* name;
    ProductProgressRecord record;
    std::vector<std::string> view;
  } rows[] = {
      {"a conflicting process names it, continue, parameters at the end", Error(131, true, conflict),
       {"showErrorAlert(ProductInstallationconflictingProcessErr|3|C131|Photo "
        "Editor|ProductInstallationTitleConflict||true)"}},
      {"disk space names the drive, retry when resumable", Error(120, true, drive),
       {"showErrorAlert(ProductInstallationdiskSpaceErr|2|C120|Data|ProductInstallationTitlediskSpaceErr||false)"}},
      {"unreadable parameters: the alert without them", Error(120, true, "<params><driveName>"),
       {"showErrorAlert(ProductInstallationdiskSpaceErr|2|C120||ProductInstallationTitlediskSpaceErr||false)"}},
      {"disk space, not resumable: close only", Error(203, false, drive),
       {"showErrorAlert(ProductInstallationdiskSpaceErr|0|C203|Data|ProductInstallationTitlediskSpaceErr||false)"}},
      {"an invalid file closes", Error(104), {"showErrorAlert(ProductInstallationInvalidFile|0|C104||||false)"}},
      {"a code not listed names the product", Error(999),
       {"showErrorAlert(ProductInstallationInitializeFailed|2|C999|Photo Suite|||false)"}},
      {"a file that exists gives the link", Error(145, true, nullptr, "https://help.example/145"),
       {"showErrorAlert(ProductInstallationFileAlreadyExist|0|C145||InstallationFailedTitle|https://help.example/145|"
        "false)"}},
      {"a network error without a link has none", Error(118, true, nullptr, "https://help.example/118"),
       {"showErrorAlert(ProductInstallationnetworkUnavailable|2|C118||ProductInstallationTitlegenericHTTPError||"
        "false)"}},
      {"no disk space at the location asks for another", Error(133),
       {"showPathErrorAlert(ProductInstallationTitlediskSpaceErr|ProductInstallationdiskSpaceErr3|/opt/Photo|false|)"}},
      {"no access at the location names the product", Error(140),
       {"showPathErrorAlert(ProductInstallationTitleRegistryError|ProductInstallationaccessPermissionErrNew|/opt/"
        "Photo|false|Photo Suite)"}},
      {"not a full path", Error(181),
       {"showPathErrorAlert(ProductInstallationTitleInvalidPath|ProductInstallationNotFullPathError|/opt/"
        "Photo|false|)"}},
      {"proxy authentication without credentials asks for them", Error(124), {"showProxyAlert()"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RenewWorkflow();
    // The location belongs to the workflow, so it is set again after each renewal; the path alerts
    // repeat it.
    workflow_->setInstallLocation("/opt/Photo");
    context_.view.Clear();
    record().state = S::INSTALLING_PRODUCT;
    WorkflowManager::updateProductProgressCallbackProc(row.record);
    // For 120 with the drive's parameters the fields read: button kind 2 for retry, code C120,
    // parameter Data. Code 203 gives the same alert with kind 0, because its record is not
    // resumable. The link is passed on for 145 but left out for 118.
    EXPECT_EQ(context_.view.Calls(), row.view);
    EXPECT_EQ(record().state, S::INSTALLING_PRODUCT) << "the user's answer moves on";
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix. Each row expects at least one call, which front() needs.
    const bool pathAlert = row.view.front().rfind("showPathErrorAlert", 0) == 0;
    if (pathAlert) {
      EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
      // A path alert is recorded under one common key whatever the code, so 133, 140 and 181 all
      // give "PathError", while other alerts keep their own, such as "C104".
      EXPECT_EQ(record().errorKey(), "PathError");
      EXPECT_EQ(record().confirmQuit, 1);
    } else if (row.record.errorCode != 124) {
      EXPECT_EQ(record().errorKey(), "C" + std::to_string(row.record.errorCode));
    }
  }
}

TEST_F(ProductProgressTest, ProxyAuthenticationWithCredentialsRetriesAtOnce) {
  // This is the only difference from the 124 row above, where the missing credentials lead to the
  // proxy alert.
  context_.setProxyCredentials("ann", "s3cret");
  record().state = S::INSTALLING_PRODUCT;
  WorkflowManager::updateProductProgressCallbackProc(Error(124));
  EXPECT_TRUE(context_.view.Calls().empty());
  const auto commands = context_.applet.Commands();
  // All commands since the fixture began are counted, so the retry must be the only one, and the
  // ASSERT guards the index below.
  ASSERT_EQ(commands.size(), 1u);
  // The retry carries the name and the password with it, and its last field stays unset.
  EXPECT_EQ(commands[0], (workflow_fakes::FakeAppletHost::Command{"retry", "ann", "s3cret", std::nullopt}));
}

}  // namespace
}  // namespace workflow_test
