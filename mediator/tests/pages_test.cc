// The installer's page (main.html from the built bundle) in a real web view, with a harness in place of the view
// mediators: which screen or dialog each native message shows, what each control sends, texts that must stay
// text, the content frame and its relay, and the page's start-up. Every shown screen and dialog is saved as a
// snapshot under the build's test-artifacts folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mediator/tests/page_harness.h"
#include "testsupport/http_test_server.h"

namespace {

using pagetest::FastJson;
using pagetest::InitializeValues;
using pagetest::PageHarness;

// One native message: its name and its data, both handed to PageHarness::Send unchanged. Tests
// send a row's steps in the order listed, so a step may rely on the screen an earlier one brought
// up, as an error over the main screen does.
struct Step {
  std::string name;
  std::string data;
};
using Messages = std::vector<std::pair<std::string, std::string>>;
using Checks = std::vector<std::pair<std::string, std::string>>;  // script, its expected result

// The flags are Json values rather than bools so that a caller chooses how they travel:
// Welcome(false, true, false) writes JSON booleans, while Welcome("true", "true", "true") writes
// texts. The page has to read both forms alike, and the table of screens holds rows for each.
std::string Welcome(const Json::Value& elevation, const Json::Value& sso, const Json::Value& pii) {
  Json::Value data;
  data["showElevationInfo"] = elevation;
  data["showSSOInfo"] = sso;
  data["showPIINotice"] = pii;
  return FastJson(data);
}

// The value goes out as text. The rows expect "0" to show all three questions and "1" to leave
// only the one about skill.
std::string Survey(const std::string& filled) {
  Json::Value data;
  data["surveyQuestionsAlreadyFilled"] = filled;
  return FastJson(data);
}

// All members go out as texts, showCarousel included, so callers pass "true" or "false" and not a
// bool. The action URL matters only to tests with a content frame: the page hands it on to the
// frame once the frame says it is ready.
std::string MainScreen(const std::string& showCarousel, const std::string& brennActionUrl = "",
                       const std::string& progressUpdateTime = "20") {
  Json::Value data;
  data["brennActionUrl"] = brennActionUrl;
  data["showCarousel"] = showCarousel;
  data["progressUpdateTime"] = progressUpdateTime;
  return FastJson(data);
}

// "updateProgress" as the interactive mediator writes it: text members in key order.
std::string Progress(const std::string& progress, const std::string& low, const std::string& high) {
  // The text is put together without escaping, so arguments must hold no quotes or backslashes.
  // Arguments run low then high, while the members run max then min: Progress("65.500000", "2",
  // "4") gives minutesLeftMax "4", minutesLeftMin "2" and progress "65.500000".
  return "{\"minutesLeftMax\":\"" + high + "\",\"minutesLeftMin\":\"" + low + "\",\"progress\":\"" + progress + "\"}";
}

// The arguments of an error alert, set by name.
struct Alert {
  // A dictionary key, not the text to show. A key that no dictionary has makes the page show a
  // general failure text and log the lookup.
  std::string errorType;
  // Picks the one extra button beside Close: 1 is Open, 2 Retry, 3 Continue and 4 Yes. With 0, or
  // a number above 4, ErrorAlert sets all four flags to "false" and Close stands alone.
  unsigned buttonKind = 0;
  std::string errorCode;
  // Goes into the dictionary text, either at its placeholder or after its end, depending on
  // appendParamsAtEnd. It is shown as it stands and is not looked up, so "10.15" reads as "10.15".
  std::string errorParam;
  // Also a dictionary key. Left empty, or unknown to the dictionary, it makes the dialog fall back
  // to the title "Installation failed".
  std::string errorTitle;
  // Opened by the Open button and by the dialog's own link, provided it is an http or https
  // address. When it is empty, Open falls back to systemRequirementURL.
  std::string moreInfoLink;
  bool appendParamsAtEnd = false;
  std::string systemRequirementURL;

  // Only the error type is required. The setters return the object itself, so an alert can be
  // built in one expression, as in Alert("InitErrorIncompatibleOS").param("10.15"). ErrorAlert
  // copies what it needs out of that temporary before the expression ends, so no reference
  // outlives it.
  explicit Alert(std::string type) : errorType(std::move(type)) {}
  Alert& kind(unsigned value) {
    buttonKind = value;
    return *this;
  }
  Alert& code(std::string value) {
    errorCode = std::move(value);
    return *this;
  }
  Alert& param(std::string value) {
    errorParam = std::move(value);
    return *this;
  }
  Alert& title(std::string value) {
    errorTitle = std::move(value);
    return *this;
  }
  Alert& link(std::string value) {
    moreInfoLink = std::move(value);
    return *this;
  }
  Alert& appended() {
    appendParamsAtEnd = true;
    return *this;
  }
  Alert& requirements(std::string value) {
    systemRequirementURL = std::move(value);
    return *this;
  }
};
// Turns the single buttonKind into four flags, of which at most one is "true": kind(2) gives
// showRetry "true" and the other three "false". Flags are written as texts here, not as JSON
// booleans. Empty members are still sent, as empty texts.
std::string ErrorAlert(const Alert& alert) {
  Json::Value data;
  data["errorType"] = alert.errorType;
  data["errorTitle"] = alert.errorTitle;
  data["errorCode"] = alert.errorCode;
  data["errorParam"] = alert.errorParam;
  data["moreInfoLink"] = alert.moreInfoLink;
  data["showOpen"] = alert.buttonKind == 1 ? "true" : "false";
  data["showRetry"] = alert.buttonKind == 2 ? "true" : "false";
  data["showContinue"] = alert.buttonKind == 3 ? "true" : "false";
  data["showYes"] = alert.buttonKind == 4 ? "true" : "false";
  data["appendParamsAtEnd"] = alert.appendParamsAtEnd ? "true" : "false";
  data["systemRequirementURL"] = alert.systemRequirementURL;
  return FastJson(data);
}

// Title and text are dictionary keys, while the location is shown literally. The incorrect flag
// decides whether the path gets the "incorrect" class. The parameter fills a placeholder in the
// text, so it can stay empty for texts that have none.
std::string PathAlert(const std::string& title, const std::string& text, const std::string& location, bool incorrect,
                      const std::string& errorParam = "") {
  Json::Value data;
  data["alertTitle"] = title;
  data["alertText"] = text;
  data["installLocation"] = location;
  data["errorParam"] = errorParam;
  data["showAlertIcon"] = "true";
  data["incorrectLocation"] = incorrect ? "true" : "false";
  return FastJson(data);
}

// Unlike the alerts, this message carries its feedback flag as a JSON boolean, while
// isMessageFromNative is a text. The options are dictionary keys, and their order here is the
// order in which the page lists them.
std::string QuitConfirmation(bool feedback, const std::vector<std::string>& options) {
  Json::Value data;
  data["isMessageFromNative"] = "true";
  data["showQuitConfirmationFeedback"] = feedback;
  // Made an array before the loop so that an empty option list is sent as [] instead of leaving
  // the member out.
  data["feedbackOptions"] = Json::Value(Json::arrayValue);
  for (const std::string& option : options) data["feedbackOptions"].append(option);
  return FastJson(data);
}

// The quit row after the welcome screen expects the six texts in exactly this order, so a change
// here has to be matched by the joined text in that row.
const std::vector<std::string> kWelcomeFeedback = {"NoMorvaID",       "CantRememberMorvaID", "DontKnowAdmin",
                                                   "NoDataCollected", "InstallDifferentApp", "SomethingElse"};

// One requirement has a text in the dictionary and one has not: "ram" shows as "The amount of
// memory", while "quantum" shows as its bare key. The row that sends this expects no dictionary
// lookup to be logged as failed, so the fallback must stay quiet. The line break at the end is
// part of the data, and the page's parsing has to accept it.
constexpr char kCompatibilityData[] =
    "{\"action\":\"block\",\"checkResult\":\"fail\",\"failingList\":[{\"type\":\"ram\"},{\"type\":\"quantum\"}],"
    "\"systemRequirementURL\":\"https://www.morva.com/requirements\"}\n";

// Scripts the checks run.
const std::string kWelcomeSections =
    "['welcome-elevation','welcome-sso','welcome-pii'].filter(function(id){return !document.getElementById(id)"
    ".hidden;}).join(',')";
// Lists the questions that are not hidden, in the order of the array and not by position in the
// page. With only the last one showing, the result is "survey-skill" without a comma.
const std::string kSurveyQuestions =
    "['survey-purpose','survey-job','survey-skill'].filter(function(id){return !document.getElementById(id)"
    ".hidden;}).join(',')";
// The id is set between single quotes without escaping, so only plain ids fit. An id that is not
// in the page makes the script throw instead of returning an empty text. The text is read whether
// or not the element is visible.
std::string TextOf(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }
// Looks at the element's own hidden property only: an element inside a hidden parent still counts
// as shown. String() turns the boolean into "true" or "false", since checks compare texts.
std::string Shown(const std::string& id) { return "String(!document.getElementById('" + id + "').hidden)"; }
// Gives the ids in page order, with the Close button first, so a plain alert reads "error-close"
// and one with kind(2) reads "error-close,error-retry".
const std::string kVisibleErrorButtons =
    "Array.from(document.querySelectorAll('#dialog-error .actions button')).filter(function(b){return !b.hidden;})"
    ".map(function(b){return b.id;}).join(',')";
// Reads the labels as the user sees them, after the dictionary lookup, and joins them in page
// order. This checks translation and order of the options in one comparison.
const std::string kFeedbackTexts =
    "Array.from(document.querySelectorAll('#quit-feedback .option span')).map(function(s){return s.textContent;})"
    ".join('|')";

// Gives each test one window and a page log of its own. Tests put a new PageHarness into that
// window for every row, so a page's state does not carry over, and each harness goes out of scope
// before TearDown takes the window away.
class PagesTest : public ::testing::Test {
 protected:
  // The toolkit has to start before the window can be made. Without a display the skip leaves this
  // method at once, with window_ still null and no log hook set. The log is shared by the whole
  // process, so it is emptied before the hook begins to fill it; otherwise counts would include
  // lines of an earlier test.
  void SetUp() override {
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display to show web views on";
    window_ = std::make_unique<uitest::TestWindow>();
    pagetest::PageLog().clear();
    QUILUtils::SetApplicationLogHook(&pagetest::CapturePageLog);
  }
  // Runs after a skipped SetUp too, where resetting a null window does nothing. The hook is taken
  // off first, so lines logged while the window closes are not captured. Draining comes last, when
  // the window no longer exists.
  void TearDown() override {
    QUILUtils::SetApplicationLogHook(nullptr);
    window_.reset();
    uitest::Drain();
  }

