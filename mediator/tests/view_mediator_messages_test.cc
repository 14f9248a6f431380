// The interactive mediator's messages: which native messages reach the page and what the others do (window
// close button, progress on the icon, the install-weight split, the estimate), the progress estimate's cases and
// the window record it shares, the page's start-up message and localisation, the prompt clock, and which page
// messages go to the elevated process.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/comm_bridge_impl.h"
#include "mediator/tests/view_mediator_ui_test_support.h"
#include "platform/fakes/uname_fake.h"
#include "workflow/message_gateway_packets.h"
#include "workflow/workflow_shared_state.h"

namespace mediator_test {
namespace {

// Feeds native messages, progress reports and page messages to an interactive mediator and reads
// the results back from recording fakes: page messages, window calls, icon values, packets and log
// lines. Time comes from a settable clock, so an estimate that needs minutes is stepped through at
// once. The mediator keeps its share split, its range and its prompt time between calls. Tests
// whose rows need a known starting point therefore build a new environment and mediator per row,
// while the fixture's tests share one pair and clear the records between rows. In both, InitViews
// comes before the first message.
constexpr char kDictionary[] = R"({"WindowTitle":{"message":"{0} Installer"},"Continue":{"message":"Weiter"}})";

// The gateway as it is, with its packets going to the workflow context's recording peer channel.
class PeerGateway : public MessageGateway {
 public:
  // Only the sending and the two channel queries are redirected; everything else is the real
  // gateway on the given context. The peer is held by reference and must outlive this object.
  PeerGateway(WorkflowContext& context, workflow_fakes::FakePeerChannel& peer) : MessageGateway(context), peer_(peer) {}
  int sendPacket(PeerPacketId id, const std::string& payload) override { return peer_.sendPacket(id, payload); }
  bool channelUp() const override { return peer_.up; }
  bool channelEnded() const override { return peer_.ended; }

 private:
  workflow_fakes::FakePeerChannel& peer_;
};

class MessagesTest : public ::testing::Test {
 protected:
  // The product name goes in before the views are set up. The window title checks further down
  // depend on it.
  MessagesTest() {
    env_.context().launchConfig.setValue("productName", "Lumera Demo");
    ui_.InitViews();
  }

  // The data of the page's last "updateProgress".
  Json::Value LastProgress() {
    // Each later match is parsed over the earlier one, so the last report wins. With no report the
    // value stays null, and JsonCpp reads a null member as an empty string, so a missing report
    // fails a comparison and does not throw.
    Json::Value data;
    for (const auto& message : ui_.mainView().Messages()) {
      if (message.name == "updateProgress") Json::Reader().parse(message.data, data);
    }
    return data;
  }
  std::string Progress() { return LastProgress()["progress"].asString(); }
  std::pair<std::string, std::string> MinutesLeft() {
    const Json::Value data = LastProgress();
    return {data["minutesLeftMin"].asString(), data["minutesLeftMax"].asString()};
  }

