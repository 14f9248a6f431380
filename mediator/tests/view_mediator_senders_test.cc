// The native-to-page messages: the exact bytes each sender hands to the view (JsonCpp's compact form with its line
// break, or the message record), the screen stored before the page hears of it, the welcome flags, the alert
// buttons and the quit confirmation's reasons on every screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "mediator/tests/view_mediator_test_support.h"

namespace mediator_test {
namespace {

// Calls each sender of a recording mediator and compares the message name and data with literal
// text, so a change in key order, quoting or line breaks fails. The recorder notes the screen in
// force at the moment of sending, which is how the order of storing and sending is checked. The
// senders share state through the environment's workflow record and the mediator's welcome flags:
// the quit confirmation picks its reasons from both. Tests of it therefore show the welcome screen
// or set the screen first, then clear the records so that only the confirmation is left to
// compare.
class SendersTest : public ::testing::Test {
 protected:
  // A known starting screen, so that a sender which stores no screen can be told from one that
  // does.
  SendersTest() { env_.record().screen = WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN; }

  ViewMediatorBase& mediator() { return env_.mediator(); }

  MediatorEnvironment env_;
};

TEST_F(SendersTest, EachSenderWritesItsMessageAndStoresItsScreenFirst) {
  struct Row {
    const char* name;
    // The call under test, kept as a function so that senders with different parameters fit one
    // table.
    std::function<void(ViewMediatorBase&)> send;
    Message expected;
    WorkflowScreen screen;  // stored before the send (the starting screen when the message names none)
    std::vector<std::string> serviceEvents;  // besides the proxy-mode event, which goes once per process
  };
  const WorkflowScreen start = WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN;
  // Some rows fix an edge case. A share of 0 leaves "weightage" out altogether, a product progress
  // of -1 is passed on as it is, and the compatibility alert hands over its text unparsed, here an
  // object that is never closed. The welcome flags are real booleans, while the alerts write
  // theirs as quoted words. In the error alert the literal is split before the "e", which would
  // otherwise be read as another digit of the \x9F escape.
  const Row rows[] = {
      {"spinner", [](ViewMediatorBase& m) { m.showSpinnerScreen(); }, {"showSpinnerScreen", ""}, start, {}},
      {"sign-on polling", [](ViewMediatorBase& m) { m.showWebSSOPollingScreen(); }, {"showWebSSOPollingScreen", ""},
       start, {}},
      {"welcome", [](ViewMediatorBase& m) { m.showWelcomeScreen(true, false, true); },
       {"showWelcomeScreen", "{\"showElevationInfo\":true,\"showPIINotice\":true,\"showSSOInfo\":false}\n"},
       WorkflowScreen::WELCOME_SCREEN, {}},
      {"survey with its questions known", [](ViewMediatorBase& m) { m.showSurveyScreen(2); },
       {"showSurveyScreen", "{\"surveyQuestionsAlreadyFilled\":\"2\"}\n"}, WorkflowScreen::SURVEY_SCREEN,
       {"brix-survey"}},
      {"notice", [](ViewMediatorBase& m) { m.showPiiScreen(); }, {"showPiiScreen", ""}, WorkflowScreen::PII_SCREEN,
       {"brix-pii-notice"}},
      {"error alert",
       [](ViewMediatorBase& m) { m.showErrorAlert("InitError", 2, "P212", "<b>", "Gr\xC3\xBC\xC3\x9F" "e", "", true); },
       {"showErrorAlert",
        "{\"appendParamsAtEnd\":\"true\",\"errorCode\":\"P212\",\"errorParam\":\"<b>\",\"errorTitle\":"
        "\"Gr\\u00fc\\u00dfe\",\"errorType\":\"InitError\",\"moreInfoLink\":\"\",\"showContinue\":\"false\","
        "\"showOpen\":\"false\",\"showRetry\":\"true\",\"showYes\":\"false\",\"systemRequirementURL\":\"\"}\n"},
       start, {}},
      {"path alert", [](ViewMediatorBase& m) { m.showPathErrorAlert("T", "X \"quoted\"", "/opt/a b", false, "e"); },
       {"showPathErrorAlert",
        "{\"alertText\":\"X \\\"quoted\\\"\",\"alertTitle\":\"T\",\"errorParam\":\"e\",\"incorrectLocation\":"
        "\"false\",\"installLocation\":\"/opt/a b\",\"showAlertIcon\":\"true\"}\n"},
       start, {}},
      {"compatibility alert", [](ViewMediatorBase& m) { m.showCompatibilityErrorAlert("{\"raw\":1"); },
       {"showCompatibilityErrorAlert", "{\"raw\":1"}, start, {}},
      {"proxy alert", [](ViewMediatorBase& m) { m.showProxyAlert(); }, {"showProxyAlert", ""}, start, {}},
      {"desktop application progress", [](ViewMediatorBase& m) { m.updateMLMProgress(40, false); },
       {"updateMLMProgress", "{\"isCancelEnabled\":\"false\",\"progress\":\"40\"}"}, start, {}},
      {"product progress", [](ViewMediatorBase& m) { m.updateProductProgress(-1); },
       {"updateProductProgress", "{\"progress\":\"-1\"}"}, start, {}},
      {"install weight without a share", [](ViewMediatorBase& m) { m.updateMLMInstallWeightage("120", 0); },
       {"updateMLMInstallWeightage", "{\"mlmSize\":\"120\"}"}, start, {}},
      {"install weight with a share", [](ViewMediatorBase& m) { m.updateMLMInstallWeightage("120", 30); },
       {"updateMLMInstallWeightage", "{\"mlmSize\":\"120\",\"weightage\":\"30\"}"}, start, {}},
      {"cancel button", [](ViewMediatorBase& m) { m.updateCancelButtonState(true); },
       {"updateCancelButtonState", "{\"enabled\":\"true\"}"}, start, {}},
      {"quitting", [](ViewMediatorBase& m) { m.showQuittingScreen(); }, {"showQuittingScreen", ""}, start, {}},
      {"launching", [](ViewMediatorBase& m) { m.showLaunchingProductScreen(); }, {"showLaunchingProductScreen", ""},
       WorkflowScreen::LAUNCH_SCREEN, {}},
      {"default content", [](ViewMediatorBase& m) { m.showDefaultContent("https://c.test/a?q=\"x\""); },
       {"showDefaultContent", "{\"errorURL\":\"https://c.test/a?q=\\\"x\\\"\"}"}, start, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Put back for each row, since an earlier row may have stored a screen of its own and would
    // hide a sender that fails to store one.
    env_.record().screen = start;
    env_.ClearRecords();
    row.send(mediator());
    const auto sent = env_.mediator().SentWithScreens();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, row.expected);
    // The screen at the time of sending. The next check reads it again afterwards, so a sender
    // that stored it too late fails here and one that changed it again fails there.
    EXPECT_EQ(sent[0].screen, row.screen);
    EXPECT_EQ(env_.record().screen, row.screen);
    std::vector<std::string> events = env_.ServiceEvents();
    // Whether this event appears depends on which tests ran before in the same process, so it is
    // taken out before the comparison.
    events.erase(std::remove(events.begin(), events.end(), "brix-proxy-mode"), events.end());
    EXPECT_EQ(events, row.serviceEvents);
  }
}

// The "already reported" mark belongs to the process and not to the mediator, so it has to be
// reset here for the result not to depend on the order of the tests.
TEST_F(SendersTest, TheProxyModeIsReportedOncePerRun) {
  // A run that has not reported it yet: the first proxy alert reports it, the second does not.
  QELTWrapper::resetProxyModeEventForTesting();
  mediator().showProxyAlert();
  mediator().showProxyAlert();
  const auto events = env_.ServiceEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "brix-proxy-mode"), 1);
  // Only the event is limited to once. The page still gets both alerts.
  EXPECT_EQ(env_.mediator().Sent(), (std::vector<Message>{{"showProxyAlert", ""}, {"showProxyAlert", ""}}));
}