  // Null when the test is skipped. It must outlive every PageHarness, since each of them is built
  // on a reference to it.
  std::unique_ptr<uitest::TestWindow> window_;
};

// Walks a table: each row loads a new page, sends its messages and then compares the visible
// screen, the open dialog, its scripts' results and the log. A final snapshot shows that the page
// really painted something and that it differs from the spinner.
TEST_F(PagesTest, EachNativeMessageShowsOneScreenOrDialog) {
  struct Row {
    const char* name;
    InitializeValues values;
    std::vector<Step> steps;
    const char* screen;
    const char* dialog;
    Checks checks;
    int height = uitest::TestWindow::kHeight;
    size_t missingTexts = 0;  // keys the row sends that no dictionary has
  };
  // Only the locale changes; the harness is expected to send the matching dictionary with it. The
  // French rows check translated texts, the page's lang attribute "fr-FR", and number and colon
  // spacing.
  InitializeValues french;
  french.locale = "fr_FR";
  // With this flag set, the message that normally shows the welcome screen shows the test page
  // instead. The environment given here must then be the one preselected there.
  InitializeValues testWorkflow;
  testWorkflow.isTestWorkflow = "true";
  testWorkflow.environment = "STAGE";
  InitializeValues noIcon;
  noIcon.iconInProgressBar = "false";

  // Trailing members may be left out and keep their defaults, so a row that sets missingTexts has
  // to spell out the height before it. Rows that only open a dialog expect "screen-spinner"
  // beneath it, the screen a page starts with. A row's name becomes part of its snapshot's name,
  // so keep names unique and fit for a file name.
  const std::vector<Row> rows = {
      {"spinner",
       {},
       {{"showSpinnerScreen", ""}},
       "screen-spinner",
       "",
       {{"document.querySelector('#screen-spinner h1').textContent", "Photo Studio"},
        {"document.querySelector('#screen-spinner .status').textContent", "Please wait…"}}},
      {"welcome_without_sections",
       {},
       {{"showWelcomeScreen", Welcome(false, false, false)}},
       "screen-welcome",
       "",
       {{kWelcomeSections, ""}, {TextOf("welcome-title"), "Welcome to Photo Studio"}}},
      {"welcome_sign_in_only",
       {},
       {{"showWelcomeScreen", Welcome(false, true, false)}},
       "screen-welcome",
       "",
       {{kWelcomeSections, "welcome-sso"}}},
      // The flags may come as the texts "true" and "false" as well.
      {"welcome_all_sections",
       {},
       {{"showWelcomeScreen", Welcome("true", "true", "true")}},
       "screen-welcome",
       "",
       {{kWelcomeSections, "welcome-elevation,welcome-sso,welcome-pii"}}},
      {"test_page",
       testWorkflow,
       {{"showWelcomeScreen", Welcome(false, false, false)}},
       "screen-test",
       "",
       {{"document.getElementById('test-environment').value", "STAGE"}}},
      {"web_sign_on_strip",
       {},
       {{"showWebSSOPollingScreen", ""}},
       "screen-websso",
       "",
       {{"String(document.getElementById('websso-cancel').getBoundingClientRect().bottom <= 110)", "true"},
        {"document.querySelector('#screen-websso .status').textContent", "Finish signing in in your browser"}},
       110},
      {"survey_all_questions",
       {},
       {{"showSurveyScreen", Survey("0")}},
       "screen-survey",
       "",
       {{kSurveyQuestions, "survey-purpose,survey-job,survey-skill"},
        {"document.querySelectorAll('#survey-job input[type=radio]').length", "8"}}},
      {"survey_skill_only",
       {},
       {{"showSurveyScreen", Survey("1")}},
       "screen-survey",
       "",
       {{kSurveyQuestions, "survey-skill"}}},
      {"notice", {}, {{"showPiiScreen", ""}}, "screen-pii", "", {{TextOf("pii-continue"), "Start installing"}}},
      {"main_estimating",
       {},
       {{"showMainScreen", MainScreen("false")}, {"updateProgress", Progress("15.000000", "0", "0")}},
       "screen-main",
       "",
       {{TextOf("main-time"), "Estimating time remaining…"},
        {"document.getElementById('main-progress').getAttribute('aria-valuenow')", "15"},
        {Shown("main-icon"), "true"},
        {Shown("main-default"), "true"}}},
      {"main_with_estimate",
       {},
       {{"showMainScreen", MainScreen("false")}, {"updateProgress", Progress("65.500000", "2", "4")}},
       "screen-main",
       "",
       {{TextOf("main-time"), "2–4 minutes remaining"},
        {"document.getElementById('main-progress').getAttribute('aria-valuenow')", "66"}}},
      {"main_without_icon",
       noIcon,
       {{"showMainScreen", MainScreen("false")}},
       "screen-main",
       "",
       {{Shown("main-icon"), "false"}}},
      {"main_default_content",
       {},
       {{"showMainScreen", MainScreen("true")}, {"showDefaultContent", "{\"errorURL\":\"https://c.test/x\"}"}},
       "screen-main",
       "",
       {{TextOf("main-default-title"), "Installing Photo Studio"}, {Shown("main-default"), "true"}}},
      {"quitting",
       {},
       {{"showQuittingScreen", ""}},
       "screen-quitting",
       "",
       {{"String(document.getElementById('quitting-cancel').disabled)", "true"}}},
      {"launching",
       {},
       {{"showLaunchingProductScreen", ""}},
       "screen-launching",
       "",
       {{TextOf("launching-installed"), "Photo Studio is installed"},
        {TextOf("launching-opening"), "Opening Photo Studio…"}}},
      {"error_retry",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("MLMInstallNetworkUnavailable").kind(2).code("P206"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-title"), "Installation failed"},
        {TextOf("error-text"), "The installer cannot reach the internet. Check your connection and try again."},
        {TextOf("error-code"), "Error code: P206"},
        {Shown("error-outcome"), "false"},
        {kVisibleErrorButtons, "error-close,error-retry"}}},
      // The product's install failed after the desktop app's succeeded: the dialog says which of the two failed.
      {"error_of_the_product_install",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("ProductInstallationInitializeFailed").code("C302").param("Photo Studio"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-outcome"), "The Lumera desktop app was installed, but Photo Studio was not."},
        {TextOf("error-text"), "Photo Studio could not be installed. Try again."},
        {TextOf("error-code"), "Error code: C302"},
        {kVisibleErrorButtons, "error-close"}}},
      {"error_yes",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("InitErrorIncompatibleInstallOlderVersion")
                                          .kind(4)
                                          .title("InitErrorIncompatibleInstallOlderVersionTitle"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-title"), "Install an earlier version?"},
        {Shown("error-code"), "false"},
        {kVisibleErrorButtons, "error-close,error-yes"}}},
      {"error_open_and_links",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("ProductInstallationFileMoveError")
                                          .kind(1)
                                          .code("C146")
                                          .title("InstallationFailedTitle")
                                          .link("https://helpx.test/c146")
                                          .requirements("https://www.morva.com/requirements"))}},
       "screen-spinner",
       "dialog-error",
       {{Shown("error-more-info"), "true"},
        {Shown("error-requirements"), "true"},
        {kVisibleErrorButtons, "error-close,error-open"}}},
      {"error_parameter_appended",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("ProductInstallationconflictingProcessErr")
                                          .kind(3)
                                          .code("C131")
                                          .param("Photo Studio Helper")
                                          .title("ProductInstallationTitleConflict")
                                          .appended())}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-text"), "Close these applications to continue: Photo Studio Helper"},
        {kVisibleErrorButtons, "error-close,error-continue"}}},
      {"error_parameter_in_text",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("InitErrorIncompatibleOS").param("10.15"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-text"), "This product needs operating system version 10.15 or later."},
        {kVisibleErrorButtons, "error-close"}}},
      {"error_with_unknown_keys",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("NoSuchMessage").title("NoSuchTitle").kind(2))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-title"), "Installation failed"},
        {TextOf("error-text"),
         "Something went wrong during the installation. Try again, or contact support if the problem continues."}},
       uitest::TestWindow::kHeight,
       2},
      {"error_over_main",
       {},
       {{"showMainScreen", MainScreen("false")},
        {"updateProgress", Progress("40.000000", "6", "8")},
        {"showErrorAlert", ErrorAlert(Alert("MLMInstallErrorDownloadError").kind(2).code("P201"))}},
       "screen-main",
       "dialog-error",
       {}},
      {"location_incorrect",
       {},
       {{"showPathErrorAlert",
         PathAlert("InstallLocationTitleGenericErr", "InstallLocationNetworkPathErr", "/mnt/share/Apps", true)}},
       "screen-spinner",
       "dialog-location",
       {{TextOf("location-title"), "Choose another location"},
        {TextOf("location-path"), "/mnt/share/Apps"},
        {"String(document.getElementById('location-path').classList.contains('incorrect'))", "true"}}},
      {"location_correct",
       {},
       {{"showPathErrorAlert",
         PathAlert("ProductInstallationTitleRegistryError", "ProductInstallationaccessPermissionErrNew", "/opt/Morva",
                   false, "Photo Studio")}},
       "screen-spinner",
       "dialog-location",
       {{TextOf("location-text"), "Photo Studio may not be installed at the chosen location. Choose another one."},
        {"String(document.getElementById('location-path').classList.contains('incorrect'))", "false"}}},
      {"compatibility",
       {},
       {{"showCompatibilityErrorAlert", kCompatibilityData}},
       "screen-spinner",
       "dialog-compatibility",
       {{"Array.from(document.querySelectorAll('#compatibility-failing li')).map(function(l){return l.textContent;})"
         ".join('|')",
         "The amount of memory|quantum"},
        {Shown("compatibility-requirements"), "true"}}},
      {"proxy",
       {},
       {{"showProxyAlert", ""}},
       "screen-spinner",
       "dialog-proxy",
       {{"String(document.getElementById('proxy-login').disabled)", "true"},
        {"document.activeElement.id", "proxy-user"},
        {"document.getElementById('proxy-password').type", "password"}}},
      {"quit_with_feedback",
       {},
       {{"showWelcomeScreen", Welcome(true, true, true)},
        {"showQuitConfirmation", QuitConfirmation(true, kWelcomeFeedback)}},
       "screen-welcome",
       "dialog-quit",
       {{kFeedbackTexts,
         "I don’t have a Morva ID|I can’t remember my Morva ID|I don’t know the administrator password|"
         "I don’t want my data collected|I want to install a different app|Something else"}}},
      {"quit_without_feedback",
       {},
       {{"showQuitConfirmation", QuitConfirmation(false, {"InstallerStuck", "TakingTooLong"})}},
       "screen-spinner",
       "dialog-quit",
       {{Shown("quit-feedback"), "false"}}},
      {"fr_welcome_all_sections",
       french,
       {{"showWelcomeScreen", Welcome(true, true, true)}},
       "screen-welcome",
       "",
       {{TextOf("welcome-title"), "Bienvenue dans Photo Studio"}, {"document.documentElement.lang", "fr-FR"}}},
      {"fr_main_with_estimate",
       french,
       {{"showMainScreen", MainScreen("false")}, {"updateProgress", Progress("50.000000", "2", "4")}},
       "screen-main",
       "",
       {{TextOf("main-time"), "Encore 2 à 4 minutes"}}},
      {"fr_error_retry",
       french,
       {{"showErrorAlert", ErrorAlert(Alert("MLMInstallNetworkUnavailable").kind(2).code("P206"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-code"), "Code d’erreur : P206"}}},
      {"fr_quit_with_feedback",
       french,
       {{"showQuitConfirmation", QuitConfirmation(true, {"InstallerStuck", "TakingTooLong", "ChangedMind"})}},
       "screen-spinner",
       "dialog-quit",
       {{kFeedbackTexts, "Le programme d’installation semble bloqué|Cela prend trop de temps|J’ai changé d’avis"}}},
  };

  // Holds the picture of the first row, so the spinner row must stay first in the table: every
  // later picture is compared with this one.
  pagetest::Picture spinner;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Log counts below are exact, so each row must begin with an empty log; lines left by the row
    // before would be counted again.
    pagetest::PageLog().clear();
    PageHarness page(*window_);
    ASSERT_TRUE(page.Load(row.values));
    // Resized before the messages are sent, so that the screen comes up at the row's height. The
    // sign-on strip uses 110, and its check measures that the Cancel button ends within those 110
    // pixels.
    if (row.height != uitest::TestWindow::kHeight) page.view().ResizeView(uitest::TestWindow::kWidth, row.height, 0, 0);
    for (const Step& step : row.steps) page.Send(step.name, step.data);
    // Progress bars finish their (shortened) move before the picture is taken.
    ASSERT_TRUE(uitest::RunUntil(
        [&] { return page.Eval("document.getElementById('main-progress').getAttribute('data-settled')") != "false"; }));

    // An exact comparison: a second screen left visible would add its id to the result and fail
    // the row, not just a wrong one.
    EXPECT_EQ(page.VisibleScreens(), row.screen);
    EXPECT_EQ(page.OpenDialogs(), row.dialog);
    // The row's dialog is a char pointer, so it is made a string to compare text and not
    // addresses. The two checks inside need an open dialog: without one, querySelector returns
    // null and the scripts would throw.
    if (std::string(row.dialog) != "") {
      EXPECT_EQ(page.Eval("document.querySelector('dialog[open]').getAttribute('role')"), "dialog");
      // Opening a dialog has to move the keyboard focus into it, or Enter and Escape would go to
      // the screen underneath.
      EXPECT_EQ(page.Eval("String(document.querySelector('dialog[open]').contains(document.activeElement))"), "true");
    }
    for (const auto& [script, expected] : row.checks) {
      SCOPED_TRACE(script);
      EXPECT_EQ(page.Eval(script), expected);
    }
    // The count must match exactly, not merely stay below a limit. For the row with unknown keys
    // that means 2, one for the title and one for the text; for the other rows a single failed
    // lookup is an error.
    EXPECT_EQ(pagetest::PageLogCount("No text in the dictionary"), row.missingTexts);
    EXPECT_EQ(pagetest::PageLogCount("Page script error"), 0u);

    const pagetest::Picture picture = page.Snapshot(std::string("pages_") + row.name);
    // Guards against a blank picture: the checks above read the document and would pass even if
    // nothing had been painted.
    EXPECT_TRUE(picture.Varied());
    // Only the first row comes here, as its picture is the first to be stored. Later rows must
    // differ from it in more than 200 pixels, which catches a screen that changed in the document
    // but not in the view.
    if (spinner.pixels.empty()) {
      spinner = picture;
    } else {
      EXPECT_GT(picture.DifferingPixels(spinner), 200u) << "looks like the spinner";
    }
  }
}

// Scripts the click rows run.
std::string Choose(const std::string& group, const std::string& value) {
  // Group and value stand unquoted in the selector, so both must be plain CSS identifiers, such as
  // survey-job and photography. The script clicks instead of setting the checked state, so the
  // page's handlers run as they do for a user. It also works on a radio button that is hidden.
  return "document.querySelector('input[name=" + group + "][value=" + value + "]').click();";
}
// Setting a field's value from a script raises no input event, so one is dispatched by hand; the
// page needs it to notice the text and enable the login button. The value is quoted and may hold
// any characters, the id may not. The use of var lets two of these scripts be joined, since
// declaring f twice is then allowed.
std::string Type(const std::string& id, const std::string& value) {
  return "var f=document.getElementById('" + id + "');f.value=" + PageHarness::Quote(value) +
         ";f.dispatchEvent(new Event('input'));";
}
// A click made this way does nothing on a disabled button, just like a user's click; the proxy row
// without a user name depends on that. The closing semicolon lets scripts be chained with +.
std::string ClickOn(const std::string& id) { return "document.getElementById('" + id + "').click();"; }

// Each row brings up a screen or dialog, works its controls and compares the complete list of
// messages the page sent, in order. A message too many, a repeated one or a changed member order
// fails the row as surely as one that never came.
TEST_F(PagesTest, ControlsSendExactlyTheirMessages) {
  struct Row {
    const char* name;
    InitializeValues values;
    std::vector<Step> steps;
    // Empty when the row presses only a key, or when it checks what the steps alone cause.
    std::string action;                       // a script, run after the steps
    std::pair<std::string, std::string> key;  // a key pressed after the action: key, target
    // The name and data of every message, first to last. The page's "documentReady" is not among
    // them: the harness answers and counts it separately.
    Messages expected;
    // Scripts run once the messages have been compared, mostly to see whether the dialog closed.
    // Answers such as Retry close it, while opening a link or changing the location leaves it
    // open.
    Checks after;
  };
  InitializeValues french;
  french.locale = "fr_FR";
  // The base for both test-page rows. The sign-in row overrides this environment on the page and
  // expects "LOCAL" back, so the page must send the field's current value and not the one it was
  // given.
  InitializeValues testStage;
  testStage.isTestWorkflow = "true";
  testStage.environment = "STAGE";
  // A copy with only the environment changed. Its row leaves the field alone and expects "QE"
  // back, which shows that the initial value comes from "initialize".
  InitializeValues testQe = testStage;
  testQe.environment = "QE";

  const std::string errorRetry = ErrorAlert(Alert("MLMInstallNetworkUnavailable").kind(2).code("P206"));
  // Has both links, so the Open button has a choice to make: it takes the more-information link
  // and sends one message only, while each link on its own opens its own address.
  const std::string errorWithLinks = ErrorAlert(Alert("ProductInstallationFileMoveError")
                                                    .kind(1)
                                                    .code("C146")
                                                    .link("https://helpx.test/c146")
                                                    .requirements("https://www.morva.com/requirements"));
  const std::string locationAlert =
      PathAlert("InstallLocationTitleGenericErr", "InstallLocationMaxPathErr", "/home/user/Apps", true);
  const std::string quitAlert = QuitConfirmation(true, {"InstallerStuck", "TakingTooLong", "SomethingElse"});
  // A script and not a call of the harness, so that it can stand in a row's list of checks. An
  // empty result means every dialog is closed.
  const std::string openDialogs =
      "Array.from(document.querySelectorAll('dialog')).filter(function(d){return d.open;}).map(function(d){"
      "return d.id;}).join(',')";

  // Rows that show the main screen expect "defaultContentShown" before anything a control sends,
  // as it is reported when the screen comes up. In the proxy row the page receives corp\"user and
  // must send corp\\\"user, with the backslash and the quote each escaped. An answer to a hidden
  // survey question must come back as an empty text, even if its radio button was clicked.
  const std::vector<Row> rows = {
      {"spinner cancel",
       {},
       {{"showSpinnerScreen", ""}},
       ClickOn("spinner-cancel"),
       {},
       {{"cancelButtonClicked", ""}},
       {}},
      {"welcome continue",
       {},
       {{"showWelcomeScreen", Welcome(false, false, false)}},
       ClickOn("welcome-continue"),
       {},
       {{"welcomeContinueButtonClick", ""}},
       {}},
      {"welcome cancel",
       {},
       {{"showWelcomeScreen", Welcome(true, true, false)}},
       ClickOn("welcome-cancel"),
       {},
       {{"cancelButtonClicked", ""}},
       {}},
      {"welcome learn more",
       {},
       {{"showWelcomeScreen", Welcome(false, false, true)}},
       ClickOn("welcome-learn-more"),
       {},
       {{"piiLearnMoreClicked", ""}, {"openurl", "https://www.morva.com/privacy/data-collection.html"}},
       {}},
      {"test page sign in in another environment",
       testStage,
       {{"showWelcomeScreen", Welcome(false, false, false)}},
       "document.getElementById('test-environment').value='LOCAL';" + ClickOn("test-sign-in"),
       {},
       {{"testAppContinueButtonClicked", "{\"signInClicked\":\"true\",\"environment\":\"LOCAL\"}"}},
       {}},
      {"test page skip in the current environment",
       testQe,
       {{"showWelcomeScreen", Welcome(false, false, false)}},
       ClickOn("test-skip"),
       {},
       {{"testAppContinueButtonClicked", "{\"signInClicked\":\"false\",\"environment\":\"QE\"}"}},
       {}},
      {"web sign-on cancel",
       {},
       {{"showWebSSOPollingScreen", ""}},
       ClickOn("websso-cancel"),
       {},
       {{"cancelButtonClicked", ""}},
       {}},
      {"survey answered",
       {},
       {{"showSurveyScreen", Survey("0")}},
       Choose("survey-purpose", "work") + Choose("survey-job", "photography") + Choose("survey-skill", "beginner") +
           ClickOn("survey-continue"),
       {},
       {{"surveyContinueButtonClicked", "{\"purpose\":\"work\",\"job\":\"photography\",\"skill\":\"beginner\"}"}},
       {}},
      {"survey skill only",
       {},
       {{"showSurveyScreen", Survey("1")}},
       Choose("survey-purpose", "work") + Choose("survey-skill", "experienced") + ClickOn("survey-continue"),
       {},
       {{"surveyContinueButtonClicked", "{\"purpose\":\"\",\"job\":\"\",\"skill\":\"experienced\"}"}},
       {}},
      {"survey unanswered",
       {},
       {{"showSurveyScreen", Survey("0")}},
       ClickOn("survey-continue"),
       {},
       {{"surveyContinueButtonClicked", "{\"purpose\":\"\",\"job\":\"\",\"skill\":\"\"}"}},
       {}},
      {"notice learn more",
       {},
       {{"showPiiScreen", ""}},
       ClickOn("pii-learn-more"),
       {},
       {{"piiLearnMoreClicked", ""}, {"openurl", "https://www.morva.com/privacy/data-collection.html"}},
       {}},
      {"notice account preferences",
       {},
       {{"showPiiScreen", ""}},
       ClickOn("pii-account-preferences"),
       {},
       {{"piiAccountPreferencesClicked", ""}, {"openurl", "https://account.morva.com/privacy"}},
       {}},
      {"notice learn more in French",
       french,
       {{"showPiiScreen", ""}},
       ClickOn("pii-learn-more"),
       {},
       {{"piiLearnMoreClicked", ""}, {"openurl", "https://www.morva.com/fr/privacy/data-collection.html"}},
       {}},
      {"notice start installing",
       {},
       {{"showPiiScreen", ""}},
       ClickOn("pii-continue"),
       {},
       {{"piiContinueButtonClicked", ""}},
       {}},
      {"main cancel",
       {},
       {{"showMainScreen", MainScreen("false")}},
       ClickOn("main-cancel"),
       {},
       {{"defaultContentShown", "{\"timeOut\":\"false\",\"errorURL\":\"\"}"}, {"cancelButtonClicked", ""}},
       {}},
      {"default content is reported once",
       {},
       {{"showMainScreen", MainScreen("false")}, {"showDefaultContent", "{\"errorURL\":\"https://c.test/x\"}"}},
       "",
       {},
       {{"defaultContentShown", "{\"timeOut\":\"false\",\"errorURL\":\"\"}"}},
       {}},
      {"launching overrides the close button",
       {},
       {{"showLaunchingProductScreen", ""}},
       "",
       {},
       {{"overrideCrossButtonState", "true"}},
       {}},
      {"error retry",
       {},
       {{"showErrorAlert", errorRetry}},
       ClickOn("error-retry"),
       {},
       {{"retryClicked", ""}},
       {{openDialogs, ""}}},
      {"error continue",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("ProductInstallationconflictingProcessErr").kind(3))}},
       ClickOn("error-continue"),
       {},
       {{"retryClicked", ""}},
       {}},
      {"error yes",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("InitErrorIncompatibleInstallOlderVersion").kind(4))}},
       ClickOn("error-yes"),
       {},
       {{"retryClicked", ""}},
       {}},
      {"error open opens the more-information link and stays",
       {},
       {{"showErrorAlert", errorWithLinks}},
       ClickOn("error-open"),
       {},
       {{"openurl", "https://helpx.test/c146"}},
       {{openDialogs, "dialog-error"}}},
      {"error open without a link opens the requirements",
       {},
       {{"showErrorAlert",
         ErrorAlert(Alert("ProductAlreadyInstalledBody").kind(1).requirements("https://www.morva.com/requirements"))}},
       ClickOn("error-open"),
       {},
       {{"openurl", "https://www.morva.com/requirements"}},
       {}},
      {"error links",
       {},
       {{"showErrorAlert", errorWithLinks}},
       ClickOn("error-more-info") + ClickOn("error-requirements"),
       {},
       {{"openurl", "https://helpx.test/c146"}, {"openurl", "https://www.morva.com/requirements"}},
       {}},
      {"error close",
       {},
       {{"showErrorAlert", errorRetry}},
       ClickOn("error-close"),
       {},
       {{"cancelButtonClicked", ""}},
       {{openDialogs, ""}}},
      {"error link that is no web address opens nothing",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("InitErrorGeneric")
                                          .kind(1)
                                          .link("javascript:JSObject.messageFromHtml("
                                                "'pwned','')"))}},
       ClickOn("error-open") + ClickOn("error-more-info"),
       {},
       {},
       {{Shown("error-more-info"), "false"}}},
      {"error enter answers with the default button",
       {},
       {{"showErrorAlert", errorRetry}},
       "",
       {"Enter", "#dialog-error"},
       {{"retryClicked", ""}},
       {}},
      {"error escape closes",
       {},
       {{"showErrorAlert", errorRetry}},
       "",
       {"Escape", "#dialog-error"},
       {{"cancelButtonClicked", ""}},
       {}},
      {"a new screen closes the dialog",
       {},
       {{"showErrorAlert", errorRetry}, {"showPiiScreen", ""}},
       "",
       {},
       {},
       {{openDialogs, ""}}},
      {"location change sends the keys it received and stays",
       {},
       {{"showPathErrorAlert", locationAlert}},
       ClickOn("location-change"),
       {},
       {{"locationChangeClicked",
         "{\"alertTitle\":\"InstallLocationTitleGenericErr\",\"alertText\":\"InstallLocationMaxPathErr\"}"}},
       {{openDialogs, "dialog-location"}}},
      {"location retry",
       {},
       {{"showPathErrorAlert", locationAlert}},
       ClickOn("location-retry"),
       {},
       {{"locationRetryClicked", ""}},
       {}},
      {"location cancel",
       {},
       {{"showPathErrorAlert", locationAlert}},
       ClickOn("location-cancel"),
       {},
       {{"cancelButtonClicked", ""}},
       {}},
      {"compatibility close",
       {},
       {{"showCompatibilityErrorAlert", kCompatibilityData}},
       ClickOn("compatibility-close"),
       {},
       {{"cancelButtonClicked", ""}},
       {}},
      {"compatibility requirements",
       {},
       {{"showCompatibilityErrorAlert", kCompatibilityData}},
       ClickOn("compatibility-requirements"),
       {},
       {{"openurl", "https://www.morva.com/requirements"}},
       {}},
      {"proxy log in",
       {},
       {{"showProxyAlert", ""}},
       Type("proxy-user", "corp\\\"user") + Type("proxy-password", "p@ss:w,rd\"") + ClickOn("proxy-remember") +
           ClickOn("proxy-login"),
       {},
       {{"proxyAlertLoginButtonClicked",
         "{\"userName\":\"corp\\\\\\\"user\",\"password\":\"p@ss:w,rd\\\"\",\"rememberMe\":\"true\"}"}},
       {{"document.getElementById('proxy-password').value", ""}, {openDialogs, ""}}},
      {"proxy log in needs a user name",
       {},
       {{"showProxyAlert", ""}},
       Type("proxy-password", "secret") + ClickOn("proxy-login"),
       {"Enter", "#proxy-password"},
       {},
       {{"String(document.getElementById('proxy-login').disabled)", "true"}, {openDialogs, "dialog-proxy"}}},
      {"proxy enter in the password field logs in",
       {},
       {{"showProxyAlert", ""}},
       Type("proxy-user", "u") + Type("proxy-password", "p"),
       {"Enter", "#proxy-password"},
       {{"proxyAlertLoginButtonClicked", "{\"userName\":\"u\",\"password\":\"p\",\"rememberMe\":\"false\"}"}},
       {}},
      {"proxy cancel",
       {},
       {{"showProxyAlert", ""}},
       Type("proxy-password", "secret") + ClickOn("proxy-cancel"),
       {},
       {{"cancelButtonClicked", ""}},
       {{"document.getElementById('proxy-password').value", ""}}},
      {"quit yes with the chosen reason",
       {},
       {{"showQuitConfirmation", quitAlert}},
       Choose("quit-feedback", "TakingTooLong") + ClickOn("quit-yes"),
       {},
       {{"quitConfirmationYesClicked", "TakingTooLong"}},
       {{openDialogs, ""}}},
      {"quit yes without a reason",
       {},
       {{"showQuitConfirmation", quitAlert}},
       ClickOn("quit-yes"),
       {},
       {{"quitConfirmationYesClicked", ""}},
       {}},
      {"quit no",
       {},
       {{"showQuitConfirmation", quitAlert}},
       ClickOn("quit-no"),
       {},
       {{"quitConfirmationNoClicked", ""}},
       {}},
      {"quit yes when no reasons are asked for",
       {},
       {{"showQuitConfirmation", QuitConfirmation(false, {"InstallerStuck"})}},
       ClickOn("quit-yes"),
       {},
       {{"quitConfirmationYesClicked", ""}},
       {}},
      {"quit escape continues",
       {},
       {{"showQuitConfirmation", quitAlert}},
       "",
       {"Escape", "#dialog-quit"},
       {{"quitConfirmationNoClicked", ""}},
       {}},
      {"quit enter keeps the install",
       {},
       {{"showQuitConfirmation", quitAlert}},
       "",
       {"Enter", "#dialog-quit"},
       {{"quitConfirmationNoClicked", ""}},
       {{openDialogs, ""}}},
      {"quit opens with the focus on the choice that keeps the install",
       {},
       {{"showQuitConfirmation", quitAlert}},
       "",
       {},
       {},
       {{"document.activeElement.id", "quit-no"}, {openDialogs, "dialog-quit"}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pagetest::PageLog().clear();
    // A new page for each row, since the message list starts with the page and a dialog answered
    // in one row must not affect the next.
    PageHarness page(*window_);
    ASSERT_TRUE(page.Load(row.values));
    for (const Step& step : row.steps) page.Send(step.name, step.data);
    // Runs before the key press, so a row can fill in fields by script and then submit them with
    // Enter, as the proxy password row does.
    if (!row.action.empty()) page.Eval(row.action);
    if (!row.key.first.empty()) page.PressKey(row.key.first, row.key.second);
    // Gives late messages time to arrive before the list is read. Rows that expect no message
    // depend on this most: without the wait, an unwanted one could still be on its way when the
    // empty list is compared.
    page.Settle();
    EXPECT_EQ(page.Messages(), row.expected);
    EXPECT_EQ(pagetest::PageLogCount("Page script error"), 0u);
    for (const auto& [script, expected] : row.after) {
      SCOPED_TRACE(script);
      EXPECT_EQ(page.Eval(script), expected);
    }
  }
}

