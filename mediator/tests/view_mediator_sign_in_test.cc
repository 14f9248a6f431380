// The interactive mediator's sign-in: every URL the sign-in views reach, as a table of what it must do (the
// answer, the workflow state and screen, the token, the analytics events, what the page and the views are told);
// the type-3 window's URLs and failures; the web single sign-on against the identity stand-in; and that no token
// or query reaches the log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "mediator/tests/view_mediator_ui_test_support.h"
#include "workflow/workflow_context.h"

namespace mediator_test {
namespace {

// StartServices writes this host, with a closing slash, into the identity table as the redirect
// base. The two must change together, or no row here is a redirect any more. The rows add their
// own slash, as in "/?device_token=T".
const std::string kBase = "https://welcome.test.example";
// The plus and equals signs must come through as they stand: a parser that turned "+" into a space
// or split at every "=" would give another token. The text is also unusual enough to be searched
// for in the log.
constexpr char kSecretToken[] = "tok-3Fsecret+Q==";

// Each test gets its own environment and mediator from this fixture. Tests with several steps or
// rows call Reset between them, because the mediator, the profile and the workflow record keep
// what the last step left.
class SignInTest : public ::testing::Test {
 protected:
  // The services start first, so the identity table with the redirect base is in place before the
  // views are made. If they do not start, the ASSERT ends SetUp and gtest skips the test's body.
  void SetUp() override {
    ASSERT_TRUE(env_.StartServices());
    ui_.InitViews();
  }

