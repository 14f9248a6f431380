/*
 * Runs an AppsPanelInterface in isolation: messages go in as the panel would send them, workflow
 * actions go in through Act, and the tests check what comes out. There are three outputs:
 * PanelHost records sent messages and answers them from its reply table, because no core is passed
 * to it; RecordingSink keeps copies of the progress records; the log hook captures the log lines.
 * The extraction thread writes to the sink concurrently, so tests wait on the sink before they
 * assert. Tables run their rows against a fresh panel but share the fixture's recorders, which
 * therefore have to be cleared between rows wherever leftovers would count.
 */
#include "applet_host/apps_panel_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/launch_config.h"
#include "applet_host/fakes/applet_host_context_fake.h"
#include "applet_host/sdk/fakes/log_hook_fake.h"
#include "applet_host/tests/apps_panel_test_host.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using apps_panel_test::Act;
using apps_panel_test::Action;
using apps_panel_test::ConflictPopup;
using apps_panel_test::Element;
using apps_panel_test::GlobalError;
using apps_panel_test::Message;
using apps_panel_test::PanelHost;
using apps_panel_test::Popup;
using apps_panel_test::ProductChange;
using apps_panel_test::RecordingSink;
using apps_panel_test::SeenRecord;

// Lines() drops log lines with a different tag, so this has to match the tag the panel host logs
// with, or the expected lists come back empty.
constexpr char kTag[] = "AppsPanelInterface";

// Panels get references to host_ and context_ and a callback into sink_, so they must not outlive
// the fixture. The tests hold them as locals of the test body, which are destroyed before these
// members.
class AppsPanelInterfaceTest : public ::testing::Test {
 protected:
  AppsPanelInterfaceTest() {
    // These two values make up the context "KBRC_1.0" that the expected answers carry when neither
    // the action nor a panel message names another one.
    context_.launchConfig.setValue("sapCode", "KBRC");
    context_.launchConfig.setValue("version", "1.0");
    context_.SetTempExtractionPath(sandbox_.Join("extraction"));
    fs::create_directories(sandbox_.Join("extraction"));
  }

  // Gives a new panel without a pending error or popup, wired to the shared recorders. Tests that
  // need extraction ticks quickly pass their own timings.
  std::unique_ptr<AppsPanelInterface> MakePanel(AppsPanelTimings timings = AppsPanelTimings()) {
    return std::make_unique<AppsPanelInterface>(host_, context_, sink_.Sink(), timings);
  }
  // The texts the panel host logged at the level, in order.
  std::vector<std::string> Lines(int level) const {
    std::vector<std::string> texts;
    for (const VaskSDK::LoggedLine& line : log_.lines()) {
      // Tag, level and domain must all match, so a line logged under another domain is ignored
      // even when its text would fit.
      if (line.tag == kTag && line.level == level && line.domain == "ZEPHB") texts.push_back(line.text);
    }
    return texts;
  }
  // Reduces the log to the extraction thread's life cycle, one word for each line, so that a test
  // can compare the whole sequence of starts and stops.
  std::vector<std::string> ThreadLines() const {
    std::vector<std::string> texts;
    for (const std::string& text : Lines(30)) {
      // Cuts at the first space, so a line that begins "Stopping ..." becomes "Stopping". A space
      // is sure to be found, since the text searched for contains one itself.
      if (text.find("Extraction Progress") != std::string::npos) texts.push_back(text.substr(0, text.find(' ')));
    }
    return texts;
  }

  testsupport::Sandbox sandbox_;
  VaskSDK::FakeApplicationLogHook log_;
  applet_host_fakes::FakeAppletHostContext context_;
  PanelHost host_;
  // The callback from Sink() captures this object's address, and the extraction thread calls it
  // too, so the sink has to stay in place until that thread has been joined.
  RecordingSink sink_;
};