// Puts markup into every kind of native text in the table and looks for two effects: elements that
// should not exist, and a message sent by the image's error handler. Either would mean that the
// page treated the text as HTML.
TEST_F(PagesTest, MarkupInNativeTextsShowsAsText) {
  // The image cannot load, so if it became an element, its handler would run and send a message
  // named "pwned". The bold part covers markup that runs no script.
  const std::string markup = "<img src=x onerror=\"JSObject.messageFromHtml('pwned','')\"><b>bold</b>";
  InitializeValues named;
  named.applicationName = "<img src=x onerror=JSObject.messageFromHtml('pwned','')><b>bold</b>";
  // An unknown requirement type is shown as its bare key, so this text reaches the list without
  // passing through the dictionary. Indexing creates the array and the object inside it as needed.
  Json::Value compatibility;
  compatibility["checkResult"] = "fail";
  compatibility["failingList"][0]["type"] = markup;

  // Each row names one element and its full expected text, including the dictionary words around
  // the parameter. The location row sends "X" and "Y", which need not be dictionary keys, because
  // this test does not count failed lookups.
  const struct {
    const char* name;
    InitializeValues values;
    Step step;
    std::string element;  // whose text must read as sent
    std::string shown;
  } rows[] = {
      {"product name", named, {"showSpinnerScreen", ""}, "#screen-spinner h1", named.applicationName},
      {"error parameter",
       {},
       {"showErrorAlert", ErrorAlert(Alert("InitErrorIncompatibleOS").param(markup))},
       "#error-text",
       "This product needs operating system version " + markup + " or later."},
      {"appended error parameter",
       {},
       {"showErrorAlert", ErrorAlert(Alert("ProductInstallationconflictingProcessErr").param(markup).appended())},
       "#error-text",
       "Close these applications to continue: " + markup},
      {"install location",
       {},
       {"showPathErrorAlert", PathAlert("X", "Y", "/home/" + markup, true)},
       "#location-path",
       "/home/" + markup},
      {"feedback key",
       {},
       {"showQuitConfirmation", QuitConfirmation(true, {markup})},
       "#quit-feedback .option span",
       markup},
      {"failing requirement",
       {},
       {"showCompatibilityErrorAlert", FastJson(compatibility)},
       "#compatibility-failing li",
       markup},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageHarness page(*window_);
    ASSERT_TRUE(page.Load(row.values));
    page.Send(row.step.name, row.step.data);
    // For text inserted as text, textContent gives back exactly what was sent, tags included. Had
    // the markup been parsed, the same element would read just "bold" in its place.
    EXPECT_EQ(page.Eval("document.querySelector(" + PageHarness::Quote(row.element) + ").textContent"), row.shown);
    // Searches the whole document, since markup could also end up somewhere other than the element
    // being checked.
    EXPECT_EQ(page.Eval("document.querySelectorAll('img[src=\"x\"], b').length"), "0");
    // An image fails to load only some time after it is inserted, so the empty message list proves
    // something only after this wait.
    page.Settle();
    EXPECT_TRUE(page.Messages().empty());
  }
}

