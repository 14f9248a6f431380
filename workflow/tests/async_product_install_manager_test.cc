// The asynchronous installs: the apps panel's auto-install status and deployment events folded into one
// managed-component value, the shares of the bar, the end of the product install for the suite installers, when a
// product installs asynchronously, and the payload's products installed by the setup stand-in.
#include "workflow/async_product_install_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/launch_config.h"
#include "testsupport/hostile_user.h"
#include "workflow/tests/install_end_fixture.h"

namespace workflow_test {
namespace {

using S = WorkflowState;

// Builds the status message with one entry for each code, all with version 1.0. An empty list
// gives a valid message without components.
std::string Status(const std::vector<std::string>& codes) {
  std::string xml = "<AutoInstalls>";
  for (const std::string& code : codes) xml += "<AutoInstall><sapcode>" + code + "</sapcode><version>1.0</version></AutoInstall>";
  return xml + "</AutoInstalls>";
}

// Builds one deployment event. The product version is fixed at 2.1, which is why the error test
// below expects the key "MBRG_2.1" for the code "MBRG".
std::string Event(const std::string& code, const std::string& type, int progress = 0, int errorCode = 0) {
  return "<message><productCode>" + code + "</productCode><eventType>" + type + "</eventType><progress>" +
         std::to_string(progress) + "</progress><errorCode>" + std::to_string(errorCode) +
         "</errorCode><productVersion>2.1</productVersion></message>";
}

class AsyncInstallsTest : public InstallEndTest {
 public:
  // Unsets the products folder, so these tests start without a payload; PayloadInstallTest sets
  // its own folder later.
  AsyncInstallsTest() { Installs().setProductsFolder(""); }
  AsyncProductInstallManager& Installs() { return context_.asyncInstalls; }
};

// The bar keeps its first 10 points apart, and the managed components and the product split the
// other 90 by size. The product's base is 10 plus the managed share. With a productSize of
// 52428800 (50 * 1024 * 1024) and one component counted as equally large, the share is 90 * 50 /
// 100 = 45 and the base 55.
TEST_F(AsyncInstallsTest, TheStatusSetsTheManagedShareOfTheBar) {
  const struct {
    const char* name;
    std::vector<std::string> components;
    const char* productSize;  // null: none in the launch data
    float share;
    float base;
    std::vector<float> reported;  // what the host is told at once
  } rows[] = {
      {"nothing to wait for: complete at once", {}, nullptr, 90.0f, 100.0f, {100.0f}},
      {"one component as large as the product: half each", {"MBRG"}, "52428800", 45.0f, 55.0f, {}},
      {"no components but a product: the product takes it all", {}, "7340032", 0.0f, 10.0f, {}},
      {"three components, no product", {"A", "B", "C"}, nullptr, 90.0f, 100.0f, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own manager, since components registered by one row would otherwise count
    // in the shares of the next.
    AsyncProductInstallManager installs(context_);
    context_.application.launchConfig.setValue("productSize", row.productSize ? row.productSize : "");
    // The applet keeps its reports through all the rows, so the count taken here marks where this
    // row's own reports begin.
    const size_t reportedBefore = context_.applet.ReportedProgress().size();
    installs.onAutoInstallAppsStatus(Status(row.components));
    EXPECT_FLOAT_EQ(installs.managedComponentShare(), row.share);
    EXPECT_FLOAT_EQ(installs.productProgressBase(), row.base);
    const auto reported = context_.applet.ReportedProgress();
    // Compares only the reports added by this row. Only the row with nothing to wait for reports
    // at once, because no later event would move the bar.
    EXPECT_EQ(std::vector<float>(reported.begin() + static_cast<long>(reportedBefore), reported.end()), row.reported);
    for (const std::string& code : row.components) EXPECT_TRUE(installs.hasProgressContributor(code));
  }
}

// The rows build on each other through one manager, so their order is part of the test. With two
// components the overall value is the sum of both divided by two: 50 and 0 give 25, 50 and a
// cancelled one counted as 100 give 75, and 100 twice gives 100.
TEST_F(AsyncInstallsTest, ComponentProgressAveragesAndNeverGoesBack) {
  context_.application.launchConfig.setValue("sapCode", "PHSP");
  Installs().onAutoInstallAppsStatus(Status({"AAA", "BBB"}));
  const struct {
    const char* name;
    std::string event;
    // The average over both components after this event, not the value of the component it names.
    float overall;
  } rows[] = {
      {"progress of one of two", Event("AAA", "Install-Progress", 50), 25.0f},
      {"a lower value for it changes nothing", Event("AAA", "Install-Progress", 40), 25.0f},
      {"another product is not counted", Event("ZZZ", "Install-Progress", 90), 25.0f},
      {"an event type in another case is not one", Event("BBB", "install", 0), 25.0f},
      {"not XML", "<message><productCode>BBB", 25.0f},
      {"a start counts nothing", Event("BBB", "Install-Start"), 25.0f},
      {"a cancelled component counts as finished", Event("BBB", "Install-Cancel", 30, 215), 75.0f},
      {"the other one finishes", Event("AAA", "Install"), 100.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installs().onProductDeploymentEvent(row.event);
    EXPECT_FLOAT_EQ(Installs().overallProgress(), row.overall);
  }
  // The bar's managed share: from 10 up to 10 + 90 (no product size).
  EXPECT_EQ(context_.applet.ReportedProgress(), (std::vector<float>{32.5f, 77.5f, 100.0f}));
  EXPECT_TRUE(context_.applet.appsPanelHeaderBarFlag.load());
}

// Seven does not divide 100 evenly, so the average runs through many fractions on its way. It must
// still arrive at 100 and move the workflow on, and it must not do so early.
TEST_F(AsyncInstallsTest, SevenComponentsInOnePercentStepsFinishTheSuitesProductInstall) {
  context_.application.launchConfig.setValue("sapCode", "KLMC");
  const std::vector<std::string> codes = {"C1", "C2", "C3", "C4", "C5", "C6", "C7"};
  Installs().onAutoInstallAppsStatus(Status(codes));
  record().state = S::INSTALLING_PRODUCT;
  // Set to something other than kNone, so that the check after the loop shows the end of the
  // install resetting the pending action.
  record().uiAction = UIAction::kAlertShown;
  for (int percent = 1; percent <= 100; ++percent) {
    for (const std::string& code : codes) {
      Installs().onProductDeploymentEvent(Event(code, "Install-Progress", percent));
    }
    // Checked after all seven components have reported the same percentage. At 99 the average is
    // 99 and the state must still be INSTALLING_PRODUCT; the round of 100 is the one that ends it.
    if (percent < 100) {
      EXPECT_EQ(record().state, S::INSTALLING_PRODUCT) << percent;
    }
  }
  EXPECT_FLOAT_EQ(Installs().overallProgress(), 100.0f);
  EXPECT_EQ(record().state, S::LAUNCH_PRODUCT_AND_MLM);
  EXPECT_EQ(record().uiAction, UIAction::kNone);
  const auto reported = context_.applet.ReportedProgress();
  // A fatal check, because back() below must not be called on an empty list.
  ASSERT_FALSE(reported.empty());
  // Strictly greater: the host must see neither a step back nor the same value twice in a row.
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  EXPECT_FLOAT_EQ(reported.back(), 100.0f);

  // A late report of a finished workflow never sends it back to the launch.
  record().state = S::TERMINATE_BRIX;
  // Goes straight to the setter with the finishing value, so only the workflow's state can keep it
  // from moving on to the launch again.
  Installs().setOverallProgress(100.0f);
  EXPECT_EQ(record().state, S::TERMINATE_BRIX);
}

// A failed component keeps the progress it reported, unlike a cancelled one, which counts as
// finished: 60 for one of two components gives 30 overall. The error code 118 appears in the alert
// as "C118".
TEST_F(AsyncInstallsTest, AComponentsInstallErrorReachesTheUserAndTheAppsPanel) {
  context_.application.launchConfig.setValue("sapCode", "QRPK");
  // Set beforehand so that the check below proves the error clears it.
  context_.SetFlag(WorkflowContext::Flag::kSiblingProduct, true);
  Installs().onAutoInstallAppsStatus(Status({"MBRG", "OTHR"}));
  Installs().onProductDeploymentEvent(Event("MBRG", "Install-Error", 60, 118));
  EXPECT_FALSE(context_.flag(WorkflowContext::Flag::kSiblingProduct));
  EXPECT_EQ(context_.applet.AppsPanelProductKey(), "MBRG_2.1");
  EXPECT_FLOAT_EQ(Installs().overallProgress(), 30.0f);
  // The whole call list is compared, so a second alert or any other call to the view fails the
  // test too.
  EXPECT_EQ(context_.view.Calls(), std::vector<std::string>{
                                       "showErrorAlert(ProductInstallationnetworkUnavailable|2|C118||"
                                       "ProductInstallationTitlegenericHTTPError||false)"});
}

TEST_F(AsyncInstallsTest, AProductInstallsAsynchronouslyUnlessASuiteInstallerHasAnOldOrOwnDesktopApplication) {
  const struct {
    const char* name;
    const char* sapCode;
    const char* version;
    InstallMode mode;
    bool supported;
  } rows[] = {
      {"another product", "PHSP", "", InstallMode::kNormal, true},
      {"another product from the installer's media", "PHSP", "4.0", InstallMode::kEsd, true},
      {"the desktop application, version 5", "KLMC", "5.0.1.12", InstallMode::kNormal, true},
      {"the updater, version 6 from OEM media", "KMSU", "6.2", InstallMode::kOemEsd, true},
      {"the desktop application, version 4", "KLMC", "4.9.9", InstallMode::kNormal, false},
      {"the desktop application from the installer's media", "KLMC", "6.0", InstallMode::kEsd, false},
      {"no version yet", "KLMC", "", InstallMode::kNormal, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    context_.application.launchConfig.setValue("sapCode", row.sapCode);
    context_.setText(WorkflowContext::Text::kDesktopAppVersion, row.version);
    context_.mode = row.mode;
    EXPECT_EQ(Installs().isAsyncInstallSupported(), row.supported);
  }
}

// A missing or unreadable list is not an error of its own: it counts as zero entries, the same as
// a list that is there but empty.
TEST_F(AsyncInstallsTest, TheDriverListIsReadFromThePayload) {
  const std::string products = sandbox_.Join("products");
  const struct {
    const char* name;
    // Only tells whether a products folder is set; the text itself is not used as a path.
    const char* folder;
    const char* text;  // null: no file
    int count;
  } rows[] = {
      {"no payload", "", nullptr, 0},
      {"a payload without the list", "products", nullptr, 0},
      {"not XML", "products", "<Products><Product>", 0},
      {"no entries", "products", "<Products/>", 0},
      {"two entries", "products",
       "<Products><Product><DriverXmlPath>one/Driver.xml</DriverXmlPath></Product>"
       "<Product><DriverXmlPath>two/Driver.xml</DriverXmlPath></Product></Products>",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder is made anew for each row, so a products.xml written by one row cannot be read by
    // the next.
    fs::remove_all(products);
    fs::create_directories(products);
    if (row.text != nullptr) testsupport::WriteFile(products + "/products.xml", row.text);
    // A new manager holds no entries from the row before, so the count is this row's alone.
    AsyncProductInstallManager installs(context_);
    installs.setProductsFolder(std::string(row.folder).empty() ? "" : products);
    EXPECT_EQ(installs.loadDriverXmlPaths(), row.count);
  }
}

class PayloadInstallTest : public AsyncInstallsTest {
 public:
  PayloadInstallTest() {
    fs::create_directories(products_);
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(testsupport::PlaceSignedFile(SETUP_STAND_IN, layout_.setup));
  }
  // The payload's list and the drivers that exist (each with the exit code its setup run gives).
  void Payload(const std::vector<std::string>& entries, const std::vector<std::pair<std::string, int>>& drivers) {
    // The list and the driver files are written separately, so a test can name an entry whose file
    // does not exist.
    std::string xml = "<Products>";
    for (const std::string& entry : entries) xml += "<Product><DriverXmlPath>" + entry + "</DriverXmlPath></Product>";
    testsupport::WriteFile(products_ + "/products.xml", xml + "</Products>");
    for (const auto& [path, exitCode] : drivers) {
      testsupport::WriteFile(products_ + "/" + path, "<Driver><exitCode>" + std::to_string(exitCode) + "</exitCode></Driver>");
    }
    // Done last, since loadDriverXmlPaths reads products.xml from the folder set here and has to
    // find the finished list.
    Installs().setProductsFolder(products_);
    Installs().loadDriverXmlPaths();
  }
  // The drivers the setup was run with, in order.
  std::vector<std::string> SetupRuns() const {
    std::vector<std::string> drivers;
    // Only the arguments that name a driver are picked from the record. What is left after the
    // prefix is the driver's full path, not the entry as the list has it.
    for (const std::string& line : LinesStartingWith(layout_.setup + ".record", "arg=--driverXML=")) {
      drivers.push_back(line.substr(std::string("arg=--driverXML=").size()));
    }
    return drivers;
  }

  // A member of the derived class, so it is initialised after the base's sandbox_, which it uses,
  // and before the constructor body that creates the folder.
  const std::string products_ = sandbox_.Join("media/products");
};

// Each entry reports twice: one point below its end when it begins, then its end, in whole
// numbers. Three entries end at 33, 66 and 100, which gives 32, 33, 65, 66, 99, 100. A missing,
// refused or failed entry advances the bar like an installed one, but makes the result false.
TEST_F(PayloadInstallTest, EachEntryRunsTheSetupAndAFailedOneFailsTheResultButNotTheOthers) {
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::pair<std::string, int>> drivers;
    bool result;
    std::vector<std::string> runs;
    std::vector<std::string> view;
    // These are the texts of the list, so "../Driver.xml" is reported as written and not as a
    // resolved path.
    std::vector<std::string> failed;  // the entries named as not installed
  } rows[] = {
      {"two entries, the first missing", {"one/Driver.xml", "two/Driver.xml"}, {{"two/Driver.xml", 0}}, false,
       {products_ + "/two/Driver.xml"},
       {"updateProductProgress(49)", "updateProductProgress(50)", "updateProductProgress(99)",
        "updateProductProgress(100)"},
       {"one/Driver.xml"}},
      {"a setup that exits with an error", {"one/Driver.xml"}, {{"one/Driver.xml", 3}}, false,
       {products_ + "/one/Driver.xml"}, {"updateProductProgress(99)", "updateProductProgress(100)"},
       {"one/Driver.xml"}},
      {"entries that leave the payload are not run", {"/etc/Driver.xml", "../Driver.xml", "one/Driver.xml"},
       {{"one/Driver.xml", 0}}, false, {products_ + "/one/Driver.xml"},
       {"updateProductProgress(32)", "updateProductProgress(33)", "updateProductProgress(65)",
        "updateProductProgress(66)", "updateProductProgress(99)", "updateProductProgress(100)"},
       {"/etc/Driver.xml", "../Driver.xml"}},
      {"all installed", {"one/Driver.xml", "two/Driver.xml"}, {{"one/Driver.xml", 0}, {"two/Driver.xml", 0}}, true,
       {products_ + "/one/Driver.xml", products_ + "/two/Driver.xml"},
       {"updateProductProgress(49)", "updateProductProgress(50)", "updateProductProgress(99)",
        "updateProductProgress(100)"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The record outlives a row, so it is removed before the next one; otherwise SetupRuns would
    // also return the earlier drivers.
    fs::remove(layout_.setup + ".record");
    fs::remove_all(products_);
    fs::create_directories(products_);
    context_.view.Clear();
    Payload(row.entries, row.drivers);
    // Starts with an old entry to show that the call replaces the caller's list and does not
    // append to it. The row in which everything installs must leave it empty.
    std::vector<std::string> failed = {"left from before"};
    EXPECT_EQ(Installs().installAsyncProducts(&failed), row.result);
    EXPECT_EQ(failed, row.failed);
    EXPECT_EQ(SetupRuns(), row.runs);
    EXPECT_EQ(context_.view.Calls(), row.view);
  }
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_WARN,
                          "Found async product entry one/Driver.xml but path doesn't exist"));
  // A new manager has loaded no list, so nothing can fail and the result is true. The call also
  // shows that the list of failures may be left out.
  EXPECT_TRUE(AsyncProductInstallManager(context_).installAsyncProducts()) << "an empty list installs everything";
}

// Needs root, because only root can give the file to another user; elsewhere the test is skipped
// with the reason.
TEST_F(PayloadInstallTest, RootRunsNoSetupAnotherUserCouldHaveChanged) {
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // The driver exists and would exit with 0, so the owner of the setup is the only thing that can
  // make the install fail.
  Payload({"one/Driver.xml"}, {{"one/Driver.xml", 0}});
  ASSERT_EQ(chown(layout_.setup.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
  EXPECT_FALSE(Installs().installAsyncProducts());
  // The refusal has to come before the start: a false result alone could also mean that the setup
  // ran and failed.
  EXPECT_TRUE(SetupRuns().empty());
  EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN, "The setup at " + layout_.setup + " is not used: "), 1);
}

}  // namespace
}  // namespace workflow_test