  // The state a sign-in page is in before each row.
  void Reset() {
    // The tests compare whole lists of events, messages and loads, so anything left from an
    // earlier step would make the next one fail.
    ui_.ClearRecords();
    env_.record().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
    env_.record().screen = WorkflowScreen::NO_SCREEN;
    // The token is kept in two places, the profile and the workflow context. Both are emptied,
    // because the rows check both.
    env_.profile().setDeviceToken("");
    env_.workflowContext().setText(WorkflowContext::Text::kDeviceToken, "");
    // Both flags stay on the mediator between loads. A test that needs web single sign-on has to
    // set showSSOInfo after Reset, not before.
    ui_.mediator().showSSOInfo = false;
    ui_.mediator().socialSignIn = false;
  }
  // Callers compare only the beginning, with rfind(prefix, 0) == 0, which is true just when the
  // URL starts with the prefix; the rest of the authorize URL is left open.
  std::string AuthorizePrefix() { return env_.services().BaseUrl() + "/tavo/authorize/v1/"; }
  // What the sign-in view was last asked to load ("" when nothing).
  std::string LastTavoLoad() {
    std::string url;
    for (const std::string& call : ui_.journal().Calls()) {
      // Later calls overwrite earlier ones, so the last load wins. The prefix "tavo:setUrl:" is 12
      // characters long, and substr(12) leaves the bare URL.
      if (call.rfind("tavo:setUrl:", 0) == 0) url = call.substr(12);
    }
    return url;
  }
  // The whole entry must match, arguments included, and its place in the order does not count.
  bool Journal(const std::string& call) {
    for (const std::string& made : ui_.journal().Calls()) {
      if (made == call) return true;
    }
    return false;
  }
  // The data member of the page's last alert.
  std::string AlertValue(const std::string& key) {
    for (const auto& message : ui_.mainView().Messages()) {
      if (message.name != "showErrorAlert") continue;
      Json::Value data;
      Json::Reader().parse(message.data, data);
      // A key that the alert lacks reads as null, which jsoncpp turns into "", the same answer as
      // for no alert at all. Compare with a text that is not empty to prove that an alert was
      // shown.
      return data[key].asString();
    }
    return "";
  }
  // Looks for a part of a line, so a token inside a longer logged URL is found too.
  bool LogHolds(const std::string& text) {
    for (const auto& line : env_.logger().entries()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of these two members matters: ui_ is built from env_, and being declared later it is
  // also destroyed first.
  MediatorEnvironment env_;
  InteractiveMediator ui_{env_};
};

TEST_F(SignInTest, UrlsOfTheSignInViewAreRecognisedOnlyUnderTheRedirectBase) {
  struct Row {
    const char* name;
    std::string url;
    // True when the URL comes from a failed load. A redirect still counts then, since no page
    // needs to be served at its host, while a sign-in page that failed is not handled and not
    // shown.
    bool fromLoadFailure;
    // The answer of handleLoadComplete. False goes with an unchanged state and screen: the icon,
    // redirects of an unknown kind and failed sign-in pages.
    bool handled;
    WorkflowState state;
    WorkflowScreen screen;
    std::string token;
    // The complete list of service events in order, so an additional event fails the row as a
    // missing one does.
    std::vector<std::string> services;
    std::vector<std::string> page;
    std::string tavoLoad;  // what the sign-in view loads afterwards ("" nothing)
  };
  // The state that Reset sets, so a row with this value expects the load to leave the state alone.
  // In the same way NO_SCREEN below means that the screen was not touched.
  const WorkflowState waiting = WorkflowState::SHOWING_SIGNIN_SCREEN;
  const WorkflowState restart = WorkflowState::START_SIGNIN_WORKFLOW;
  const WorkflowState complete = WorkflowState::SIGNIN_COMPLETE;
  const WorkflowScreen none = WorkflowScreen::NO_SCREEN;
  const WorkflowScreen signInPage = WorkflowScreen::POMO_SCREEN;
  const std::vector<std::string> pageShown = {"brix-pomo-load-end"};
  const std::vector<std::string> unknown = {"brix-unidentified-quil-redirect"};
  const std::vector<std::string> socialError = {"brix-pomo-social-error"};
  // The device token ends at the next "&" ("device_token=T&x=1" gives T) and is taken even behind
  // a code. "error_code=5" is no error, as the whole parameter name must match. For
  // delegation_start the sign-in view loads the internal URL, but with an external URL at plain
  // http nothing is loaded and the sign-in starts again.
  const Row rows[] = {
      {"a device token and another parameter", kBase + "/?device_token=T&x=1", false, true, complete,
       WorkflowScreen::SPINNER_AFTER_POMO_SCREEN, "T", {}, {"showSpinnerScreen"}, ""},
      {"a device token after a code", kBase + "/?code=C&device_token=T", false, true, complete,
       WorkflowScreen::SPINNER_AFTER_POMO_SCREEN, "T", {}, {"showSpinnerScreen"}, ""},
      {"a device token to the end, from a host that serves no page", kBase + "/?device_token=" + kSecretToken, true,
       true, complete, WorkflowScreen::SPINNER_AFTER_POMO_SCREEN, kSecretToken, {}, {"showSpinnerScreen"}, ""},
      {"an error", kBase + "/?error=access_denied&state=s", false, true, restart, none, "", {"brix-POMO-error"}, {},
       ""},
      {"a parameter whose name ends like error", kBase + "/?error_code=5", false, false, waiting, none, "", unknown,
       {}, ""},
      {"the site's icon", kBase + "/favicon.ico", false, false, waiting, none, "", {}, {}, ""},
      {"a host below the base's", "https://welcome.test.example.evil.test/?device_token=X", false, true, waiting,
       signInPage, "", pageShown, {}, ""},
      {"the base's host as a user name", "https://welcome.test.example@evil.test/?code=C", false, true, waiting,
       signInPage, "", pageShown, {}, ""},
      {"plain http", "http://welcome.test.example/?device_token=X", false, true, waiting, signInPage, "", pageShown,
       {}, ""},
      {"another port", "https://welcome.test.example:8443/?device_token=X", false, true, waiting, signInPage, "",
       pageShown, {}, ""},
      {"a host below the base's, failing", "https://welcome.test.example.evil.test/?device_token=X", true, false,
       waiting, none, "", {}, {}, ""},
      {"a sign-in page, failing", "https://idp.test.example/login", true, false, waiting, none, "", {}, {}, ""},
      {"type 3 without a target", kBase + "/type3", false, false, waiting, none, "", unknown, {}, ""},
      {"type 3 with an empty target", kBase + "/type3?t=", false, false, waiting, none, "", unknown, {}, ""},
      {"type 3 to plain http", kBase + "/type3?t=http%3A%2F%2Fidp", false, true, restart, none, "", socialError,
       {"showErrorAlert"}, ""},
      {"type 3 to https", kBase + "/type3?t=https%3A%2F%2Fidp.test.example%2Fstart", false, true,
       WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN, WorkflowScreen::SPINNER_BEFORE_POMO_TYPE3, "", {},
       {"showSpinnerScreen"}, ""},
      {"a social sign-in ends without an internal page", kBase + "/delegation_end", false, true, waiting,
       WorkflowScreen::SPINNER_BETWEEN_WELCOME_POMO, "", {"brix-pomo-social-end", "brix-pomo-load-start"},
       {"showSpinnerScreen"}, "authorize"},
      {"a social sign-in ends with an internal page",
       kBase + "/delegation_end?internal_url=https%3A%2F%2Fidp.test.example%2Finternal", false, true, waiting, none,
       "", {"brix-pomo-social-end"}, {"showSpinnerScreen"}, "https://idp.test.example/internal"},
      {"a social sign-in starts",
       kBase + "/delegation_start?internal_url=https%3A%2F%2Fidp.test.example%2Fpoll&external_url="
               "https%3A%2F%2Fsocial.test.example%2Fauth",
       false, true, waiting, none, "", {"brix-pomo-social-start"}, {}, "https://idp.test.example/poll"},
      {"a social sign-in starts at plain http",
       kBase + "/delegation_start?internal_url=https%3A%2F%2Fidp.test.example%2Fpoll&external_url="
               "http%3A%2F%2Fsocial.test.example%2Fauth",
       false, true, restart, none, "", socialError, {"showErrorAlert"}, ""},
      {"a social sign-in failed", kBase + "/delegation_error", false, true, restart, none, "", socialError,
       {"showErrorAlert"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the trace
    // above names the row.
    EXPECT_EQ(ui_.mediator().handleLoadComplete(row.url, row.fromLoadFailure), row.handled);
    EXPECT_EQ(env_.record().state.load(), row.state);
    EXPECT_EQ(env_.record().screen.load(), row.screen);
    EXPECT_EQ(env_.profile().getDeviceToken(), row.token);
    // The workflow reads its own copy of the token, so it must follow the profile's in each row,
    // also when both stay empty.
    EXPECT_EQ(env_.workflowContext().text(WorkflowContext::Text::kDeviceToken), row.token);
    EXPECT_EQ(env_.ServiceEvents(), row.services);
    EXPECT_EQ(ui_.PageMessageNames(), row.page);
    // "authorize" is a marker in the table and not a URL. The real address holds the base URL of
    // the local services, known only once they run, so its beginning is compared instead.
    if (row.tavoLoad == "authorize") {
      EXPECT_EQ(LastTavoLoad().rfind(AuthorizePrefix(), 0), 0u) << LastTavoLoad();
    } else {
      EXPECT_EQ(LastTavoLoad(), row.tavoLoad);
    }
    // The rows with an alert as their only page message are the plain http targets and the failed
    // social sign-in, and they share one error type.
    if (row.page == std::vector<std::string>{"showErrorAlert"}) {
      EXPECT_EQ(AlertValue("errorType"), "ErrorSocialSignIn");
    }
    // A sign-in page that finished loading comes to the front.
    EXPECT_EQ(Journal("tavo:show"), row.screen == signInPage);
  }
  // The first search is for the value itself; the second finds a logged query whatever its token
  // is.
  EXPECT_FALSE(LogHolds(kSecretToken));
  EXPECT_FALSE(LogHolds("device_token="));
}

// The error text runs to the end of the URL: "?error=access_denied&state=s" is reported as
// "access_denied&state=s", with the state still in it. A device token, in contrast, ends at the
// "&".
TEST_F(SignInTest, EventsCarryTheErrorTextAndTheLoadedUrl) {
  Reset();
  ASSERT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?error=access_denied&state=s", false));
  const auto qelt = env_.QeltEvents();
  // ASSERT, because the next line reads element 0, which an empty list does not have.
  ASSERT_EQ(qelt.size(), 1u);
  EXPECT_EQ(qelt[0].Property("errorParamValue"), "access_denied&state=s");
  const auto collection = env_.CollectionEvents();
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection[0].Property("event.error_desc"), "access_denied&state=s");
  EXPECT_EQ(collection[0].Property("event.value"), "pomo");
  EXPECT_EQ(collection[0].Property("event.subcategory"), "POMO");

  // Behind web single sign-on the error switches to the embedded sign-in.
  Reset();
  // With this flag the same redirect reports the switch in place of "brix-POMO-error", and the
  // mediator clears the flag, so the next sign-in uses the embedded view.
  ui_.mediator().showSSOInfo = true;
  ASSERT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?error=x", false));
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-webSSO-switchToPOMO"});
  EXPECT_FALSE(ui_.mediator().showSSOInfo);
  EXPECT_EQ(env_.record().state.load(), WorkflowState::START_SIGNIN_WORKFLOW);
}

// With the combined welcome (the welcome page's own flag, in en_US) the sign-in's events carry its label, as the
// welcome's do; outside en_US the flag counts for neither.
TEST_F(SignInTest, TheCombinedWelcomeLabelsTheSignInEventsAsItLabelsTheWelcome) {
  const struct {
    const char* name;
    std::string locale;
    std::string label;
  } rows[] = {{"en_US", "en_US", "Elevation+SSO+PII"}, {"de_DE", "de_DE", "POMO"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The option is set in both rows, so the locale alone decides whether the flag counts.
    env_.SetTestOption("nujm1");
    env_.SetLocale(row.locale);
    Reset();
    ui_.mediator().showWelcomeScreen(false, false, false);
    // Reset left the state of the sign-in page, so the state that belongs to the welcome page is
    // set before its button is clicked.
    env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
    ui_.mediator().onMessageFromView("welcomeContinueButtonClick", "");
    ui_.mediator().waitForElevationStart();
    // Read before the second Reset, so that the welcome's event and the sign-in's event are each
    // counted alone.
    const auto welcome = env_.CollectionEvents();
    ASSERT_EQ(welcome.size(), 1u);
    const std::string welcomeLabel = welcome[0].Property("event.subcategory");

    Reset();
    ASSERT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?error=access_denied", false));
    const auto signIn = env_.CollectionEvents();
    ASSERT_EQ(signIn.size(), 1u);
    EXPECT_EQ(signIn[0].Property("event.subcategory"), row.label);
    // In en_US both events carry "Elevation+SSO+PII". In de_DE each falls back to its own label,
    // "SSO" for the welcome and "POMO" for the sign-in, so the two are not equal there.
    EXPECT_EQ(welcomeLabel, row.locale == "en_US" ? row.label : "SSO");
  }
}

TEST_F(SignInTest, TheSignInWindowComesUpForProviderPagesAndGoesAtTheFinalRedirect) {
  // One view serves all the rows. The final redirect hides the window but does not stop the view:
  // the last row still brings it up after three redirects.
  ui_.mediator().initTavoType3View("https://idp.test.example/start", "Sign in");
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> windows;
    int32_t visible;
    WorkflowState state;
    std::string token;
    std::vector<std::string> services;
  };
  // A final redirect with neither token nor error counts as an error, so the sign-in starts again
  // instead of waiting. The look-alike host is just another provider page: the window stays up and
  // token X is ignored.
  const Row rows[] = {
      {"a provider's page", "https://idp.test.example/login", {"showTavoType3Window"},
       ViewMediatorUI::kTavoType3WindowUp, WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN, "", {}},
      {"the final redirect with an error", kBase + "/?error=x", {"hideTavoType3Window"},
       ViewMediatorUI::kMainViewShown, WorkflowState::START_SIGNIN_WORKFLOW, "", {"brix-POMO-error"}},
      {"the final redirect without a token", kBase + "/", {"hideTavoType3Window"}, ViewMediatorUI::kMainViewShown,
       WorkflowState::START_SIGNIN_WORKFLOW, "", {"brix-POMO-error"}},
      {"the final redirect with a token", kBase + "/?device_token=T", {"hideTavoType3Window"},
       ViewMediatorUI::kMainViewShown, WorkflowState::SIGNIN_COMPLETE, "T", {}},
      {"a look-alike host", "https://welcome.test.example.evil.test/?device_token=X", {"showTavoType3Window"},
       ViewMediatorUI::kTavoType3WindowUp, WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // Set after Reset, which would put back the state of the embedded sign-in.
    env_.record().state = WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN;
    ui_.mediator().handleTavoType3LoadComplete(row.url);
    EXPECT_EQ(ui_.host().Calls(), row.windows);
    EXPECT_EQ(ui_.mediator().visibleView(), row.visible);
    EXPECT_EQ(env_.record().state.load(), row.state);
    EXPECT_EQ(env_.profile().getDeviceToken(), row.token);
    EXPECT_EQ(env_.ServiceEvents(), row.services);
    // Reading windows[0] needs each row to name at least one window call. When the window goes,
    // the main page shows the spinner.
    if (row.windows[0] == "hideTavoType3Window") {
      EXPECT_EQ(ui_.PageMessageNames(), std::vector<std::string>{"showSpinnerScreen"});
    }
  }
}

// The code decides, not the type: 401 and 404 both come with type 2, yet the first is ignored and
// the second ends the sign-in. The two insecure cases add a second alert and set showSSOInfo, so
// the next sign-in goes to the browser.
TEST_F(SignInTest, TheSignInWindowsFailuresAreIgnoredReportedOrSwitchToTheBrowser) {
  struct Row {
    const char* name;
    int type;
    int code;
    std::vector<std::string> alerts;  // errorType of each alert, in order
    // The code as the alert's text, compared only for ErrorInsecureUrlLoad; the other rows leave
    // it empty.
    std::string insecureCode;
    bool sso;
  };
  const Row rows[] = {
      {"an answer that asks for credentials", 2, 401, {}, "", false},
      {"a server certificate not trusted", 2, -1202, {"", "ErrorInsecureUrlLoad"}, "-1202", true},
      {"plain http refused", 2, -1022, {"", "ErrorInsecureUrlLoad"}, "-1022", true},
      {"a host that cannot be reached", 1, -1004, {""}, "", false},
      {"a page that is not found", 2, 404, {""}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made again for each row, because a failure in the row before has stopped the view. It comes
    // before Reset, so that what the making records is not counted.
    ui_.mediator().initTavoType3View("https://idp.test.example/start", "Sign in");
    Reset();
    env_.record().state = WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN;
    // A static callback, so it finds the mediator without being given one. It answers true for the
    // ignored 401 as well, so the answer does not tell whether the sign-in failed.
    EXPECT_TRUE(ViewMediatorUI::onTavoType3ViewLoadError(row.type, "https://idp.test.example/a/b?q=1", row.code,
                                                          nullptr));
    std::vector<std::string> alerts;
    for (const auto& message : ui_.mainView().Messages()) {
      if (message.name == "showErrorAlert" || message.name == "showProxyAlert") {
        Json::Value data;
        Json::Reader().parse(message.data, data);
        // The type of a general alert is not checked here: it is noted as "", which keeps the
        // number and order of the alerts comparable with the row.
        alerts.push_back(data["errorType"].asString() == "ErrorInsecureUrlLoad" ? "ErrorInsecureUrlLoad" : "");
        if (alerts.back() == "ErrorInsecureUrlLoad") {
          EXPECT_EQ(data["errorCode"].asString(), row.insecureCode);
          EXPECT_EQ(data["errorParam"].asString(), "https://idp.test.example");
        }
      }
    }
    EXPECT_EQ(alerts, row.alerts);
    EXPECT_EQ(ui_.mediator().showSSOInfo.load(), row.sso);
    const bool failed = !row.alerts.empty();
    EXPECT_EQ(env_.record().state.load(),
              failed ? WorkflowState::START_SIGNIN_WORKFLOW : WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN);
    // A failed view takes no URL any more until it is made again.
    ui_.host().ClearCalls();
    ui_.mediator().handleTavoType3LoadComplete("https://idp.test.example/login");
    // After the ignored 401 the page still makes a window call; after a real failure there is
    // none.
    EXPECT_EQ(ui_.host().Calls().empty(), failed);
  }
}

TEST_F(SignInTest, ASignInPageThatFailsStopsTheViewUntilTheSignInStartsAgain) {
  Reset();
  EXPECT_TRUE(ViewMediatorUI::onTavoViewLoadError(2, "https://idp.test.example/login", 404, nullptr));
  EXPECT_EQ(env_.record().state.load(), WorkflowState::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(AlertValue("errorCode"), "P206");
  // Even a redirect with a good token is refused once the view has failed, so a late load cannot
  // complete a sign-in that was already reported as failed.
  EXPECT_FALSE(ui_.mediator().handleLoadComplete(kBase + "/?device_token=T", false));
  EXPECT_EQ(env_.profile().getDeviceToken(), "");

  // Starting the sign-in loads the authorize page again and lets the view take URLs, which the
  // same redirect proves just below.
  ui_.mediator().showSignInScreen();
  EXPECT_EQ(LastTavoLoad().rfind(AuthorizePrefix(), 0), 0u);
  EXPECT_EQ(env_.record().screen.load(), WorkflowScreen::SPINNER_BETWEEN_WELCOME_POMO);
  EXPECT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?device_token=T", false));
  EXPECT_EQ(env_.profile().getDeviceToken(), "T");

  // A host that cannot be reached gives 212; a warning about the redirect completes as a load would.
  ui_.mediator().showSignInScreen();
  // Called after showSignInScreen, so that the state and token checked below come from the
  // callback alone.
  Reset();
  EXPECT_TRUE(ViewMediatorUI::onTavoViewLoadError(1, "https://idp.test.example/login", -1004, nullptr));
  EXPECT_EQ(env_.record().errorCode.load(), 212u);
  ui_.mediator().showSignInScreen();
  Reset();
  // The warning carries two URLs, the page that was loading and the redirect it was heading for.
  // The token W is taken from the second.
  EXPECT_TRUE(ViewMediatorUI::onTavoViewLoadWarning(2, "https://idp.test.example/login", kBase + "/?device_token=W",
                                                    -999, nullptr));
  EXPECT_EQ(env_.record().state.load(), WorkflowState::SIGNIN_COMPLETE);
  EXPECT_EQ(env_.profile().getDeviceToken(), "W");
}

TEST_F(SignInTest, WebSignOnOpensTheBrowserPollsAndExchangesTheCode) {
  Reset();
  ui_.mediator().showSSOInfo = true;
  ui_.mediator().showSignInScreen();
  const std::vector<std::string> opened = env_.Opened();
  ASSERT_EQ(opened.size(), 1u);
  // One sign-in has two URLs: the browser gets the external one for the user, while the embedded
  // view loads the internal one and polls.
  EXPECT_EQ(opened[0].rfind(env_.services().BaseUrl() + "/quorv/delegation/browser/v1/external?ticket=", 0), 0u);
  const std::string polling = LastTavoLoad();
  EXPECT_EQ(polling.rfind(env_.services().BaseUrl() + "/quorv/delegation/browser/v1/internal?ticket=", 0), 0u);
  EXPECT_EQ(env_.record().screen.load(), WorkflowScreen::SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);
  // The polling page shows the strip above the sign-in view.
  ui_.journal().Clear();
  EXPECT_TRUE(ui_.mediator().handleLoadComplete(polling, false));
  EXPECT_TRUE(Journal("main:resize:446x110@0,0"));

  // The code is issued for this profile's device id, the same device that then exchanges it.
  const std::string code = env_.services().identity().IssueCode(env_.profile().getDeviceId());
  Reset();
  ui_.mediator().showSSOInfo = true;
  // The exchange has finished when the call returns, as the token is checked without waiting. The
  // code ends at the "&", so "state=s" is not sent as part of it.
  EXPECT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?code=" + code + "&state=s", false));
  EXPECT_EQ(env_.record().state.load(), WorkflowState::SIGNIN_COMPLETE);
  EXPECT_EQ(env_.record().screen.load(), WorkflowScreen::SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
  EXPECT_FALSE(env_.profile().getDeviceToken().empty());
  // The user was in the browser, so the installer's window is brought back to the front.
  EXPECT_EQ(ui_.host().Calls(), std::vector<std::string>{"bringMainWindowToFront"});
  EXPECT_TRUE(ui_.mediator().showSSOInfo);
  EXPECT_FALSE(LogHolds(code));

  // A code the service does not know: the network alert, and the next sign-in is embedded.
  Reset();
  ui_.mediator().showSSOInfo = true;
  EXPECT_TRUE(ui_.mediator().handleLoadComplete(kBase + "/?code=ac_unknown", false));
  EXPECT_EQ(AlertValue("errorType"), "MLMInstallNetworkUnavailable");
  // A failed exchange clears the flag, whereas the successful one above left it set.
  EXPECT_FALSE(ui_.mediator().showSSOInfo);
  EXPECT_EQ(env_.record().state.load(), WorkflowState::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-webSSO-fetchTokenFromCode-failed"});
}

TEST_F(SignInTest, WebSignOnWithoutItsUrlsShowsTheNetworkAlertAndOpensNothing) {
  testsupport::IdentityStandIn::Fault fault;
  fault.status = 500;
  // The fault must be set before the sign-in starts, since showSignInScreen asks for the URLs at
  // once.
  env_.services().identity().SetFault(testsupport::IdentityStandIn::Endpoint::kWebSignOn, fault);
  Reset();
  ui_.mediator().showSSOInfo = true;
  ui_.mediator().showSignInScreen();
  EXPECT_TRUE(env_.Opened().empty());
  EXPECT_EQ(AlertValue("errorType"), "MLMInstallNetworkUnavailable");
  EXPECT_EQ(AlertValue("showRetry"), "true");
  EXPECT_FALSE(ui_.mediator().showSSOInfo);
  // The embedded page is not loaded in place of the browser straight away: only the flag is
  // cleared, which takes effect at the next sign-in.
  EXPECT_EQ(LastTavoLoad(), "");
  EXPECT_EQ(env_.ServiceEvents(), std::vector<std::string>{"brix-webSSO-getUrls-failed"});
}

}  // namespace
}  // namespace mediator_test