// "initialize" as the mediator writes it escapes its texts: a quote in the product name reaches the page whole.
// Data that is not JSON (written by something else) still brings the dictionary and the members before it.
TEST_F(PagesTest, AQuoteInInitializeReachesThePageAndBrokenDataStillBringsTheDictionary) {
  InitializeValues values;
  values.applicationName = "Photo \"Studio\" \\ 2";
  // A member that is easy to observe: whether it arrived shows in which screen "showWelcomeScreen"
  // brings up, the test page or the welcome screen.
  values.isTestWorkflow = "true";
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load(values));
  EXPECT_EQ(page.Eval("document.title"), "Photo \"Studio\" \\ 2");
  EXPECT_EQ(page.Eval("document.querySelector('#screen-spinner .status').textContent"), "Please wait…");
  page.Send("showWelcomeScreen", Welcome(false, false, false));
  EXPECT_EQ(page.VisibleScreens(), "screen-test");
  // Must be zero here, because the same count is expected to be exactly 1 once the broken data has
  // been sent; the log is not cleared in between.
  EXPECT_EQ(pagetest::PageLogCount("The data of \"initialize\" is not valid JSON"), 0u);

  // The same values unescaped, as no writer of the installer sends them.
  std::string broken = "{\"applicationName\":\"Photo \"Studio\"\",\"isTestWorkflow\":\"true\",\"locale\":\"fr_FR\","
                       "\"localizationStringMap\":" + pagetest::DictionaryText("fr_FR") + "}";
  // A second "initialize" to a page that is already running. The data stops being JSON right after
  // the text "Photo ", where the bare word Studio follows, so the page cannot parse it as a whole
  // and has to recover the members one by one.
  page.Send("initialize", broken);
  page.Settle();
  EXPECT_EQ(pagetest::PageLogCount("The data of \"initialize\" is not valid JSON"), 1u);
  // The first dictionary was English and the one in the broken data is French, so a changed text
  // shows that the new dictionary was taken in spite of the parse failure.
  EXPECT_NE(page.Eval("document.querySelector('#screen-spinner .status').textContent"), "Please wait…");
  page.Send("showWelcomeScreen", Welcome(false, false, false));
  EXPECT_EQ(page.VisibleScreens(), "screen-test");
}