// Two separate streams are checked. The survey and the notice send one event to each, while the
// quit confirmation sends only a collection event. For the survey, 0 reports the common questions
// as asked and 1 as skipped.
TEST_F(SendersTest, ScreensSendTheirAnalytics) {
  const struct {
    const char* name;
    std::function<void(ViewMediatorBase&)> send;
    std::string serviceEvent;
    Params serviceParams;
    // Expected properties of the collection event; "first" is compared with its context_guid. An
    // empty subcategory is not compared, but an empty "first" is, and then requires the property
    // to be empty.
    std::string first, subcategory, type, subtype;
  } rows[] = {
      {"survey, questions asked", [](ViewMediatorBase& m) { m.showSurveyScreen(0); }, "brix-survey",
       {{"survey-common-questions-skipped", "false"}}, "brix-survey", "Survey", "render", "survey"},
      {"survey, common questions skipped", [](ViewMediatorBase& m) { m.showSurveyScreen(1); }, "brix-survey",
       {{"survey-common-questions-skipped", "true"}}, "brix-survey", "Survey", "render", "survey"},
      {"notice", [](ViewMediatorBase& m) { m.showPiiScreen(); }, "brix-pii-notice", {}, "brix-pii-notice", "PII",
       "render", "screen"},
      {"quit confirmation", [](ViewMediatorBase& m) { m.showQuitConfirmation(); }, "", {}, "", "", "render",
       "feedback"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.ClearRecords();
    row.send(mediator());
    const auto qelt = env_.QeltEvents();
    // An empty name means that this stream must stay silent, not that the check is left out.
    if (row.serviceEvent.empty()) {
      EXPECT_TRUE(qelt.empty());
    } else {
      ASSERT_EQ(qelt.size(), 1u);
      EXPECT_EQ(qelt[0].Property("eventType"), row.serviceEvent);
      for (const auto& [key, value] : row.serviceParams) EXPECT_EQ(qelt[0].Property(key), value) << key;
    }
    const auto ravix = env_.CollectionEvents();
    ASSERT_EQ(ravix.size(), 1u);
    EXPECT_EQ(ravix[0].Property("event.context_guid"), row.first);
    if (!row.subcategory.empty()) {
      EXPECT_EQ(ravix[0].Property("event.subcategory"), row.subcategory);
    }
    EXPECT_EQ(ravix[0].Property("event.type"), row.type);
    EXPECT_EQ(ravix[0].Property("event.subtype"), row.subtype);
  }
}

// Counts through all eight combinations, one bit per flag. For example 5 is binary 101: elevation
// and notice set, sign-on not. The flags have to be overwritten on every call, false ones
// included, because the quit confirmation reads them later.
TEST_F(SendersTest, TheWelcomeFlagsAreKeptForWhatFollows) {
  for (int bits = 0; bits < 8; ++bits) {
    const bool elevation = bits & 1;
    const bool sso = bits & 2;
    const bool notice = bits & 4;
    SCOPED_TRACE(bits);
    mediator().showWelcomeScreen(elevation, sso, notice);
    EXPECT_EQ(mediator().showElevationInfo, elevation);
    EXPECT_EQ(mediator().showSSOInfo, sso);
    EXPECT_EQ(mediator().showPIINotice, notice);
  }
}

// The kind turns on at most one button: 1 open, 2 retry, 3 continue, 4 yes. Kind 0 and kind 5,
// which lies past the last one with a button, give an alert with none. All four keys are written
// in every case, so the page can rely on finding them.
TEST_F(SendersTest, TheAlertOffersTheButtonOfItsKind) {
  const struct {
    unsigned kind;
    const char* open;
    const char* retry;
    // Compared with "showContinue" in the message.
    const char* next;
    const char* yes;
  } rows[] = {{0, "false", "false", "false", "false"}, {1, "true", "false", "false", "false"},
              {2, "false", "true", "false", "false"},  {3, "false", "false", "true", "false"},
              {4, "false", "false", "false", "true"},  {5, "false", "false", "false", "false"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    env_.ClearRecords();
    mediator().showErrorAlert("T", row.kind, "C", "", "", "", false);
    const auto sent = env_.mediator().Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The keys stand in the writer's sorted order. "showContinue" therefore comes before
    // "showOpen", unlike the order of the table's columns.
    const std::string expected =
        std::string("{\"appendParamsAtEnd\":\"false\",\"errorCode\":\"C\",\"errorParam\":\"\",\"errorTitle\":\"\",") +
        "\"errorType\":\"T\",\"moreInfoLink\":\"\",\"showContinue\":\"" + row.next + "\",\"showOpen\":\"" + row.open +
        "\",\"showRetry\":\"" + row.retry + "\",\"showYes\":\"" + row.yes + "\",\"systemRequirementURL\":\"\"}\n";
    EXPECT_EQ(sent[0].data, expected);
  }
}

// The reasons as the page receives them.
std::string QuitData(const std::vector<std::string>& options, bool feedback) {
  std::string list;
  // The comma goes in front of every option but the first: A and B give "A","B", and no options
  // give an empty list.
  for (const std::string& option : options) list += (list.empty() ? "\"" : ",\"") + option + "\"";
  return "{\"feedbackOptions\":[" + list + "],\"isMessageFromNative\":\"true\",\"showQuitConfirmationFeedback\":" +
         (feedback ? "true" : "false") + "}\n";
}

// The reasons depend on the stored screen alone, except on the welcome screen, where the three
// flags matter too.
TEST_F(SendersTest, TheQuitConfirmationOffersTheReasonsOfTheScreenOnShow) {
  const std::vector<std::string> beforeSignIn = {"InstallerStuck", "TakingTooLong", "InstallDifferentApp",
                                                 "ChangedMind", "SomethingElse"};
  // The sign-in list offers the two account reasons in place of the two about a slow or stuck
  // installer.
  const std::vector<std::string> signIn = {"NoMorvaID", "CantRememberMorvaID", "InstallDifferentApp", "ChangedMind",
                                           "SomethingElse"};
  const std::vector<std::string> dataPages = {"NoDataCollected", "ChangedMind", "SomethingElse"};
  // Like the list before sign-in but without "InstallDifferentApp".
  const std::vector<std::string> later = {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
  // Welcome as the page was told to show it: all three flags set.
  const std::vector<std::string> welcome = {"NoMorvaID", "CantRememberMorvaID", "DontKnowAdmin", "NoDataCollected",
                                            "InstallDifferentApp", "SomethingElse"};
  // Indexed by the numeric value of WorkflowScreen, with one entry for each of 0 to 14. Welcome is
  // entry 2, sign-in entry 4, and the data pages are 10 and 12. A new or moved screen value needs
  // this table and the loop's limit changed together.
  const std::vector<std::vector<std::string>> byScreen = {
      beforeSignIn, beforeSignIn, welcome, beforeSignIn, signIn, beforeSignIn, later, later,
      beforeSignIn, later,        dataPages, later,       dataPages, later,  later};
  // Called once for its flags. The loop then overwrites the screen it stored, but the flags stay
  // and decide the list at entry 2.
  mediator().showWelcomeScreen(true, true, true);
  for (uint32_t screen = 0; screen <= 14; ++screen) {
    // Names the screen in a failure message, since the number alone is hard to place.
    SCOPED_TRACE(env_.workflow().screenName(screen));
    env_.record().screen = static_cast<WorkflowScreen>(screen);
    env_.ClearRecords();
    mediator().showQuitConfirmation();
    EXPECT_EQ(env_.mediator().Sent(),
              (std::vector<Message>{{"showQuitConfirmation", QuitData(byScreen[screen], false)}}));
  }
}

// The list is put together in a fixed order. Sign-on adds the two ID reasons, elevation adds
// "DontKnowAdmin" and, without sign-on, "NoPermissions", and the notice adds "NoDataCollected".
// "InstallDifferentApp" and "SomethingElse" are in every list. "ChangedMind" is dropped when
// sign-on and elevation are both shown, so no list has more than six entries.
TEST_F(SendersTest, TheWelcomeReasonsFollowWhatTheWelcomePageShowed) {
  const struct {
    bool elevation, sso, notice;
    std::vector<std::string> options;
  } rows[] = {
      {false, false, false, {"InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {true, false, false, {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {false, true, false, {"NoMorvaID", "CantRememberMorvaID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {true, true, false,
       {"NoMorvaID", "CantRememberMorvaID", "DontKnowAdmin", "InstallDifferentApp", "SomethingElse"}},
      {false, false, true, {"NoDataCollected", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {true, false, true,
       {"DontKnowAdmin", "NoPermissions", "NoDataCollected", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {false, true, true,
       {"NoMorvaID", "CantRememberMorvaID", "NoDataCollected", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {true, true, true,
       {"NoMorvaID", "CantRememberMorvaID", "DontKnowAdmin", "NoDataCollected", "InstallDifferentApp",
        "SomethingElse"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.elevation) + std::to_string(row.sso) + std::to_string(row.notice));
    // Stores both the flags and the welcome screen, so the confirmation below needs no screen set
    // by hand.
    mediator().showWelcomeScreen(row.elevation, row.sso, row.notice);
    // Removes the welcome message just sent, so that the comparison sees the confirmation alone.
    env_.ClearRecords();
    mediator().showQuitConfirmation();
    EXPECT_EQ(env_.mediator().Sent(), (std::vector<Message>{{"showQuitConfirmation", QuitData(row.options, false)}}));
  }
  // The feedback form only in the combined welcome of en_US.
  env_.SetTestOption("nujm1");
  env_.ClearRecords();
  mediator().showQuitConfirmation();
  // The loop ended on the row with all three flags, and that state is still in force. Row 7
  // therefore gives the expected reasons here and for the next locale.
  EXPECT_EQ(env_.mediator().Sent()[0].data, QuitData(rows[7].options, true));
  // Another locale turns the feedback form off but leaves the reasons as they were, even with the
  // test option still set.
  env_.SetLocale("fr_FR");
  env_.ClearRecords();
  mediator().showQuitConfirmation();
  EXPECT_EQ(env_.mediator().Sent()[0].data, QuitData(rows[7].options, false));
}

// The card comes from the services, so they must be started and the user signed in first. A
// failure in either ends the test at once, as no later check could then mean anything.
TEST_F(SendersTest, TheMainScreenCarriesTheCarouselCardAndItsAnalytics) {
  ASSERT_TRUE(env_.StartServices());
  ASSERT_TRUE(env_.SignIn());
  // An empty "showCarousel" setting counts as true; only the second row turns it off. The update
  // time depends on the product code: 1000 for a product and 200 for the desktop application
  // itself. The card's address is sent in both cases, even with the carousel off.
  const struct {
    const char* name;
    std::string sapCode;
    std::string showCarousel;
    std::string expected;
  } rows[] = {
      {"a product", "LMBRIX", "",
       "{\"brennActionUrl\":\"https://carousel.example.test/cards/welcome.html\",\"progressUpdateTime\":\"1000\","
       "\"showCarousel\":\"true\"}\n"},
      {"the desktop application itself, no carousel", "KLMC", "false",
       "{\"brennActionUrl\":\"https://carousel.example.test/cards/welcome.html\",\"progressUpdateTime\":\"200\","
       "\"showCarousel\":\"false\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.context().launchConfig.setValue("sapCode", row.sapCode);
    env_.context().launchConfig.setValue("showCarousel", row.showCarousel);
    env_.ClearRecords();
    mediator().showMainScreen();
    const auto sent = env_.mediator().SentWithScreens();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, (Message{"showMainScreen", row.expected}));
    // Recorded while sending, so the main screen was already stored when the page was told to show
    // it.
    EXPECT_EQ(sent[0].screen, WorkflowScreen::MAIN_SCREEN);
    EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-window-load"});
  }
  // The card's analytics now join the carousel's page events.
  env_.ClearRecords();
  // Two card identifiers meet in this event. The one the page sends goes out as
  // "brix-carousel-screen-id", while "cardID" and the container come from the card that
  // showMainScreen fetched. The page's value must not replace the card's own, although both are
  // called cardID.
  env_.mediator().onMessageFromView("carouselCardDisplayed", "{\"index\":\"0\",\"cardID\":\"page-card\"}");
  const auto qelt = env_.QeltEvents();
  ASSERT_EQ(qelt.size(), 1u);
  EXPECT_EQ(qelt[0].Property("brix-carousel-screen-id"), "page-card");
  EXPECT_EQ(qelt[0].Property("cardID"), "card-welcome-01");
  EXPECT_EQ(qelt[0].Property("container.id"), "tavrin-main");
}

}  // namespace
}  // namespace mediator_test
