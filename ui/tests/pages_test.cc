// The installer's page (main.html from the built bundle) in a real web view, with a harness in place of the view
// mediators: which screen or dialog each native message shows, what each control sends, texts that must stay
// text, the content frame and its relay, and the page's start-up. Every shown screen and dialog is saved as a
// snapshot under the build's test-artifacts folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/http_test_server.h"
#include "ui/tests/page_harness.h"

namespace {

using pagetest::FastJson;
using pagetest::InitializeValues;
using pagetest::PageHarness;

// Plays the native side of the installer's page: a table row loads the page with its start values,
// sends named messages with JSON data and then asks the page by script what it shows. The builders
// below write the data of those messages, and the script constants and helpers produce the
// questions, whose answers are compared as text. A Step is one message, and its order in the row
// matters, since a dialog opens over whatever screen came before it. The page's log is captured
// through a hook during the test, so missing texts and script errors fail the row too. Finally the
// row's picture is compared with the spinner's, which catches a page whose elements say one thing
// while its pixels say another.
struct Step {
  std::string name;
  std::string data;
};
using Messages = std::vector<std::pair<std::string, std::string>>;
using Checks = std::vector<std::pair<std::string, std::string>>;  // script, its expected result

// Takes JSON values instead of bools so that a row can send either a real boolean or the text
// "true", and the data keeps whichever kind it was given.
std::string Welcome(const Json::Value& elevation, const Json::Value& sso, const Json::Value& pii) {
  Json::Value data;
  data["showElevationInfo"] = elevation;
  data["showSSOInfo"] = sso;
  data["showPIINotice"] = pii;
  return FastJson(data);
}

// The argument is the text of a flag: "0" brings up all three questions, "1" leaves just the one
// about skill.
std::string Survey(const std::string& filled) {
  Json::Value data;
  data["surveyQuestionsAlreadyFilled"] = filled;
  return FastJson(data);
}

// The members are all texts, the flag included, so a row passes "true" or "false" in quotes.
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
  // Takes the lower bound first although the upper one comes first in the data: "65.500000", "2",
  // "4" gives a minutesLeftMax of "4" and a minutesLeftMin of "2". The page shows that progress as
  // 66, and two zeros for the minutes as "Estimating time remaining…".
  return "{\"minutesLeftMax\":\"" + high + "\",\"minutesLeftMin\":\"" + low + "\",\"progress\":\"" + progress + "\"}";
}

// The arguments of an error alert, set by name.
struct Alert {
  std::string errorType;
  // Chooses the button beside Close: 1 is Open, 2 Retry, 3 Continue and 4 Yes. With 0 there is
  // Close alone.
  unsigned buttonKind = 0;
  // Left empty, the page hides its line for the code, as the "error_yes" row expects.
  std::string errorCode;
  std::string errorParam;
  // Left empty, the dialog is headed "Installation failed", as the "error_retry" row expects.
  std::string errorTitle;
  std::string moreInfoLink;
  // When set, the parameter follows the text, as in "Close these applications to continue: Photo
  // Studio Helper". Otherwise it goes to its place inside the text, as the version "10.15" does.
  bool appendParamsAtEnd = false;
  std::string systemRequirementURL;

  // Just the type is required. The setters return the object itself, so a row can chain the few
  // arguments it needs inside one expression.
  explicit Alert(std::string type) : errorType(std::move(type)) {}
  Alert& kind(unsigned value) { buttonKind = value; return *this; }
  Alert& code(std::string value) { errorCode = std::move(value); return *this; }
  Alert& param(std::string value) { errorParam = std::move(value); return *this; }
  Alert& title(std::string value) { errorTitle = std::move(value); return *this; }
  Alert& link(std::string value) { moreInfoLink = std::move(value); return *this; }
  Alert& appended() { appendParamsAtEnd = true; return *this; }
  Alert& requirements(std::string value) { systemRequirementURL = std::move(value); return *this; }
};
// The kind is one number here but four separate flags in the data, so at most one of them is
// "true". Kind 2 sets showRetry, and the page then shows "error-close,error-retry". The flags are
// sent as texts, not as JSON booleans.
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

// The location is shown as it was passed. The flag for an incorrect one does not change the path's
// text but gives the element the class "incorrect", which the location rows test.
std::string PathAlert(const std::string& title, const std::string& text, const std::string& location,
                      bool incorrect, const std::string& errorParam = "") {
  Json::Value data;
  data["alertTitle"] = title;
  data["alertText"] = text;
  data["installLocation"] = location;
  data["errorParam"] = errorParam;
  data["showAlertIcon"] = "true";
  data["incorrectLocation"] = incorrect ? "true" : "false";
  return FastJson(data);
}