// The sign-in strip lies above the sign-in page, 110 high; when the page has the whole window (a dialog over the
// sign-in) the same screen is a centred one, not the strip stretched over the window.
TEST_F(PagesTest, TheSignInStripIsAStripOnlyAtItsHeight) {
  // One page goes through both heights without another message, so the change of layout has to
  // follow from the height alone.
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load());
  page.Send("showWebSSOPollingScreen", "");
  // Joins the inner height, the flex direction and the alignment, giving for example
  // "110:row:flex-start". With the height in the result, the old layout cannot be taken for the
  // new one before the view has its new size.
  const std::string layout =
      "(function(){var s=getComputedStyle(document.getElementById('screen-websso'));"
      "return innerHeight+':'+s.flexDirection+':'+s.justifyContent;})()";
  const struct {
    int height;
    std::string expected;
  } rows[] = {{110, "110:row:flex-start"}, {680, "680:column:center"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.height);
    page.view().ResizeView(uitest::TestWindow::kWidth, row.height, 0, 0);
    // The page learns of its new size some time after ResizeView returns, so the layout is polled.
    // The text after the check is evaluated only on failure and then shows the layout that was
    // reached instead.
    EXPECT_TRUE(uitest::RunUntil([&] { return page.Eval(layout) == row.expected; })) << page.Eval(layout);
    page.Snapshot("page_websso_" + std::to_string(row.height));
  }
}