// Needs no fixture, as the mapping is called on the class without a panel. The rows pin three
// rules: leading digits decide, so "404abc" gives 301 like "404"; names are case-sensitive, so
// "DiskFullError" gives 120 but "diskFullError" 136; an unknown name or sub-code falls back to
// 136.
TEST(AppsPanelErrorCodes, EveryErrorTypeOfThePanelHasItsInstallerCode) {
  struct Case {
    const char* errType;
    // Filled only for "DECode", where it selects the result: "6" gives 205, while "7", "abc" and
    // an empty text give 136.
    const char* errCode;
    uint32_t code;
  } cases[] = {
      // Numbers: the panel's HTTP-like codes.
      {"402", "", 113}, {"404", "", 301}, {"403", "", 403}, {"500", "", 500}, {"303", "", 201}, {"304", "", 201},
      {"401", "", 401}, {"302", "", 302}, {"1", "", 1}, {"404abc", "", 301},
      // A negative number is no code of the panel's: read by name, which it is not.
      {"-5", "", 136}, {"-404", "", 136},
      // Names.
      {"ProxyAuthenticationFailure", "", 124}, {"InvalidUrl", "", 125}, {"GenericFileError", "", 121},
      {"writePermissionFailure", "", 121}, {"DiskFullError", "", 120}, {"InvalidDownloadFile", "", 117},
      {"ServerUnresponsive", "", 118}, {"networkDisconnect", "", 118}, {"BadPath", "", 202},
      {"LongPathError", "", 177}, {"GenericHttpFailure", "", 113}, {"GenericExtractionError", "", 127},
      {"betaVersionInstalled", "", 207}, {"MAMCorrupt", "", 201}, {"MAMHelperFailure", "", 201},
      {"diskFullError", "", 136}, {"Foo", "", 136}, {"", "", 136},
      // The download engine's sub-codes.
      {"DECode", "6", 205}, {"DECode", "9", 206}, {"DECode", "11", 108}, {"DECode", "15", 208},
      {"DECode", "19", 131}, {"DECode", "23", 206}, {"DECode", "25", 177}, {"DECode", "26", 126},
      {"DECode", "30", 133}, {"DECode", "31", 133}, {"DECode", "36", 108}, {"DECode", "37", 126},
      {"DECode", "7", 136}, {"DECode", "5", 136}, {"DECode", "38", 136}, {"DECode", "abc", 136},
      {"DECode", "", 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.errType) + " / " + c.errCode);
    EXPECT_EQ(AppsPanelInterface::getInstallerErrorCode(c.errType, c.errCode), c.code);
  }
}