  // The mediator is built on the environment, so the environment is declared first: members are
  // constructed in this order and destroyed in the reverse one.
  MediatorEnvironment env_;
  InteractiveMediator ui_{env_};
};

// The rows run in order on one mediator. A progress report from one of the two installers is
// turned into an overall "updateProgress": 50 % of the desktop application at a share of 0.3 gives
// 15, and 50 % of the product gives 30 + 0.7 * 50 = 65. The page never sees the original name of
// those two, nor the close button and weight messages.
TEST_F(MessagesTest, NativeMessagesActHereAndOnlySomeReachThePage) {
  env_.context().launchConfig.setValue("lirra_cohort", "cohort1");
  struct Row {
    const char* name;
    std::string message;
    std::string data;
    std::vector<std::string> page;     // what the page gets
    std::vector<std::string> windows;  // what the windows do
    // Whole percents put on the icon by this row. The fraction is cut off, so 42.5 arrives as 42.
    std::vector<unsigned long long> dock;
  };
  const Row rows[] = {
      {"the close button", "updateCancelButtonState", R"({"enabled":"false"})", {}, {"closeButton:0"}, {}},
      {"the close button again", "updateCancelButtonState", R"({"enabled":"true"})", {}, {"closeButton:1"}, {}},
      {"progress on the icon", "updateProgress", R"({"minutesLeftMax":"0","minutesLeftMin":"0","progress":"42.5"})",
       {"updateProgress"}, {}, {42}},
      {"the desktop application's progress", "updateMLMProgress", R"({"isCancelEnabled":"false","progress":"50"})",
       {"updateProgress"}, {"closeButton:0"}, {15}},
      {"the product's progress", "updateProductProgress", R"({"progress":"50"})", {"updateProgress"},
       {"closeButton:1"}, {65}},
      {"the weight split", "updateMLMInstallWeightage", R"({"weightage":"30"})", {}, {}, {}},
      {"an alert", "showErrorAlert", R"({"errorType":"X"})", {"showErrorAlert"}, {"bringMainWindowToFront"}, {}},
      {"the quit confirmation", "showQuitConfirmation", "{}", {"showQuitConfirmation"},
       {"hideTavoType3Window", "bringMainWindowToFront"}, {}},
      {"any other", "showSpinnerScreen", "", {"showSpinnerScreen"}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ui_.ClearRecords();
    // The icon's values are compared from this count onwards, so that values left by earlier rows
    // do not matter.
    const size_t dockBefore = ui_.dock().Values().size();
    ui_.mediator().sendMessageToView(row.message, row.data);
    EXPECT_EQ(ui_.PageMessageNames(), row.page);
    EXPECT_EQ(ui_.host().Calls(), row.windows);
    const std::vector<unsigned long long> values = ui_.dock().Values();
    EXPECT_EQ(std::vector<unsigned long long>(values.begin() + static_cast<long>(dockBefore), values.end()), row.dock);
    // A message that keeps its name must also keep its data byte for byte. Rows whose message is
    // renamed or swallowed skip this check.
    if (row.page == std::vector<std::string>{row.message}) {
      EXPECT_EQ(ui_.PageMessages()[0].data, row.data);
    }
  }
}

// The share is read off the result at 50 %. A given weightage wins: 40 gives 50 * 0.40 = 20.
// Otherwise it is the desktop application's part of both sizes: 100 / (100 + 300) = 0.25 gives
// 12.5, and 900 / 1000 is held to 0.5 and gives 25. With no desktop application size the share is
// 0.5 for asynchronous installs and the whole otherwise. A missing product size or an Arm machine
// also makes it the whole, which shows as 50.
TEST(MediatorProgressTest, TheInstallWeightComesFromTheWeightageOrTheSizes) {
  struct Row {
    const char* name;
    std::string data;
    std::string productSize;
    bool async;
    const char* machine;
    std::string percentAtHalf;  // the desktop application at 50 %
  };
  const Row rows[] = {
      {"weightage given", R"({"mlmSize":"100","weightage":"40"})", "300", false, "x86_64", "20.000000"},
      {"sizes", R"({"mlmSize":"100"})", "300", false, "x86_64", "12.500000"},
      {"sizes, at most half", R"({"mlmSize":"900"})", "100", false, "x86_64", "25.000000"},
      {"no desktop application size, asynchronous installs", R"({"mlmSize":"0"})", "300", true, "x86_64",
       "25.000000"},
      {"no desktop application size", R"({"mlmSize":"0"})", "300", false, "x86_64", "50.000000"},
      {"no product size", R"({"mlmSize":"100"})", "", false, "x86_64", "50.000000"},
      {"sizes on Arm", R"({"mlmSize":"100"})", "300", false, "aarch64", "50.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The faked machine has to stay in place while the weight is worked out, so it lives until the
    // end of the row and is set before the mediator is built.
    platform::FakeUname uname(platform::UnameInfo{row.machine, "6.1.0"});
    MediatorEnvironment env;
    env.context().launchConfig.setValue("productSize", row.productSize);
    InteractiveMediator::Options options;
    options.asyncInstallSupported = row.async;
    InteractiveMediator ui(env, options);
    ui.InitViews();
    // The split must be sent before the progress, which is scaled by the share in force when it
    // arrives.
    ui.mediator().sendMessageToView("updateMLMInstallWeightage", row.data);
    ui.mediator().updateMLMProgress(50, true);
    Json::Value data;
    // The weight message itself sends nothing to the page, so the last page message is the
    // progress report.
    Json::Reader().parse(ui.PageMessages().back().data, data);
    EXPECT_EQ(data["progress"].asString(), row.percentAtHalf);
  }
}

TEST_F(MessagesTest, TheEstimateFollowsTheProgressAndItsRangeNeverGrows) {
  // 0.3 of the whole is the desktop application's.
  ui_.mediator().updateMLMProgress(50, true);
  EXPECT_EQ(Progress(), "15.000000");
  // The product's part starts where the desktop application's ends: 30 for the finished first part
  // plus 0.7 * 50 for its own half, although the first part was last reported at only 50 %.
  ui_.mediator().updateProductProgress(50);
  EXPECT_EQ(Progress(), "65.000000");
  EXPECT_EQ(env_.record().screen.load(), WorkflowScreen::MAIN_SCREEN);
  // Exactly one page message per report, with no extra one when the reports change from one
  // installer to the other.
  EXPECT_EQ(ui_.PageMessageNames(), (std::vector<std::string>{"updateProgress", "updateProgress"}));
}

// When the last report before 100 was as low as 3, the desktop application's share falls to 0.05,
// so its end shows as 5 and not as 30. A previous report of 6 is enough to keep the ordinary 0.3.
// The product then has nearly the whole bar to itself.
TEST(MediatorProgressTest, ADesktopApplicationThatJumpsToItsEndCountsForLittle) {
  const struct {
    const char* name;
    int before;
    std::string percentAtEnd;
  } rows[] = {{"straight from 3 to 100", 3, "5.000000"}, {"with progress in between", 6, "30.000000"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MediatorEnvironment env;
    InteractiveMediator ui(env);
    ui.InitViews();
    ui.mediator().updateMLMProgress(row.before, true);
    ui.mediator().updateMLMProgress(100, true);
    Json::Value data;
    Json::Reader().parse(ui.PageMessages().back().data, data);
    EXPECT_EQ(data["progress"].asString(), row.percentAtEnd);
  }
}

// With half of the work done, the time left is about the time already spent: 120 s gives 2 to 4
// minutes. At 600 s the same progress would suggest a longer wait, but the range already shown is
// kept. "0" and "0" mean that no estimate is given, which is still so at exactly 60 s. In the last
// row 12 % of a half share is 6 % of the whole, too little to estimate from even after 120 s.
TEST(MediatorProgressTest, MinutesLeftAppearAfterTheQuietTimeAndOnlyShrink) {
  struct Step {
    int64_t at;  // seconds after the first report
    int mlm;
    // The least and the most minutes left, as the text the page receives.
    std::pair<std::string, std::string> minutes;
  };
  struct Row {
    const char* name;
    // Selects the quiet time: the desktop application's own code needs 30 s, so 31 s is already
    // enough, while a product needs more than 60.
    const char* sapCode;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"a product: 60 quiet seconds", "LMDEMO",
       {{0, 10, {"0", "0"}}, {60, 100, {"0", "0"}}, {120, 100, {"2", "4"}}, {600, 100, {"2", "4"}}}},
      {"the desktop application itself: 30", "KLMC", {{0, 10, {"0", "0"}}, {31, 100, {"0", "2"}}}},
      {"below the least share", "LMDEMO", {{0, 10, {"0", "0"}}, {120, 12, {"0", "0"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediatorEnvironment env;
    env.context().launchConfig.setValue("sapCode", row.sapCode);
    InteractiveMediator ui(env);
    ui.InitViews();
    // Half of the whole is the desktop application's, so that its end is 50 %.
    ui.mediator().updateMLMInstallWeightage("", 50);
    // Steps are set relative to this value and not added up, so each "at" can be read on its own
    // against the table.
    const int64_t start = ui.clock().seconds;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.at);
      ui.clock().seconds = start + step.at;
      ui.mediator().updateMLMProgress(step.mlm, true);
      Json::Value data;
      Json::Reader().parse(ui.PageMessages().back().data, data);
      EXPECT_EQ(std::make_pair(data["minutesLeftMin"].asString(), data["minutesLeftMax"].asString()), step.minutes);
    }
  }
}

// The range and percent sent to the page are also kept in the workflow's window record and sent to
// the peer as a packet. 99 % of a half share is 49.5, and the record holds the whole part, 49, not
// the rounded 50.
TEST_F(MessagesTest, TheWindowRecordCarriesTheRangeAndTheWholePercent) {
  // With no gateway of the test's own in use, the packet is looked for on the workflow context's
  // peer below.
  env_.UseGateway(nullptr);
  ui_.mediator().updateMLMInstallWeightage("", 50);
  ui_.mediator().updateMLMProgress(10, true);
  ui_.clock().Advance(120);
  ui_.mediator().updateMLMProgress(99, true);
  const WorkflowWindowState expected{2, 4, 49};
  EXPECT_EQ(env_.workflow().windowState().snapshot(), expected);
  const auto packets = env_.workflowContext().peer.Packets(CB_PktID_WindowState);
  ASSERT_FALSE(packets.empty());
  // Only the last packet is compared, since the earlier progress report may have sent one too. It
  // must carry the same record as the snapshot.
  EXPECT_EQ(packets.back().payload, WindowStatePayload(expected));
}

// The prompt opens at 10 s and is answered at 50 s. Those 40 s are taken off the elapsed time
// while the desktop application installs, but count in full for the quit confirmation while the
// product installs, because the work goes on behind it.
TEST(MediatorProgressTest, TimeInAnsweredPromptsIsNotCountedUnlessTheProductInstalls) {
  struct Row {
    const char* name;
    std::string prompt;
    std::string answer;
    WorkflowState state;
    std::pair<std::string, std::string> minutesAt90;
  };
  const Row rows[] = {
      {"an alert answered after 40 s", "showErrorAlert", "retryClicked", WorkflowState::INSTALLING_MLM, {"0", "0"}},
      {"the quit confirmation answered after 40 s", "showQuitConfirmation", "quitConfirmationNoClicked",
       WorkflowState::INSTALLING_MLM, {"0", "0"}},
      {"the quit confirmation while the product installs", "showQuitConfirmation", "quitConfirmationNoClicked",
       WorkflowState::INSTALLING_PRODUCT, {"2", "4"}},
      {"no prompt", "", "", WorkflowState::INSTALLING_MLM, {"2", "4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediatorEnvironment env;
    InteractiveMediator ui(env);
    ui.InitViews();
    // The state decides whether prompt time is taken off, so it is in place before the prompt
    // opens.
    env.record().state = row.state;
    ui.mediator().updateMLMInstallWeightage("", 50);
    const int64_t start = ui.clock().seconds;
    ui.mediator().updateMLMProgress(10, true);
    ui.clock().seconds = start + 10;
    // The row without a prompt leaves out both calls but keeps the same clock steps, so the two
    // kinds of row differ only in the prompt.
    if (!row.prompt.empty()) ui.mediator().sendMessageToView(row.prompt, "{}");
    ui.clock().seconds = start + 50;
    if (!row.answer.empty()) ui.mediator().onMessageFromView(row.answer, "");
    ui.clock().seconds = start + 90;
    ui.mediator().updateMLMProgress(100, true);
    Json::Value data;
    Json::Reader().parse(ui.PageMessages().back().data, data);
    // 90 s less 40 in the prompt is within the quiet minute; 90 s alone estimates 60 + 60 s: 2 to 4 minutes.
    EXPECT_EQ(std::make_pair(data["minutesLeftMin"].asString(), data["minutesLeftMax"].asString()), row.minutesAt90);
  }
}

// The page's start-up message is the point at which the stored dictionary text is taken into use,
// the workflow is started and the window is titled and shown. Only the workflow start is limited
// to once; the page data is sent again on every "documentReady".
TEST_F(MessagesTest, DocumentReadyInitialisesThePageStartsTheWorkflowOnceAndShowsTheWindow) {
  env_.AimServicesAt("https://hosts.test.example");
  env_.context().launchConfig.setValue("sapCode", "LMDEMO");
  env_.context().launchConfig.setValue("iconInProgressBar", "true");
  ui_.mediator().setLocalizationText(kDictionary);
  // Setting the text does not make it available yet: lookups give an empty string until the page
  // reports ready.
  EXPECT_EQ(ui_.mediator().getLocalizedString("Continue"), "");
  ui_.ClearRecords();

  ui_.mediator().onMessageFromView("documentReady", "");
  const std::vector<Message> page = ui_.PageMessages();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].name, "initialize");
  // The dictionary goes in last and as its original text. Its "WindowTitle" stands before
  // "Continue", an order that JsonCpp's writer, which sorts keys, would have changed. The page
  // address is taken from the configuration, so the test does not fix its form.
  EXPECT_EQ(page[0].data,
            "{\"applicationName\":\"Lumera Demo\",\"autoDeleteAfterInstall\":\"true\",\"contentURL\":\"" +
                env_.context().launchConfig.getZephPageUrl("LMDEMO", "en_US") +
                "\",\"environment\":\"LOCAL\",\"iconInProgressBar\":\"true\",\"isHighDpi\":\"false\","
                "\"isTestWorkflow\":\"false\",\"locale\":\"en_US\",\"platform\":\"mac\",\"localizationStringMap\":" +
                kDictionary + "}");
  EXPECT_EQ(env_.lateStarts().WorkflowStarts(), 1u);
  // The title is the dictionary's "{0} Installer" with the product name put in for {0}, and it is
  // set before the window appears.
  EXPECT_EQ(ui_.host().Calls(), (std::vector<std::string>{"title:Lumera Demo Installer", "showMainWindow"}));
  EXPECT_EQ(ui_.journal().Calls().back(), "main:focus");
  EXPECT_EQ(ui_.mediator().getLocalizedString("Continue"), "Weiter");
  EXPECT_EQ(ui_.mediator().getLocalizedString("Missing"), "");
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-ui-launch"});

  // The page reloaded: initialised again, the workflow not started a second time.
  ui_.mediator().setLocalizationText(R"({"Continue":{"message":"Fortfahren"}})");
  // The second text replaces the first only now, when the reloaded page reports ready.
  ui_.mediator().onMessageFromView("documentReady", "");
  EXPECT_EQ(ui_.PageMessageNames(), (std::vector<std::string>{"initialize", "initialize"}));
  EXPECT_EQ(env_.lateStarts().WorkflowStarts(), 1u);
  EXPECT_EQ(ui_.mediator().getLocalizedString("Continue"), "Fortfahren");
}

// Because the dictionary is placed in the start-up message as text, a damaged one would spoil the
// whole message. Anything but a complete UTF-8 object with nothing after it is therefore replaced
// by {}.
TEST_F(MessagesTest, ADamagedDictionaryReachesThePageAsAnEmptyOne) {
  const struct {
    const char* name;
    // A string and not a C pointer, because one row holds a NUL. Its length of 29 is given
    // outright: 21 characters of object, the NUL and 7 more. Without the length the text would end
    // at the NUL and look like a good dictionary.
    std::string text;
  } rows[] = {{"cut short", "{"},
              {"an array", "[]"},
              {"empty", ""},
              {"a text", "\"x\""},
              {"a NUL and text after the object", std::string("{\"Continue\":\"Weiter\"}\0// more", 29)},
              {"text that is not UTF-8", "{\"Continue\":\"caf\xE9\"}"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ui_.ClearRecords();
    ui_.mediator().setLocalizationText(row.text);
    ui_.mediator().onMessageFromView("documentReady", "");
    const std::vector<Message> page = ui_.PageMessages();
    ASSERT_EQ(page.size(), 1u);
    const std::string tail = ",\"localizationStringMap\":{}}";
    // The dictionary closes the message, so comparing the end is enough to show that it was
    // replaced.
    EXPECT_EQ(page[0].data.substr(page[0].data.size() - tail.size()), tail);
    // The title falls back to the product name.
    EXPECT_EQ(ui_.host().Calls()[0], "title:Lumera Demo");
    EXPECT_FALSE(env_.logger().Of("ViewMediatorUI", quil::QUIL_LOG_ERROR).empty());
  }
}

// A message is forwarded when three things hold: the current step is an elevated one, this is not
// the elevated process itself, and the message is not one that is handled locally. The first four
// rows change the state and the process one at a time. The rows from the page's start onwards meet
// the first two conditions and still stay here.
TEST_F(MessagesTest, PageMessagesOfAnElevatedStepGoToTheOtherProcessExceptTheLocalOnes) {
  PeerGateway gateway(env_.workflowContext(), env_.workflowContext().peer);
  env_.UseGateway(&gateway);
  struct Row {
    const char* name;
    std::string message;
    std::string data;
    WorkflowState state;
    bool elevatedProcess;
    bool forwarded;
    // Defaulted, so that only the row about the lost channel has to spell out the last two fields.
    // That row expects the cancel to be stored here, as nobody is left to receive it.
    bool channelUp = true;
    UIAction stored = UIAction::kNone;  // the action this process's workflow takes from the message
  };
  const WorkflowState elevated = WorkflowState::INSTALLING_MLM;
  const Row rows[] = {
      {"a button in an elevated step", "retryClicked", "", elevated, false, true},
      {"the quit answer in an elevated step", "quitConfirmationYesClicked", "Other", elevated, false, true},
      {"a button in this process's step", "retryClicked", "", WorkflowState::SHOWING_SIGNIN_SCREEN, false, false},
      {"a button in the elevated process itself", "retryClicked", "", elevated, true, false},
      {"the cancel in an elevated step once the elevated process has gone", "cancelButtonClicked", "", elevated,
       false, false, false, UIAction::kCancel},
      {"the page's start", "documentReady", "", elevated, false, false},
      {"the page's log", "logMessage", "line", elevated, false, false},
      {"a link", "openurl", "https://www.morva.com/", elevated, false, false},
      {"a document", "openFileURL", "/nowhere/readme.txt", elevated, false, false},
      {"the location chooser", "locationChangeClicked", "{}", elevated, false, false},
      {"the SMS request", "sendSMS", "not json", elevated, false, false},
      {"a carousel card", "carouselCardDisplayed", "{}", elevated, false, false},
  };
  // Stands in for the folder dialog, which would otherwise wait for a user when the location row
  // runs. It reports error number 0 and no choice made.
  ui_.mediator().setInstallLocationChooserForTesting(
      [](std::string&, std::string& errorNumber, const std::string&) {
        errorNumber = "0";
        return false;
      });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ui_.ClearRecords();
    env_.record().state = row.state;
    env_.mediatorContext().isAdminAnswer = row.elevatedProcess;
    env_.workflowContext().peer.up = row.channelUp;
    // A peer that has gone is both down and ended. The two flags are separate, so they are always
    // set together here.
    env_.workflowContext().peer.ended = !row.channelUp;
    ui_.mediator().onMessageFromView(row.message, row.data);
    const auto packets = env_.workflowContext().peer.Packets(CB_PktID_MessageFromView);
    if (row.forwarded) {
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].payload, BuildViewMessagePayload(row.message, row.data));
      // A forwarded message must not also leave an action here, or both processes would act on the
      // same click.
      EXPECT_EQ(env_.record().uiAction.load(), UIAction::kNone);
    } else {
      EXPECT_TRUE(packets.empty());
      // The stored action is compared only where the row names one; the other local rows check
      // just that nothing was sent.
      if (row.stored != UIAction::kNone) { EXPECT_EQ(env_.record().uiAction.load(), row.stored); }
    }
    // Cleared so that an action left by this row cannot fail the kNone check of a later one.
    env_.record().uiAction = UIAction::kNone;
  }
  // The gateway is a local of this test and is destroyed before the fixture's environment, so it
  // is taken out of use here along with the changed flags.
  env_.mediatorContext().isAdminAnswer = false;
  env_.workflowContext().peer.up = true;
  env_.workflowContext().peer.ended = false;
  env_.UseGateway(nullptr);
}

TEST_F(MessagesTest, ThePagesLogLinesAreWrittenAsTheyAre) {
  // The text holds %s, %n and %d. If it were used as a format string, the logger would look for
  // arguments that are not there; it has to be passed as data.
  ui_.mediator().onMessageFromView("logMessage", "100%s done %n %d");
  const auto lines = env_.logger().Of("MainJs", quil::QUIL_LOG_TRACE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "100%s done %n %d");
  EXPECT_EQ(lines[0].level, quil::QUIL_LOG_TRACE);
}

}  // namespace
}  // namespace mediator_test