TEST_F(PagesTest, DocumentReadyComesOncePerLoadAfterTheEntryPointExists) {
  PageHarness page(*window_);
  // The harness answers "documentReady" at once, as the mediator does: the answer is taken only when the page's
  // entry point already exists.
  ASSERT_TRUE(page.Load());
  // Checked straight after loading, as the starting point for the two counts that follow:
  // unchanged after a repeated event, one higher after a reload.
  EXPECT_EQ(page.ReadyCount(), 1u);
  // A second DOMContentLoaded, which a browser would not send itself. The page must not announce
  // itself again, or the native side would answer with another "initialize".
  page.Eval("document.dispatchEvent(new Event('DOMContentLoaded'))");
  page.Settle();
  EXPECT_EQ(page.ReadyCount(), 1u);

  // The counter belongs to the harness and survives the reload, so 2 means exactly one
  // announcement for each load.
  ASSERT_TRUE(page.Reload());
  EXPECT_EQ(page.ReadyCount(), 2u);
  // A reloaded page starts afresh on the spinner and sends nothing else until it is told to, which
  // the empty message list confirms.
  EXPECT_EQ(page.VisibleScreens(), "screen-spinner");
  EXPECT_TRUE(page.Messages().empty());
}

TEST_F(PagesTest, ThePageRunsOnlyItsOwnFilesUnderItsContentPolicy) {
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load());
  // The slash at the end matters: without it, a neighbouring folder whose name merely begins the
  // same way would pass the prefix test below.
  const std::string folder = "file://" + pagetest::PagesDir() + "/";
  // Uses the src and href properties, which give full addresses, so relative paths in the markup
  // can be compared with the folder. Elements with no address at all are left out of the count,
  // and anything that points elsewhere makes it more than 0.
  EXPECT_EQ(page.Eval("Array.from(document.querySelectorAll('script, link, img, iframe')).filter(function(e){"
                      "var u=e.src||e.href;return !u||u.indexOf(" +
                      PageHarness::Quote(folder) +
                      ")!==0;})"
                      ".length"),
            "0");
  // Under a policy that allows scripts from the page's own files only, an inline script would be
  // blocked silently, so there must be none in the markup.
  EXPECT_EQ(page.Eval("document.querySelectorAll('script:not([src])').length"), "0");
  // Looks at every attribute of every element for names beginning with "on". Such inline handlers
  // are blocked by the policy too, and their controls would simply do nothing.
  EXPECT_EQ(page.Eval("Array.from(document.querySelectorAll('*')).filter(function(e){return Array.from("
                      "e.attributes).some(function(a){return a.name.indexOf('on')===0;});}).length"),
            "0");
  // The policy is in force: a script added by the page does not run.
  EXPECT_EQ(page.Eval("(function(){var s=document.createElement('script');s.textContent='window.added=1';"
                      "document.body.appendChild(s);return String(window.added);})()"),
            "undefined");
  const std::string policy =
      page.Eval("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').getAttribute('content')");
  // The semicolon is part of the search: it ensures that 'self' is the last source in the list. A
  // policy with a further entry, such as 'self' 'unsafe-inline', does not contain this text.
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
  // The allowed frame sources depend on the build: plain http from the loopback address is let in
  // only when local services are enabled, and otherwise frames must use https.
  EXPECT_NE(
      policy.find(INSTALLER_LOCAL_SERVICES_ENABLED ? "frame-src https: http://127.0.0.1:*;" : "frame-src https:;"),
      std::string::npos)
      << policy;
}