// Mixes the two kinds of flag: the message's origin is the text "true", while the feedback flag is
// a JSON boolean.
std::string QuitConfirmation(bool feedback, const std::vector<std::string>& options) {
  Json::Value data;
  data["isMessageFromNative"] = "true";
  data["showQuitConfirmationFeedback"] = feedback;
  // Set to an array explicitly, so that an empty list of options is written as [] and not as null.
  data["feedbackOptions"] = Json::Value(Json::arrayValue);
  for (const std::string& option : options) data["feedbackOptions"].append(option);
  return FastJson(data);
}

// These are keys, not texts. The page looks up their wording and keeps their order, which the row
// for quitting with feedback compares option by option.
const std::vector<std::string> kWelcomeFeedback = {"NoMorvaID", "CantRememberMorvaID", "DontKnowAdmin",
                                                   "NoDataCollected", "InstallDifferentApp", "SomethingElse"};

// "ram" has a wording in the dictionary while "quantum" has none, so the list reads "The amount of
// memory|quantum": an unknown type is shown by its own name. The data also ends in a newline,
// which the page has to accept.
constexpr char kCompatibilityData[] =
    "{\"action\":\"block\",\"checkResult\":\"fail\",\"failingList\":[{\"type\":\"ram\"},{\"type\":\"quantum\"}],"
    "\"systemRequirementURL\":\"https://www.morva.com/requirements\"}\n";

// Scripts the checks run.
const std::string kWelcomeSections =
    "['welcome-elevation','welcome-sso','welcome-pii'].filter(function(id){return !document.getElementById(id)"
    ".hidden;}).join(',')";
// Lists the ids that are not hidden, in the order written here and not in the page's order. With
// all of them hidden the result is an empty text.
const std::string kSurveyQuestions =
    "['survey-purpose','survey-job','survey-skill'].filter(function(id){return !document.getElementById(id)"
    ".hidden;}).join(',')";
// The id is pasted between single quotes without escaping, so it must not contain a quote or a
// backslash.
std::string TextOf(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}
// Looks at the element's own hidden flag alone. An element inside a hidden screen can still answer
// "true", so the screen is checked separately.
std::string Shown(const std::string& id) {
  return "String(!document.getElementById('" + id + "').hidden)";
}
// Gives the buttons in document order, which is why Close comes first in the expected lists.
const std::string kVisibleErrorButtons =
    "Array.from(document.querySelectorAll('#dialog-error .actions button')).filter(function(b){return !b.hidden;})"
    ".map(function(b){return b.id;}).join(',')";
// Joined with "|" so that one comparison covers the wording, the number and the order of the
// options.
const std::string kFeedbackTexts =
    "Array.from(document.querySelectorAll('#quit-feedback .option span')).map(function(s){return s.textContent;})"
    ".join('|')";

class PagesTest : public ::testing::Test {
 protected:
  // Without a display the test is skipped before a window exists or the hook is set. TearDown
  // still runs then, and its steps have to cope with that.
  void SetUp() override {
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display to show web views on";
    window_ = std::make_unique<uitest::TestWindow>();
    pagetest::PageLog().clear();
    // The hook is global to the process, so it is set here and has to be taken back in TearDown.
    QUILUtils::SetApplicationLogHook(&pagetest::CapturePageLog);
  }
  void TearDown() override {
    // The hook goes first, so that what the page may still log while its window is destroyed is no
    // longer collected. The events left over are handled last, before the next test begins.
    QUILUtils::SetApplicationLogHook(nullptr);
    window_.reset();
    uitest::Drain();
  }

  std::unique_ptr<uitest::TestWindow> window_;
};