// Each row replays panel messages, then actions, and compares the full ordered list of answers.
// Rows with two actions show whether the pending state was consumed: after a proxy retry the
// cancel goes out as a product click, whereas after "skip" it is still the bare click that answers
// the error.
TEST_F(AppsPanelInterfaceTest, TheAnswerDependsOnThePendingErrorOrPopup) {
  const char* kUser = "proxy user";
  // Also the text searched for in the log at the end, so it must not occur in a log line for any
  // other reason.
  const char* kPassword = "proxy password";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Action> actions;
    std::vector<std::string> sent;  // to the panel, after the messages
  } cases[] = {
      {"proxy failure: a retry re-sends the credentials, then a cancel is the product's",
       {{"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "ProxyAuthenticationFailure"))}},
       {{"retry", kUser, kPassword}, {"cancel"}},
       {"proxyCredentialsUpdated user='proxy user' password='proxy password' save=false",
        "UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC_1.0 componentMode=cancel"}},
      {"proxy failure: a cancel is the bare click",
       {{"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "ProxyAuthenticationFailure"))}},
       {{"cancel"}},
       {"UserAction event=click"}},
      {"proxy failure: another action is not answered and the error stays",
       {{"UpdateUI", ProductChange(Element("mode", "error") + Element("errType", "ProxyAuthenticationFailure"))}},
       {{"skip"}, {"cancel"}},
       {"UserAction event=click"}},
      {"conflicting process: a retry presses the primary button of the popup",
       {{"ShowPopup", ConflictPopup("popup-1")}},
       {{"retry"}},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=popup-1 "
        "buttonClicked=primary"}},
      {"conflicting process: a cancel presses the secondary button",
       {{"ShowPopup", ConflictPopup("popup-1")}},
       {{"cancel"}},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=popup-1 "
        "buttonClicked=secondary"}},
      {"conflicting process: another action is not answered and the popup stays",
       {{"ShowPopup", ConflictPopup("popup-1")}},
       {{"skip"}, {"retry"}},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=popup-1 "
        "buttonClicked=primary"}},
      {"not applicable: any action presses the secondary button",
       {{"ShowPopup", Popup(Element("popupContext", "na-1") + Element("style", "AppNotApplicable"))}},
       {{"retry"}},
       {"UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=na-1 buttonClicked=secondary"}},
      {"no pending error: the file dialog's answer goes first",
       {},
       {{"retry", nullptr, nullptr, "/home/tester/Applications"}},
       {"ShowFileOpenDialog_Response /home/tester/Applications",
        "UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC_1.0 componentMode=retry"}},
      {"a panel-wide error is answered panel-wide, and only once",
       {{"UpdateUI", GlobalError(Element("errType", "DiskFullError"))}},
       {{"retry"}, {"retry"}},
       {"UserAction propertyID=productsAppErrorGlobalUserAction event=click componentID=4006 buttonClicked=primary "
        "isRecoverable=true componentMode=retry",
        "UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC_1.0 componentMode=retry"}},
      {"a product error is answered with the context the panel reported",
       {{"UpdateUI", ProductChange(Element("context", "KBRC_1.0.3") + Element("mode", "error") +
                                   Element("errType", "GenericHttpFailure"))}},
       {{"retry"}},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=KBRC_1.0.3 "
        "componentMode=retry"}},
      {"the context of the action comes first",
       {{"UpdateUI", ProductChange(Element("context", "KBRC_1.0.3") + Element("mode", "progress"))}},
       {{"cancel", nullptr, nullptr, nullptr, "QRPK_2.0"}},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=QRPK_2.0 componentMode=cancel"}},
      {"another product's cancel leaves the popup that waits for the user",
       {{"ShowPopup", ConflictPopup("popup-1")},
        {"UpdateUI", ProductChange(Element("context", "XYZW_2.0") + Element("isCanceledEnabled", "true"))}},
       {{"retry"}},
       {"UserAction propertyID=userActionProperty event=click componentID=4004 context=XYZW_2.0 componentMode=cancel",
        "UserAction propertyID=userActionAppsPopup event=click componentID=4015 context=popup-1 "
        "buttonClicked=primary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the messages, not just before the actions, so the comparison covers both. The
    // last row relies on this: it has one action but expects two answers, the first being the
    // cancel for XYZW_2.0.
    host_.Clear();
    auto panel = MakePanel();
    for (const Message& message : c.messages) {
      EXPECT_EQ(panel->processAppsPanelMessage(message.name, message.payload), 0);
    }
    // An action that is not answered returns 0 as well, so "skip" can be told from an answered
    // action only by the list of sent messages.
    for (const Action& action : c.actions) EXPECT_EQ(Act(*panel, action), 0);
    EXPECT_EQ(host_.SentToPanel(), c.sent);
    for (const apps_panel_test::SentMessage& message : host_.Sent()) {
      SCOPED_TRACE(message.name);
      EXPECT_EQ(message.targetType, "Applet");
      // The file dialog's answer is the one synchronous message here; in its row it comes before
      // the user action in the sent list.
      EXPECT_EQ(message.isAsync, message.name != kShowFileOpenDialogResponseMessage);
    }
  }
  // The proxy password travels to the panel only; it is never logged.
  EXPECT_FALSE(log_.AnyLineContains(kPassword));
}

// Checks the first record of the type each row names. With 37 reported by the panel, the first
// extraction tick must say 38; with nothing reported before, it must say 0.
TEST_F(AppsPanelInterfaceTest, ThePanelsProgressIsCombinedWithTheExtractionShare) {
  struct Case {
    const char* name;
    std::vector<std::string> progress;  // the panel's progress values before extracting ("" for none)
    // Selects the record to compare and also the path: only kExtractionTick rows send the
    // "Extracting" message that starts the thread.
    ProductProgressType reported;
    int expected;
  } cases[] = {
      {"no extraction share: the panel's progress as it is", {"37"}, ProductProgressType::kPanelProgress, 37},
      {"a tick from 37", {"37"}, ProductProgressType::kExtractionTick, 38},
      {"a first tick before any progress", {}, ProductProgressType::kExtractionTick, 0},
  };
  AppsPanelTimings fast;
  // Zero passes and a delay of one millisecond make ticks come almost at once, so the test does
  // not wait for the default timings.
  fast.extractionPassesPerTick = 0;
  fast.extractionPassDelay = std::chrono::milliseconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Clear();
    auto panel = MakePanel(fast);
    for (const std::string& value : c.progress) {
      panel->processAppsPanelMessage("UpdateUI",
                                     ProductChange(Element("mode", "progress") + Element("progress", value)));
    }
    if (c.reported == ProductProgressType::kExtractionTick) {
      // Carries a progressText but no progress value, so it starts the extraction without
      // replacing the 37 sent earlier.
      panel->processAppsPanelMessage("UpdateUI", ProductChange(Element("mode", "progress") +
                                                               Element("progressText", "Extracting")));
      // Waiting has to come before stopping, since a thread stopped too early might not have
      // reported a tick at all.
      ASSERT_TRUE(sink_.WaitFor([](const SeenRecord& r) { return r.type == ProductProgressType::kExtractionTick; }));
      panel->stopExtractionProgressThread();
    }
    const std::vector<SeenRecord> records = sink_.Records();
    // Several ticks may arrive before the stop takes effect, and how many depends on scheduling.
    // Only the first has a predictable value, so the later ones are ignored.
    auto first =
        std::find_if(records.begin(), records.end(), [&](const SeenRecord& r) { return r.type == c.reported; });
    ASSERT_NE(first, records.end());
    EXPECT_EQ(first->progress, static_cast<float>(c.expected));
    EXPECT_EQ(first->errorCode, 0u);
    // Copy() turns a null pointer into an empty optional but keeps an empty string as a value, so
    // this demands null pointers in the record, not merely empty texts.
    EXPECT_FALSE(first->errorParamXML || first->subErrorCode || first->moreInfoLink || first->context);
  }
}

// Follows one panel through start, restart, messages that leave the thread alone and one that ends
// it. The log sequence is compared after each step, and it only grows because the log is not
// cleared in between.
TEST_F(AppsPanelInterfaceTest, OneExtractionThreadRunsAtATimeAndStoppingJoinsIt) {
  AppsPanelTimings fast;
  fast.extractionPassesPerTick = 0;
  fast.extractionPassDelay = std::chrono::milliseconds(1);
  auto panel = MakePanel(fast);
  auto isTick = [](const SeenRecord& r) { return r.type == ProductProgressType::kExtractionTick; };

  panel->startExtractionProgressThread();
  ASSERT_TRUE(sink_.WaitFor(isTick));
  // A second start first stops and joins the running thread: its end is logged before the new one starts.
  panel->startExtractionProgressThread();
  // Checked with no wait, so all four lines must have been logged by the time the second start
  // returns.
  EXPECT_EQ(ThreadLines(), (std::vector<std::string>{"Starting", "Stopping", "Stopped", "Starting"}));
  const std::vector<SeenRecord> before = sink_.Records();
  // The first thread was joined before this snapshot, so one tick more than it holds must come
  // from the second thread. With 5 ticks in the snapshot, for example, this waits for a sixth.
  ASSERT_TRUE(sink_.WaitFor(isTick, std::count_if(before.begin(), before.end(), isTick) + 1));

  // The header bar leaves the thread running; any other message stops it, and stopping waits for its end.
  EXPECT_EQ(panel->processAppsPanelMessage("UpdateHeaderBar", "<xmldata/>"), 0);
  EXPECT_EQ(ThreadLines().size(), 4u);
  EXPECT_TRUE(panel->panelResponded());
  // ChangeFilter leaves the thread running too: the count stays at four, and the popup below is
  // what adds "Stopping" and "Stopped".
  EXPECT_EQ(panel->processAppsPanelMessage("ChangeFilter", "<xmldata/>"), 0);
  EXPECT_EQ(ThreadLines().size(), 4u);
  EXPECT_EQ(panel->processAppsPanelMessage("ShowPopup", Popup(Element("style", "Other"))), 0);
  EXPECT_EQ(ThreadLines(),
            (std::vector<std::string>{"Starting", "Stopping", "Stopped", "Starting", "Stopping", "Stopped"}));
  // With no thread there is nothing to stop, and nothing is logged about it.
  EXPECT_EQ(panel->processAppsPanelMessage("ShowPopup", Popup(Element("style", "Other"))), 0);
  EXPECT_EQ(ThreadLines().size(), 6u);
}

// Here nothing stops the thread explicitly, so the destructor has to do it. Otherwise the thread
// would go on using a destroyed panel.
TEST_F(AppsPanelInterfaceTest, DestroyingThePanelHostWhileItsThreadRunsEndsTheThreadFirst) {
  AppsPanelTimings fast;
  fast.extractionPassesPerTick = 0;
  // With no delay the thread ticks without pause, so it is busy when the panel is destroyed.
  fast.extractionPassDelay = std::chrono::milliseconds(0);
  auto panel = MakePanel(fast);
  panel->processAppsPanelMessage("UpdateUI", ProductChange(Element("mode", "progress") +
                                                           Element("progressText", "Extracting")));
  ASSERT_TRUE(sink_.WaitFor([](const SeenRecord& r) { return r.type == ProductProgressType::kExtractionTick; }));
  panel.reset();
  // Read directly after reset(), so "Stopped" must be logged before the destructor returns.
  EXPECT_EQ(ThreadLines(), (std::vector<std::string>{"Starting", "Stopping", "Stopped"}));
}

// Both the core and the panel must get the same command line. What varies is whether
// productInfo.xml is written and named in it: for KLMC, KMSU and a missing temporary folder it is
// not, yet the install is still sent and returns 0.
TEST_F(AppsPanelInterfaceTest, TheProductInstallCommandLineNamesAProductInfoFileUnlessTheProductIsTheSuite) {
  struct Case {
    const char* name;
    const char* sapCode;
    bool temporaryFolder;
    bool written;
  } cases[] = {
      {"a product", "KBRC", true, true},
      {"the suite desktop application", "KLMC", true, false},
      {"the suite's updater", "KMSU", true, false},
      {"a product without a temporary folder", "KBRC", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Clear();
    log_.Clear();
    // Removes the file the first row wrote; left in place, it would make the later rows find a
    // productInfo.xml they expect to be absent.
    fs::remove_all(sandbox_.Join("extraction"));
    fs::create_directories(sandbox_.Join("extraction"));
    context_.launchConfig.setValue("sapCode", c.sapCode);
    context_.SetTempExtractionPath(c.temporaryFolder ? sandbox_.Join("extraction") : "");
    auto panel = MakePanel();
    EXPECT_EQ(panel->startProductInstall(), 0);

    const std::string file = sandbox_.Join("extraction/productInfo.xml");
    EXPECT_EQ(fs::exists(file), c.written);
    if (c.written) {
      EXPECT_EQ(apps_panel_test::XmlValue(testsupport::ReadFile(file), "/product_info/SAPCode"), c.sapCode);
    }
    const std::vector<apps_panel_test::SentMessage> sent = host_.Sent();
    // Must stop the test on failure, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].targetType, "Core");
    EXPECT_EQ(sent[1].targetType, "Applet");
    EXPECT_EQ(sent[1].targetAppletID, "AppsPanel_BL");
    for (const auto& message : sent) {
      EXPECT_EQ(message.name, "ProcessCommandLine");
      EXPECT_FALSE(message.isAsync);
      EXPECT_EQ(message.payload, sent[0].payload);
    }
    const std::string& xml = sent[0].payload;
    EXPECT_EQ(apps_panel_test::XmlValue(xml, "/CommandLineArguments/mode"), "zephProductInstall");
    EXPECT_EQ(apps_panel_test::XmlValue(xml, "/CommandLineArguments/noCFU"), "true");
    // XmlValue returns an empty text for an absent element as well as for an empty one, so rows
    // without a file accept either form.
    EXPECT_EQ(apps_panel_test::XmlValue(xml, "/CommandLineArguments/inputXmlPath"), c.written ? file : "");
    EXPECT_EQ(Lines(30).back(), std::string("Starting installation by sending commandline for product: ") +
                                    c.sapCode + " xml: " + xml);
    // A missing temporary folder is logged as exactly one line at level 50, but does not stop the
    // installation.
    EXPECT_EQ(Lines(50).size(), c.temporaryFolder ? 0u : 1u);
  }
}

// Each row loads and then unloads, even when loading failed. The last row shows why that matters:
// the load returns 1, and the unload then returns 0 without sending UnloadApplet.
TEST_F(AppsPanelInterfaceTest, LoadingHandsOverTheStoredCredentialsAndUnloadingNeedsALoad) {
  struct Case {
    const char* name;
    const char* loadReply;
    const char* unloadReply;
    const char* user;
    const char* password;
    // Expected return values, 0 for success; loaded also decides what isAppsPanelLoaded() must
    // say.
    int loaded;
    int unloaded;
    std::vector<std::string> sent;  // to the core and the panel
  } cases[] = {
      {"the core loads and unloads the panel", "<applet><instanceID>PANEL-1</instanceID></applet>", "true", "ann",
       "secret", 0, 0,
       {"LoadApplet", "proxyCredentialsUpdated user='ann' password='secret' save=false", "UnloadApplet"}},
      {"empty credentials are handed over too", "<applet><instanceID>PANEL-1</instanceID></applet>", "true", "", "",
       0, 0, {"LoadApplet", "proxyCredentialsUpdated user='' password='' save=false", "UnloadApplet"}},
      {"the core refuses to unload", "<applet><instanceID>PANEL-1</instanceID></applet>", "false", "", "", 0, 1,
       {"LoadApplet", "proxyCredentialsUpdated user='' password='' save=false", "UnloadApplet"}},
      {"the core refuses to load: nothing to unload", "not xml", "true", "ann", "secret", 1, 0, {"LoadApplet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Clear();
    log_.Clear();
    // PanelHost::Clear() keeps the reply table, so both replies are set again for each row;
    // otherwise the "false" of the third row would carry over.
    host_.SetReply("LoadApplet", c.loadReply);
    host_.SetReply("UnloadApplet", c.unloadReply);
    // Set before loading, because the credentials are handed over during the load, between
    // LoadApplet and UnloadApplet.
    context_.SetProxyCredentials(c.user, c.password);
    auto panel = MakePanel();
    EXPECT_EQ(panel->loadAppsPanel(), c.loaded);
    EXPECT_EQ(panel->isAppsPanelLoaded(), c.loaded == 0);
    EXPECT_EQ(panel->unloadAppsPanel(), c.unloaded);

    std::vector<std::string> sent;
    for (const apps_panel_test::SentMessage& message : host_.Sent()) {
      // Only the credentials message is compared with its content; the others are reduced to their
      // names, and the instance ID is checked separately.
      sent.push_back(message.name == kProxyCredentialsUpdatedMessage ? apps_panel_test::Describe(message)
                                                                     : message.name);
      if (message.name == "UnloadApplet") {
        // PANEL-1 comes from the reply to LoadApplet, so this proves that the panel host kept the
        // ID and passed it back on unloading.
        EXPECT_EQ(apps_panel_test::XmlValue(message.payload, "/applet/@instanceID"), "PANEL-1");
      }
    }
    EXPECT_EQ(sent, c.sent);
    const bool failed = c.loaded != 0 || c.unloaded != 0;
    // A refused load and a refused unload are logged with the same single line, so the text alone
    // does not tell which one failed.
    EXPECT_EQ(Lines(50), failed ? std::vector<std::string>{"Some error occured in loading Apps Panel."}
                                : std::vector<std::string>{});
    EXPECT_EQ(Lines(10), std::vector<std::string>{"Loading Apps panel BL."});
    // Has to be inside the loop, since the log is cleared at the start of each row.
    EXPECT_FALSE(log_.AnyLineContains("secret"));
  }
}

// Without a load, unloading counts as success and leaves no trace: no message, and no log line at
// any level, which also means that constructing the panel logs nothing.
TEST_F(AppsPanelInterfaceTest, UnloadingBeforeAnyLoadSendsNothing) {
  auto panel = MakePanel();
  EXPECT_EQ(panel->unloadAppsPanel(), 0);
  EXPECT_TRUE(host_.Sent().empty());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