// The content frame's pages, served from the loopback server.
constexpr char kContentPage[] = R"(<!DOCTYPE html>
<html><body style="margin:0;background:#2d6cdf;color:#fff;font:24px sans-serif"><h1>Carousel</h1>
<iframe src="/nested.html" style="width:8px;height:8px;border:0"></iframe>
<script>
function post(name, data) { parent.postMessage(JSON.stringify({name: name, data: data}), '*'); }
window.addEventListener('message', function (event) {
  var message = JSON.parse(event.data);
  if (message.name === 'brennActionUrl') {
    post('carouselCardDisplayed', {index: '0', cardID: message.data});
    post('cancelButtonClicked', '');
    post('openurl', 'javascript:alert(1)');
    post('learnMoreClicked', {url: 'file:///etc/passwd', index: '1', cardID: 'c'});
    parent.postMessage({name: 'openurl', data: 'https://x.test/'}, '*');
    post('sendSMS', {phoneNumber: '555 0100', mobileApp: 'studio'});
  } else if (message.name === 'sendSMSResponse') {
    post('carouselDotClicked', {index: '1', cardID: message.data.status});
    post('carouselLoadComplete');
  }
});
post('contentReady');
</script></body></html>)";
// Posts straight to the top window, past the content page that holds it. The message is well
// formed and names a permitted action, so the page can reject it only by checking which window
// sent it.
constexpr char kNestedPage[] =
    "<script>top.postMessage(JSON.stringify({name: 'openurl', data: 'https://nested.test/'}), '*');</script>";

// Only the headers and the body are set; everything else in the reply keeps its default. The
// charset is stated so that the browser does not have to guess it.
testsupport::HttpReply Html(const std::string& body) {
  testsupport::HttpReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = body;
  return reply;
}

// Adds two servers, so a test has two different web origins: one for the content the page is told
// to load, the other for a place the frame might wander off to. Both are members, so they keep
// running until TearDown has closed the window.
class ContentFrameTest : public PagesTest {
 protected:
  // A skip in the base method only leaves that method, so it has to be asked for again here before
  // any server is started.
  void SetUp() override {
    PagesTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(content_.Start());
    ASSERT_TRUE(elsewhere_.Start());
  }
  // The reply is built once and captured by value, because the handler is called long after this
  // method has returned and must not refer to its locals.
  static void Serve(testsupport::HttpTestServer& server, const std::string& path, const std::string& body) {
    const testsupport::HttpReply reply = Html(body);
    server.Route("GET", path, [reply](const testsupport::RecordedRequest&) { return reply; });
  }
  // Compares the whole request target, so a request for the same path with a query string would
  // not count.
  static bool Requested(const testsupport::HttpTestServer& server, const std::string& target) {
    for (const auto& request : server.Requests()) {
      if (request.target == target) return true;
    }
    return false;
  }

  testsupport::HttpTestServer content_;
  testsupport::HttpTestServer elsewhere_;
};

// Follows a full exchange: the frame reports ready, the page sends it the action URL, and the
// frame answers with a mixture of permitted and refused messages. What reaches the native side and
// what is only logged are then both compared exactly.
TEST_F(ContentFrameTest, ReadyContentGetsTheActionUrlAndOnlyItsListedMessagesPassOn) {
  Serve(content_, "/content.html", kContentPage);
  // Has to be served from the start, since the content page embeds it and its message is the one
  // that must be turned down for coming from the wrong window.
  Serve(content_, "/nested.html", kNestedPage);
  InitializeValues values;
  values.contentURL = content_.BaseUrl() + "/content.html";
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load(values));
  // The URL makes a round trip: the page sends it to the frame as the data of "brennActionUrl",
  // and the frame returns it as the cardID of its first message. That cardID in the result proves
  // that the frame received it.
  page.Send("showMainScreen", MainScreen("true", "https://www.morva.com/card/1"));

  // The last message of the frame's first batch. Messages from one window arrive in the order they
  // were posted, so by now the page has dealt with the refused ones before it as well.
  ASSERT_TRUE(page.WaitForMessage("sendSMS"));
  // Tests the way from the native side into the frame: the status "success" comes back as the
  // cardID of "carouselDotClicked". The line break at the end of the data must not disturb the
  // relay.
  page.Send("sendSMSResponse", "{\"responseCode\":\"201\",\"status\":\"success\"}\n");
  ASSERT_TRUE(page.WaitForMessage("carouselLoadComplete"));
  // The nested frame loads and posts at its own pace, independently of the exchange above, so its
  // rejection has to be waited for separately.
  ASSERT_TRUE(uitest::RunUntil([] { return pagetest::PageLogCount("not from the content frame") > 0; }));
  page.Settle();

  // Object data is passed on as JSON with its members in the order the frame wrote them. A message
  // without data, such as "carouselLoadComplete", arrives with an empty text.
  const Messages expected = {
      {"carouselCardDisplayed", "{\"index\":\"0\",\"cardID\":\"https://www.morva.com/card/1\"}"},
      {"sendSMS", "{\"phoneNumber\":\"555 0100\",\"mobileApp\":\"studio\"}"},
      {"carouselDotClicked", "{\"index\":\"1\",\"cardID\":\"success\"}"},
      {"carouselLoadComplete", ""},
  };
  EXPECT_EQ(page.Messages(), expected);
  // This name is a real message of the page's own buttons, but content must not be able to send
  // it: otherwise a remote page could cancel the installation.
  EXPECT_EQ(pagetest::PageLogCount("\"cancelButtonClicked\" is not passed on"), 1u);
  // Two because both kinds of link are caught: the javascript: address sent as plain data with
  // "openurl", and the file: address inside the object of "learnMoreClicked".
  EXPECT_EQ(pagetest::PageLogCount("a link that is not http or https"), 2u);
  // The frame posted one message as an object instead of JSON text. It is turned down for its
  // form, before its https link could be considered.
  EXPECT_EQ(pagetest::PageLogCount("not a text"), 1u);
  // The frame loses its "pending" class once the content is ready, and the default panel must be
  // hidden at the same moment, so the two are never shown together.
  EXPECT_EQ(page.Eval("String(document.getElementById('main-frame').classList.contains('pending'))"), "false");
  EXPECT_EQ(page.Eval(Shown("main-default")), "false");
  EXPECT_TRUE(page.Snapshot("pages_main_remote_content").Varied());
}