TEST_F(PagesTest, EachNativeMessageShowsOneScreenOrDialog) {
  struct Row {
    const char* name;
    InitializeValues values;
    std::vector<Step> steps;
    const char* screen;
    // An empty text means that no dialog may be open.
    const char* dialog;
    Checks checks;
    // Left out in most rows, which then use the window's usual height. The strip for signing in
    // sets 110, and its check demands that the Cancel button ends within those 110 pixels.
    int height = uitest::TestWindow::kHeight;
  };
  InitializeValues french;
  french.locale = "fr_FR";
  // The same welcome message has to lead to the test page instead of the welcome screen when the
  // start values mark a test workflow.
  InitializeValues testWorkflow;
  testWorkflow.isTestWorkflow = "true";
  testWorkflow.environment = "STAGE";
  // Turned off at start-up and not by a message, so the main screen has to remember it from the
  // page's initial values.
  InitializeValues noIcon;
  noIcon.iconInProgressBar = "false";

  // The spinner has to stay the first row, because its picture is what the later ones are compared
  // with. Error, location and proxy rows that send no screen message expect "screen-spinner" under
  // the dialog, as the page starts on the spinner. "error_over_main" sends the main screen first
  // and expects it to stay in place beneath the dialog.
  const std::vector<Row> rows = {
      {"spinner", {}, {{"showSpinnerScreen", ""}}, "screen-spinner", "",
       {{"document.querySelector('#screen-spinner h1').textContent", "Photo Studio"},
        {"document.querySelector('#screen-spinner .status').textContent", "Please wait…"}}},
      {"welcome_without_sections", {}, {{"showWelcomeScreen", Welcome(false, false, false)}}, "screen-welcome", "",
       {{kWelcomeSections, ""}, {TextOf("welcome-title"), "Welcome to Photo Studio"}}},
      {"welcome_sign_in_only", {}, {{"showWelcomeScreen", Welcome(false, true, false)}}, "screen-welcome", "",
       {{kWelcomeSections, "welcome-sso"}}},
      // The flags may come as the texts "true" and "false" as well.
      {"welcome_all_sections", {}, {{"showWelcomeScreen", Welcome("true", "true", "true")}}, "screen-welcome", "",
       {{kWelcomeSections, "welcome-elevation,welcome-sso,welcome-pii"}}},
      {"test_page", testWorkflow, {{"showWelcomeScreen", Welcome(false, false, false)}}, "screen-test", "",
       {{"document.getElementById('test-environment').value", "STAGE"}}},
      {"web_sign_on_strip", {}, {{"showWebSSOPollingScreen", ""}}, "screen-websso", "",
       {{"String(document.getElementById('websso-cancel').getBoundingClientRect().bottom <= 110)", "true"},
        {"document.querySelector('#screen-websso .status').textContent", "Finish signing in in your browser"}},
       110},
      {"survey_all_questions", {}, {{"showSurveyScreen", Survey("0")}}, "screen-survey", "",
       {{kSurveyQuestions, "survey-purpose,survey-job,survey-skill"},
        {"document.querySelectorAll('#survey-job input[type=radio]').length", "8"}}},
      {"survey_skill_only", {}, {{"showSurveyScreen", Survey("1")}}, "screen-survey", "",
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
      {"main_without_icon", noIcon, {{"showMainScreen", MainScreen("false")}}, "screen-main", "",
       {{Shown("main-icon"), "false"}}},
      {"main_default_content",
       {},
       {{"showMainScreen", MainScreen("true")}, {"showDefaultContent", "{\"errorURL\":\"https://c.test/x\"}"}},
       "screen-main",
       "",
       {{TextOf("main-default-title"), "Installing Photo Studio"}, {Shown("main-default"), "true"}}},
      {"quitting", {}, {{"showQuittingScreen", ""}}, "screen-quitting", "",
       {{"String(document.getElementById('quitting-cancel').disabled)", "true"}}},
      {"launching", {}, {{"showLaunchingProductScreen", ""}}, "screen-launching", "",
       {{TextOf("launching-installed"), "Photo Studio is installed"},
        {TextOf("launching-opening"), "Opening Photo Studio…"}}},
      {"error_retry",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("MLMInstallNetworkUnavailable").kind(2).code("P206"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-title"), "Installation failed"},
        {TextOf("error-text"),
         "The installer cannot reach the internet. Check your connection and try again."},
        {TextOf("error-code"), "Error code: P206"},
        {kVisibleErrorButtons, "error-close,error-retry"}}},
      {"error_yes",
       {},
       {{"showErrorAlert", ErrorAlert(Alert("InitErrorIncompatibleInstallOlderVersion").kind(4).title("InitErrorIncompatibleInstallOlderVersionTitle"))}},
       "screen-spinner",
       "dialog-error",
       {{TextOf("error-title"), "Install an earlier version?"},
        {Shown("error-code"), "false"},
        {kVisibleErrorButtons, "error-close,error-yes"}}},
      {"error_open_and_links",
       {},
       {{"showErrorAlert",
         ErrorAlert(Alert("ProductInstallationFileMoveError").kind(1).code("C146").title("InstallationFailedTitle").link("https://helpx.test/c146").requirements("https://www.morva.com/requirements"))}},
       "screen-spinner",
       "dialog-error",
       {{Shown("error-more-info"), "true"},
        {Shown("error-requirements"), "true"},
        {kVisibleErrorButtons, "error-close,error-open"}}},
      {"error_parameter_appended",
       {},
       {{"showErrorAlert",
         ErrorAlert(Alert("ProductInstallationconflictingProcessErr").kind(3).code("C131").param("Photo Studio Helper").title("ProductInstallationTitleConflict").appended())}},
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
       {{"showPathErrorAlert", PathAlert("ProductInstallationTitleRegistryError",
                                         "ProductInstallationaccessPermissionErrNew", "/opt/Morva", false,
                                         "Photo Studio")}},
       "screen-spinner",
       "dialog-location",
       {{TextOf("location-text"), "Photo Studio may not be installed at the chosen location. Choose another one."},
        {"String(document.getElementById('location-path').classList.contains('incorrect'))", "false"}}},
      {"compatibility", {}, {{"showCompatibilityErrorAlert", kCompatibilityData}}, "screen-spinner",
       "dialog-compatibility",
       {{"Array.from(document.querySelectorAll('#compatibility-failing li')).map(function(l){return l.textContent;})"
         ".join('|')",
         "The amount of memory|quantum"},
        {Shown("compatibility-requirements"), "true"}}},
      {"proxy", {}, {{"showProxyAlert", ""}}, "screen-spinner", "dialog-proxy",
       {{"String(document.getElementById('proxy-login').disabled)", "true"},
        {"document.activeElement.id", "proxy-user"},
        {"document.getElementById('proxy-password').type", "password"}}},
      {"quit_with_feedback",
       {},
       {{"showWelcomeScreen", Welcome(true, true, true)}, {"showQuitConfirmation", QuitConfirmation(true, kWelcomeFeedback)}},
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
      {"fr_welcome_all_sections", french, {{"showWelcomeScreen", Welcome(true, true, true)}}, "screen-welcome", "",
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

  pagetest::Picture spinner;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so that the counts at the end of the row belong to that row alone.
    pagetest::PageLog().clear();
    // Each row loads the page afresh, so a screen, a dialog or a language from the row before
    // cannot make this one pass.
    PageHarness page(*window_);
    ASSERT_TRUE(page.Load(row.values));
    // Resized before the messages are sent, so that the screen is laid out at its final height
    // when it is measured.
    if (row.height != uitest::TestWindow::kHeight) page.view().ResizeView(uitest::TestWindow::kWidth, row.height, 0, 0);
    for (const Step& step : row.steps) page.Send(step.name, step.data);
    // Progress bars finish their (shortened) move before the picture is taken.
    ASSERT_TRUE(uitest::RunUntil([&] {
      // Anything but "false" ends the wait, so a row that never moves the progress bar is not held
      // up here.
      return page.Eval("document.getElementById('main-progress').getAttribute('data-settled')") != "false";
    }));

    EXPECT_EQ(page.VisibleScreens(), row.screen);
    EXPECT_EQ(page.OpenDialogs(), row.dialog);
    // Converted to a string because the field is a character pointer, and comparing it directly
    // would compare addresses instead of text.
    if (std::string(row.dialog) != "") {
      EXPECT_EQ(page.Eval("document.querySelector('dialog[open]').getAttribute('role')"), "dialog");
      // The keyboard focus has to be inside the open dialog, or key presses would go to the screen
      // behind it.
      EXPECT_EQ(page.Eval("String(document.querySelector('dialog[open]').contains(document.activeElement))"),
                "true");
    }
    // Run after the bar has settled, so the progress values read here are the final ones.
    for (const auto& [script, expected] : row.checks) {
      SCOPED_TRACE(script);
      EXPECT_EQ(page.Eval(script), expected);
    }
    // A missing wording does not stop the page but shows up in its log, so it is looked for there.
    // The unknown type "quantum" in the compatibility row must not be reported as missing either.
    EXPECT_EQ(pagetest::PageLogCount("No text in the dictionary"), 0u) << "a text of this screen is missing";
    EXPECT_EQ(pagetest::PageLogCount("Page script error"), 0u);

    // The row's name becomes part of the snapshot's name, so names have to be unique and fit for a
    // file name.
    const pagetest::Picture picture = page.Snapshot(std::string("pages_") + row.name);
    EXPECT_TRUE(picture.Varied());
    // No pixels yet means that this is the first row, whose picture is kept as the reference.
    if (spinner.pixels.empty()) {
      spinner = picture;
    } else {
      // The checks above read the page's elements and would pass even if nothing new had been
      // drawn. More than 200 differing pixels show that the screen or dialog really reached the
      // picture.
      EXPECT_GT(picture.DifferingPixels(spinner), 200u) << "looks like the spinner";
    }
  }
}

}  // namespace