// Here the sending window stays the content frame, but the document in it changes to another
// origin. Checking the window alone would let its message through, so the page has to compare the
// origin as well.
TEST_F(ContentFrameTest, AFrameThatLeavesTheContentOriginIsNotHeardAndCannotMoveThePage) {
  // The action URL sent by the page sets this script off. It first tries to move the whole page;
  // that attempt may throw, and the catch makes sure the second step still runs, in which the
  // frame moves itself to the other server.
  Serve(content_, "/content.html",
        "<script>window.addEventListener('message', function () {"
        "  try { top.location.href = '" +
            elsewhere_.BaseUrl() +
            "/top.html'; } catch (e) {}"
            "  location.href = '" +
            elsewhere_.BaseUrl() +
            "/other.html';"
            "});"
            "parent.postMessage(JSON.stringify({name: 'contentReady'}), '*');</script>");
  // Sends an otherwise acceptable message, a permitted name with an https link, so that only its
  // origin can be the reason for refusing it.
  Serve(elsewhere_, "/other.html",
        "<script>parent.postMessage(JSON.stringify({name: 'openurl', data: 'https://elsewhere.test/'}), '*');"
        "</script>");
  // Served so that a successful move would leave a trace: the request would appear in the server's
  // list, which is checked at the end.
  Serve(elsewhere_, "/top.html", "<p>moved</p>");
  InitializeValues values;
  values.contentURL = content_.BaseUrl() + "/content.html";
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load(values));
  page.Send("showMainScreen", MainScreen("true", "https://www.morva.com/card/1"));

  ASSERT_TRUE(uitest::RunUntil([] { return pagetest::PageLogCount("from another origin") > 0; }));
  page.Settle();
  // Neither the link from the other origin nor the frame's own "contentReady" may reach the native
  // side; the latter is meant for the page alone.
  EXPECT_TRUE(page.Messages().empty());
  // The address and the server's request list are checked together: the first shows that the page
  // stayed where it was, the second that the move was not even begun.
  EXPECT_EQ(page.Eval("location.href"), PageHarness::MainPageUrl());
  EXPECT_FALSE(Requested(elsewhere_, "/top.html"));
}

// Three ways to end up with the default panel: content that does not report in time, a native
// request, and an address the page will not load. Each must be reported once, with the data that
// tells them apart.
TEST_F(ContentFrameTest, TheDefaultPanelTakesOverWhenTheContentCannotShow) {
  // Loads without trouble but never posts "contentReady", so only the time limit or a native
  // message can end the wait.
  Serve(content_, "/silent.html", "<p>never ready</p>");
  const std::string silent = content_.BaseUrl() + "/silent.html";
  const struct {
    const char* name;
    std::string contentURL;
    // 50 makes the limit pass quickly in the row that tests it. The other rows use 60000, far
    // longer than they take, so that a timeout cannot be what brought up the panel.
    int readyTimeoutMs;
    std::vector<Step> after;  // native messages after the main screen
    std::string reported;     // the data of "defaultContentShown"
  } rows[] = {
      {"not ready in time", silent, 50, {}, "{\"timeOut\":\"true\",\"errorURL\":\"" + silent + "\"}"},
      {"the native side asks for it",
       silent,
       60000,
       {{"showDefaultContent", "{\"errorURL\":\"https://c.test/bad\"}"}},
       "{\"timeOut\":\"false\",\"errorURL\":\"https://c.test/bad\"}"},
      {"a content address that is no web address",
       "file:///etc/hostname",
       60000,
       {},
       "{\"timeOut\":\"false\",\"errorURL\":\"\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InitializeValues values;
    values.contentURL = row.contentURL;
    PageHarness page(*window_);
    ASSERT_TRUE(page.Load(values));
    // Set after the load, when the page's timings exist, and before the main screen is asked for,
    // so that the wait beginning with that screen uses the row's limit.
    page.Eval("window.pageTimings.contentReadyTimeoutMs = " + std::to_string(row.readyTimeoutMs));
    page.Send("showMainScreen", MainScreen("true"));
    for (const Step& step : row.after) page.Send(step.name, step.data);
    ASSERT_TRUE(page.WaitForMessage("defaultContentShown"));
    page.Settle();
    // Exactly one report, even though the frame was started and then given up. The errorURL is the
    // content's address after a timeout, the address from the message when the native side asked,
    // and empty when the content address was refused.
    EXPECT_EQ(page.Messages(), Messages({{"defaultContentShown", row.reported}}));
    // The frame must be gone from the document, not merely hidden: String(null) gives "null".
    // Content that is removed can no longer report ready and take the place of the panel.
    EXPECT_EQ(page.Eval("String(document.getElementById('main-frame'))"), "null");
    EXPECT_EQ(page.Eval(Shown("main-default")), "true");
  }
}

// All steps run on one page, so each value starts from the one before and the bar has to move down
// as well as up, from 100 to 0.
TEST_F(PagesTest, ProgressMovesToItsClampedValue) {
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load());
  page.Send("showMainScreen", MainScreen("false", "", "200"));
  // Values outside the range are clamped, so "140" shows as 100 and "-5" as 0, and text that is no
  // number counts as 0. That last step starts from 0 already, so the bar has to count as settled
  // even when there is no distance to move.
  const struct {
    const char* progress;
    const char* shown;  // aria-valuenow and the bar's width in percent once it has moved
  } steps[] = {{"30.000000", "30"}, {"140", "100"}, {"-5", "0"}, {"not a number", "0"}, {"12.5", "12.5"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.progress);
    page.Send("updateProgress", Progress(step.progress, "0", "0"));
    // The width changes step by step during the move, so it is read only when the bar reports that
    // it has arrived; read earlier, it could be any value on the way.
    ASSERT_TRUE(uitest::RunUntil(
        [&] { return page.Eval("document.getElementById('main-progress').getAttribute('data-settled')") == "true"; }));
    EXPECT_EQ(page.Eval("document.getElementById('main-progress-fill').style.width"), std::string(step.shown) + "%");
  }
  // The bar keeps the fraction, but the value for assistive technology is a whole number: 12.5 is
  // drawn as 12.5% and announced as 13, just as 65.5 gives 66 in the table of screens.
  EXPECT_EQ(page.Eval("document.getElementById('main-progress').getAttribute('aria-valuenow')"), "13");
}

TEST_F(PagesTest, ScriptErrorsOfThePageReachTheLog) {
  PageHarness page(*window_);
  ASSERT_TRUE(page.Load());
  // A control whose handler fails: the page's own script throws, and its error handler reports it.
  page.Eval("document.getElementById('test-environment').remove();document.getElementById('test-sign-in').click()");
  // The error takes its way from the page to the log by message, so it may arrive after the click
  // has returned.
  ASSERT_TRUE(uitest::RunUntil([] { return pagetest::PageLogCount("Page script error") > 0; }));
  // Takes the newest line, so the error has to be the last thing logged. The reference points into
  // the log itself and holds only as long as no further line is added, which is why nothing is run
  // between here and the checks.
  const pagetest::PageLogLine& line = pagetest::PageLog().back();
  EXPECT_EQ(line.level, 50);
  // The line must name the script file the error came from; this also shows that it was the page's
  // own script that threw and not the script run by the test.
  EXPECT_NE(line.text.find("js/main.js"), std::string::npos) << line.text;
}

}  // namespace
